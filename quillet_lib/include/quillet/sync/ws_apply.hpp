#pragma once
// Replicated updates: CRDT updates of resources received from a hub are
// merged into the stored documents and the resources written with their
// snapshots, index rows, search entries and lens values. They are not
// commits: no signature, right or policy is consulted, and no commit is
// written; only a destroyed subject's tombstone keeps it from coming back. The import runs inside an import scope that the code
// it calls can read on the same thread (db/import_scope.hpp).

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillet/base/errors.hpp"
#include "quillet/db/import_scope.hpp"
#include "quillet/sync/protocol.hpp"

namespace quillet {
class Db;
}

namespace quillet::ws_apply {

// Merges every entry into its resource's stored document and writes the
// resources: those with an import identity one by one under that identity's
// lock, durably; all others together in one transaction at the end. Entries
// for one subject merge in sequence and the resource is written once.
// Entries whose bytes do not read as CRDT state, whose stored state cannot
// be read, or whose subject was destroyed here (it has a tombstone) are
// dropped. Returns how many entries were merged, or the
// first error of the writing phase. With `defer_search`, resources of the
// shared transaction get a search-pending marker in place of their search
// entries.
Result<std::size_t> apply_state_updates(Db& db, const std::vector<protocol::SyncPushEntry>& entries, bool defer_search,
                                        std::optional<std::string> source);

}  // namespace quillet::ws_apply
