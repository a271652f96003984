#pragma once
// Replicated updates: CRDT updates of resources received from a hub are
// merged into the stored documents and the resources written with their
// snapshots, index rows, search entries and lens values. They are not
// commits: no signature, right or policy is consulted, and no commit is
// written; a destroyed subject's tombstone keeps it from coming back, and
// the caller's gate decides which merged states may be written (the sync
// client admits only states that stay inside the drive it syncs). The
// import runs inside an import scope that the code it calls can read on the
// same thread (db/import_scope.hpp).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillet/base/errors.hpp"
#include "quillet/db/import_scope.hpp"
#include "quillet/resources/resources.hpp"
#include "quillet/sync/protocol.hpp"

namespace quillet {
class Db;
}

namespace quillet::ws_apply {

// What a push may do to one resource, decided on the state the merge gives:
// write it, hold it (something it names is not here yet, so it cannot be
// judged), or leave it out.
enum class Verdict : std::uint8_t { Admit, Hold, Refuse };
// Judges the merged state of a resource against what the store holds of it
// (none for a resource it does not hold). Called with the resource's lock
// held: it may read the store, never write to it.
using Gate = std::function<Verdict(const std::optional<Resource>& stored, const Resource& merged)>;

struct Applied {
  std::size_t merged = 0;                      // entries merged and written
  std::vector<protocol::SyncPushEntry> held;   // entries the gate held, in their order
};

// Merges the entries of each subject, in sequence, into its stored document
// and writes the resource once, all under the subject's lock (the lock a
// commit of the subject holds, so neither writes over the other's edit).
// Resources with an import identity also take that identity's lock, after
// the subject's, and are flushed. Each resource is written in a transaction
// of its own and announced once its lock is released. Entries whose bytes
// do not read as CRDT state, whose stored state cannot be read, or whose
// subject was destroyed here (it has a tombstone) are dropped; so are those
// the gate refuses, and those it holds are handed back. Returns the count
// of merged entries and the held ones, or the first error of writing. With
// `defer_search`, written resources get a search-pending marker in place of
// their search entries.
Result<Applied> apply_state_updates(Db& db, const std::vector<protocol::SyncPushEntry>& entries, bool defer_search,
                                    std::optional<std::string> source, const Gate& gate);
// The same with every merged state admitted; returns the merged count.
Result<std::size_t> apply_state_updates(Db& db, const std::vector<protocol::SyncPushEntry>& entries, bool defer_search,
                                        std::optional<std::string> source);

}  // namespace quillet::ws_apply
