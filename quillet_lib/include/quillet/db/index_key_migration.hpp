#pragma once
// The rebuild of the atom indexes in their short key layout. A file written
// with the long keys has its index tables emptied once and every stored
// resource indexed again, page by page; the position reached is kept in
// plugin_meta so that an interrupted rebuild continues after its last page.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/kv/kv_store.hpp"
#include "quillet/db/startup_migrations.hpp"
#include "quillet/base/errors.hpp"

namespace quillet {

class Db;

namespace index_keys {

// "1" once the rebuild finished for this file (also when it had nothing to do).
inline constexpr std::string_view kDoneKey = "index-keys-v2";
// The State of a rebuild under way; removed when it finishes.
inline constexpr std::string_view kStateKey = "index-keys-v2-state";
inline constexpr std::size_t kPageSize = 500;

struct State {
  std::uint64_t done = 0;   // rows of resources_v3 handled, mapped or not
  std::uint64_t total = 0;  // rows counted when the rebuild began
  std::vector<std::uint8_t> cursor;  // key of the last row handled; empty before the first page
  friend bool operator==(const State&, const State&) = default;
};

// {"done":..,"total":..,"cursor":[bytes]}; reading also takes the members in
// any order, unknown members, and the array form [done, total, cursor].
std::string to_json(const State& state);
Result<State> from_json(std::string_view text);

// Runs the rebuild to its end unless the done marker is set, logging progress.
Status migrate(Db& db);
// One page of at most max(page_size, 1) rows.
Result<MigrationProgress> migrate_step(Db& db, std::size_t page_size);
// Sets the marker, drops the state and, when anything was indexed, flushes.
Result<MigrationProgress> finish(Db& db, std::uint64_t total);

// Empties the index tables (reference, property-value, members, watched
// queries).
Status clear_index(db::KvStore& kv);
// Indexes the atoms of the rows' resources in one batch;
// rows that do not map to a resource are skipped.
Status index_rows(Db& db, const std::vector<db::KvPair>& rows);
// Empties the index tables and indexes every stored resource, a page at a time.
Status rebuild(Db& db);

}  // namespace index_keys
}  // namespace quillet
