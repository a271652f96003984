#pragma once
// The options that steer every JSON-QD reading, from the document reader down
// to the reader of one property value.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/identity/agents.hpp"
#include "quillet/model/subject.hpp"

namespace quillet {

// How each parsed resource reaches the store.
enum class SaveMode : std::uint8_t {
  ParseOnly = 0,     // build and return resources; write nothing
  WriteDirect = 1,   // write each resource whole, without a commit
  FillMissing = 2,   // a stored resource only gains the properties it lacks
  SignedCommit = 3,  // sign each change as a commit by `signer` and apply it
};

// A plain value; copying it copies every field deeply (the signer with its
// keys, the local-id map).
struct ParseOpts {
  // The importer: local ids live below it, and it becomes the parent of an
  // imported resource that names none.
  std::optional<Subject> parent;
  // Signs the commits in SignedCommit mode.
  std::optional<Agent> signer;
  // On whose behalf commit rights are checked.
  ForAgent for_agent = ForAgent::sudo();
  // Subjects already known for local ids, consulted first when resolving one.
  std::map<std::string, std::string> local_id_subjects;
  // In SignedCommit mode, a resource outside `parent` may be changed.
  bool overwrite_outside = true;
  // Leave out a member whose value fails to parse instead of failing its object.
  bool skip_invalid_values = false;
  SaveMode save_mode = SaveMode::WriteDirect;
};

namespace parse {

// The identifier of a local id below a URL parent: the parent's full URL text,
// "/" and the local id, unnormalised. Nothing for a "quillet:" parent, whose
// local ids are looked up in the store instead.
std::optional<std::string> generate_id_from_local_id(const Subject& parent, std::string_view local_id);

}  // namespace parse
}  // namespace quillet
