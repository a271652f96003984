#pragma once
// The records of the commit layer that a resource in memory carries or
// returns: its pending change (CommitBuilder), the signed change (Commit), the
// options of applying one (CommitOpts) and the answer (CommitResponse).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillet/atoms.hpp"
#include "quillet/subject.hpp"
#include "quillet/values.hpp"

namespace quillet {

class Resource;

// The pending change of one resource.
struct CommitBuilder {
  Subject subject;
  std::map<std::string, Value, std::less<>> set;
  std::set<std::string, std::less<>> remove;
  std::optional<Bytes> crdt_update;
  bool destroy = false;
  std::optional<std::string> previous_commit;
  bool is_genesis = false;

  explicit CommitBuilder(Subject s) : subject(std::move(s)) {}
  // Empty: nothing set or removed, no CRDT update, not a deletion.
  bool is_empty() const { return set.empty() && remove.empty() && !crdt_update && !destroy; }
  void set_value(std::string property, Value value) { set.insert_or_assign(std::move(property), std::move(value)); }
  void set_crdt_update(Bytes update) { crdt_update = std::move(update); }
};

// A signed change of one resource.
struct Commit {
  Subject subject{};
  std::int64_t created_at = 0;
  Subject signer{};
  std::optional<bool> destroy{};
  std::optional<std::string> previous_commit{};
  bool is_genesis = false;
  std::optional<Bytes> crdt_update{};
  std::optional<std::string> signature{};
  std::optional<std::string> url{};
};

struct CommitOpts {
  std::optional<std::string> validate_for_agent{};
  std::optional<std::string> second_text{};
  bool validate_required_props = false;
  bool validate_class_constraints = false;
  bool validate_signature = false;
  bool validate_timestamp = false;
  bool validate_rights = false;
  bool validate_crdt_causality = false;
  bool update_index = false;
};

// The answer to applying one commit. Resources are held by pointer because a
// response is part of the resource module's own vocabulary.
struct CommitResponse {
  Commit commit;
  std::shared_ptr<Resource> commit_resource{};
  std::shared_ptr<Resource> resource_new{};
  std::shared_ptr<Resource> resource_old{};
  std::vector<Atom> add_atoms{};
  std::vector<Atom> remove_atoms{};
  std::optional<std::string> text_a{};
  std::optional<std::string> text_b{};
  std::set<std::string> texts{};
};

}  // namespace quillet
