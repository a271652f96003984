// The rebuild of the atom indexes in their short key layout, resumable page
// by page.

#include "quillet/db/index_key_migration.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "json/record.hpp"
#include "base/log_targets.hpp"
#include "quillet/model/atoms.hpp"
#include "quillet/db/db.hpp"

namespace quillet {
namespace index_keys {

namespace {

// These names are the keys of the progress text saved between steps; renaming one would make the
// saved state of an unfinished rebuild unreadable.
constexpr json::Field state_fields[] = {
    json::field<&State::done>("done"),
    json::field<&State::total>("total"),
    json::field<&State::cursor>("cursor"),
};
constexpr json::RecordTable state_table{"State", state_fields};

// Subject keys are UTF-8 text, which never begins with this byte.
constexpr std::string_view kUpperBound = "\xff";

// Every table the rebuild refills, in the order they are emptied.
constexpr db::Tree kIndexTrees[] = {db::Tree::ReferenceIndexV1, db::Tree::PropValSubIndex,
                                    db::Tree::MembersIndexV6, db::Tree::WatchedQueriesV5};

// Only the presence of the marker matters, not its value.
Result<bool> has_marker(db::KvStore& kv) {
  auto marker = kv.get(db::Tree::PluginMeta, kDoneKey);
  if (!marker) return std::unexpected(marker.error());
  return marker->has_value();
}

// Counts every row of resources_v3, unreadable ones included.
std::uint64_t count_rows(db::KvStore& kv) {
  std::uint64_t count = 0;
  auto rows = kv.iter_tree(db::Tree::ResourcesV3);
  while (rows.next()) ++count;
  return count;
}

}  // namespace

// Collects the index operations of all rows given and applies them in one transaction. An error
// while collecting returns before any of them is applied. Rows that do not map to a resource are
// skipped.
Status index_rows(Db& db, const std::vector<db::KvPair>& rows) {
  const std::optional<std::string> base = db.get_base_domain();
  std::vector<db::Operation> ops;
  for (const auto& [key, value] : rows) {
    auto resource = Db::map_kv_item_to_resource(key, value, true, base);
    if (!resource) continue;
    for (const auto& [property, held] : resource->propvals()) {
      Atom atom{resource->subject(), property, held};
      if (auto added = db.indexer().add_atom_to_index(db, atom, *resource, ops); !added)
        return fail(fmt::format("Failed to add atom to index {}. {}", atom.to_string(), added.error().message));
    }
  }
  if (auto applied = db.apply_transaction(ops); !applied)
    return fail("Failed to commit transaction. " + applied.error().message);
  return {};
}

Status clear_index(db::KvStore& kv) {
  for (db::Tree tree : kIndexTrees)
    if (auto cleared = kv.clear_tree(tree); !cleared) return cleared;
  return {};
}

// Rebuilds the indexes in one go and saves no progress, unlike migrate_step. If it fails midway
// the indexes stay partly filled, so the caller has to remember that a rebuild is due, as the
// canonical scheme rewrite does with its pending key.
Status rebuild(Db& db) {
  db::KvStore& kv = *db.kv();
  if (auto cleared = clear_index(kv); !cleared) return cleared;
  std::string start;
  for (;;) {
    auto page = kv.range_page(db::Tree::ResourcesV3, start, std::string(kUpperBound), kPageSize);
    if (!page) return std::unexpected(page.error());
    if (page->empty()) return {};
    if (auto indexed = index_rows(db, *page); !indexed) return indexed;
    // Appending a NUL gives the smallest key after the last one read: after "ab" the next page
    // starts at "ab\0", which still sorts before "aba". No row is read twice or passed over.
    start = page->back().first;
    start.push_back('\0');
  }
}

const json::RecordTable& json_record(const State*) { return state_table; }

std::string to_json(const State& state) { return json::to_text(state); }

Result<State> from_json(std::string_view text) {
  auto read = json::from_text<State>(text);
  if (!read) return fail(read.error().display());
  return std::move(*read);
}

Result<MigrationProgress> finish(Db& db, std::uint64_t total) {
  db::KvStore& kv = *db.kv();
  // The marker goes in before the state is dropped. A stop between them leaves a state nobody
  // reads, while the reverse order would start the whole rebuild again.
  if (auto marked = kv.insert(db::Tree::PluginMeta, kDoneKey, "1"); !marked) return std::unexpected(marked.error());
  if (auto dropped = kv.remove(db::Tree::PluginMeta, kStateKey); !dropped) return std::unexpected(dropped.error());
  if (total != 0) {
    if (auto flushed = kv.flush(); !flushed) return std::unexpected(flushed.error());
  }
  return MigrationProgress{total, total, true};
}

// Indexes one page per call and saves how far it got, so a later call, even after a restart,
// continues from the cursor.
Result<MigrationProgress> migrate_step(Db& db, std::size_t page_size) {
  db::KvStore& kv = *db.kv();
  auto marked = has_marker(kv);
  if (!marked) return std::unexpected(marked.error());
  if (*marked) return MigrationProgress{0, 0, true};

  auto stored = kv.get(db::Tree::PluginMeta, kStateKey);
  if (!stored) return std::unexpected(stored.error());
  State state;
  if (*stored) {
    auto read = from_json(**stored);
    if (!read) return fail("Unreadable index migration state: " + read.error().message);
    state = std::move(*read);
  } else {
    // No saved state means a fresh start. The state is first saved after the first page, so a stop
    // before that clears and counts again.
    const std::uint64_t total = count_rows(kv);
    if (total == 0) return finish(db, 0);
    if (auto cleared = clear_index(kv); !cleared) return std::unexpected(cleared.error());
    state.total = total;
  }

  // Continues just after the last key indexed. On a fresh start the cursor is empty and the start
  // is a lone NUL, ahead of any textual key.
  std::string start(state.cursor.begin(), state.cursor.end());
  start.push_back('\0');
  // A page size of 0 is raised to 1, because an empty page is taken below as the end of the rows.
  auto page = kv.range_page(db::Tree::ResourcesV3, std::move(start), std::string(kUpperBound),
                            std::max<std::size_t>(page_size, 1));
  if (!page) return std::unexpected(page.error());
  if (page->empty()) return finish(db, state.total);

  if (auto indexed = index_rows(db, *page); !indexed) return std::unexpected(indexed.error());

  // Skipped rows count as done too, matching count_rows, so done can reach total.
  state.done += page->size();
  const std::string& last = page->back().first;
  state.cursor.assign(last.begin(), last.end());
  // Progress is saved only after the page's index entries are applied. A stop between the two
  // repeats that page instead of losing it.
  if (auto saved = kv.insert(db::Tree::PluginMeta, kStateKey, to_json(state)); !saved)
    return std::unexpected(saved.error());
  // Even the last rows report unfinished. With 5 rows and a page size of 2, three calls index 2, 2
  // and 1 rows, and a fourth finds nothing and finishes.
  return MigrationProgress{state.done, state.total, false};
}

// Runs the steps to the end in one call, picking up any progress saved earlier. It returns without
// logging if the marker is already there.
Status migrate(Db& db) {
  auto marked = has_marker(*db.kv());
  if (!marked) return std::unexpected(marked.error());
  if (*marked) return {};
  // A store with nothing to rebuild (a new one) says so only at debug.
  detail::db_log().debug("Rebuilding the atom indexes for shorter keys");
  for (;;) {
    auto reached = migrate_step(db, kPageSize);
    if (!reached) return std::unexpected(reached.error());
    if (reached->finished) {
      detail::db_log().log(reached->total == 0 ? logging::Level::debug : logging::Level::info, {},
                           "Atom indexes rebuilt ({} resources)", reached->total);
      return {};
    }
    detail::db_log().info("Rebuilding the atom indexes: {}/{}", reached->done, reached->total);
  }
}

}  // namespace index_keys

Status StartupMigrations::migrate_index_keys(Db& db) { return index_keys::migrate(db); }

}  // namespace quillet
