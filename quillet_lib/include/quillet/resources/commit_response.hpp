#pragma once
// The outcome of validating and applying one commit.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillet/model/atoms.hpp"
#include "quillet/resources/commit_types.hpp"
#include "quillet/resources/resources.hpp"

namespace quillet {

struct CommitResponse {
  Commit commit;
  // The commit's resource form, subject "quillet:commit:" + signature.
  Resource commit_resource{"internal:/"};
  // Absent for a destroy.
  std::optional<Resource> resource_after{};
  // Absent when the resource is new.
  std::optional<Resource> resource_before{};
  std::vector<Atom> atoms_to_add{};
  std::vector<Atom> atoms_to_remove{};
  std::set<std::string> touched_properties{};
  std::optional<std::string> caller_tag{};
  // The new state's CRDT updates since the stored version.
  std::optional<Bytes> crdt_delta{};

  // Writes the apply path makes only once every check has passed, in the same
  // batch as the resource: the tombstone of a re-created subject to clear,
  // the time a new life of the resource begins at (its creating commit's),
  // and a drive to enrol through the sync policy.
  std::optional<std::string> clear_tombstone{};
  std::optional<std::int64_t> life_started_at{};
  std::optional<std::string> enroll_drive{};
  // A destroy dated before the resource's current life began: the resource
  // stays, and its descendants whose own life began no later than the
  // destroy go, with their tombstones. It holds neither state.
  bool ends_earlier_life = false;
};

}  // namespace quillet
