#pragma once
// The records of the commit layer that a resource in memory carries: its
// pending change (CommitBuilder), the signed change (Commit) and the options
// of applying one (CommitOpts). The outcome of applying a commit,
// CommitResponse, lives in commit_response.hpp because it holds resources.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "quillet/model/subject.hpp"
#include "quillet/model/values.hpp"

namespace quillet {

class Resource;
struct CommitResponse;

// The pending, unsigned change of one resource. The set map and the remove
// set record the change per property; signing folds them into the CRDT
// update, so a signed commit carries its change as a CRDT update only.
struct CommitBuilder {
  Subject subject;
  // Property URL -> new value; a later value for a property replaces the earlier.
  std::map<std::string, Value, std::less<>> set;
  // Property URLs to delete. A property both set and removed ends up removed.
  std::set<std::string, std::less<>> remove;
  // A CRDT update (or full snapshot) of the resource's document; an empty
  // byte string is kept as an empty update, not as none.
  std::optional<Bytes> crdt_update;
  bool destroy = false;
  std::optional<std::string> previous_commit;
  bool is_genesis = false;

  explicit CommitBuilder(Subject s) : subject(std::move(s)) {}
  // Empty: nothing set or removed, no CRDT update, not a deletion.
  bool is_empty() const { return set.empty() && remove.empty() && !crdt_update && !destroy; }
  // No check of any kind.
  void set_value(std::string property, Value value) { set.insert_or_assign(std::move(property), std::move(value)); }
  void set_crdt_update(Bytes update) { crdt_update = std::move(update); }
  // CommitBuilder { subject: .., set: {..}, remove: [..], crdt_update: .., destroy: .., previous_commit: ..,
  // is_genesis: .. }
  std::string debug_string() const;
};

// One signed change of one resource. Known by "quillet:commit:" + signature.
struct Commit {
  // The resource the commit changes (not the commit's own identifier).
  Subject subject{};
  Subject signer{};
  // Carries the change; every commit that is not a destroy must have one.
  std::optional<Bytes> crdt_update{};
  // URL-safe unpadded base64 Ed25519 signature over the signed text.
  std::optional<std::string> signature{};
  std::optional<std::string> previous_commit{};
  // Not written by any signer and not part of the resource form.
  std::optional<std::string> url{};
  // Signing time, ms since the Unix epoch.
  std::int64_t created_at = 0;
  // true: the commit deletes the resource; false and none both mean no deletion.
  std::optional<bool> destroy{};
  // true: creates the resource; false: claims it exists; none: no claim.
  std::optional<bool> is_genesis{};

  bool destroys() const { return destroy.value_or(false); }
  bool genesis() const { return is_genesis.value_or(false); }
};

// Which checks one commit application runs, and for whom.
struct CommitOpts {
  // The agent whose rights are tested (an agent subject, "sudo:agent" or the
  // public agent's URL); when absent, the commit's signer.
  std::optional<std::string> validate_for_agent{};
  // Not read by validation; copied into the response.
  std::optional<std::string> caller_tag{};
  bool validate_schema = false;
  // Only together with validate_schema.
  bool validate_constraints = false;
  bool validate_signature = false;
  // createdAt at most 10 s ahead of the clock.
  bool validate_timestamp = false;
  bool validate_rights = false;
  bool causality_guard = false;
  // Read by the apply path, not by validation.
  bool update_index = false;
};

}  // namespace quillet
