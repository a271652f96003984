#pragma once
// The resumable driver the two chat moves share: a plan of units (groups of
// messages, or chats) with a message count each, worked through in steps of
// whole units. A step starts units until the ones it did count at least the
// budget; when it stops with units left it stores its progress, and the step
// that does the last unit sets the done marker, drops the progress record and
// flushes.
//
// A State is a JSON record with `done`, `total`, `next` and the unit list;
// each unit has a `count`.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/record.hpp"
#include "quillet/db/db.hpp"
#include "quillet/db/startup_migrations.hpp"

namespace quillet::stepped_migration {

struct Records {
  std::string_view done_key;
  std::string_view state_key;
  // Put before the JSON reader's message when the stored state does not read.
  std::string_view unreadable;
};

// With a total above 0: the marker "1", the state removed, a durable flush;
// the first error is returned. A total of 0 writes nothing.
inline Result<MigrationProgress> finish(Db& db, const Records& records, std::uint64_t total) {
  if (total != 0) {
    db::KvStore& kv = *db.kv();
    if (auto marked = kv.insert(db::Tree::PluginMeta, records.done_key, "1"); !marked)
      return std::unexpected(marked.error());
    if (auto dropped = kv.remove(db::Tree::PluginMeta, records.state_key); !dropped)
      return std::unexpected(dropped.error());
    if (auto flushed = kv.flush(); !flushed) return std::unexpected(flushed.error());
  }
  return MigrationProgress{total, total, true};
}

// One step. `pending(db)` says whether the move is still due, `plan(db)`
// makes a fresh State, `units(state)` is its unit list and `migrate(unit)`
// moves one unit.
template <class State, class Pending, class Plan, class Units, class Migrate>
Result<MigrationProgress> step(Db& db, std::size_t budget, const Records& records, Pending pending, Plan plan,
                               Units units, Migrate migrate) {
  Result<bool> due = pending(db);
  if (!due) return std::unexpected(due.error());
  if (!*due) return MigrationProgress{0, 0, true};

  auto stored = db.kv()->get(db::Tree::PluginMeta, records.state_key);
  if (!stored) return std::unexpected(stored.error());
  State state;
  if (*stored) {
    auto read = json::from_text<State>(**stored);
    if (!read) return fail(std::string(records.unreadable) + read.error().display());
    state = std::move(*read);
  } else {
    state = plan(db);
    if (state.total == 0) return finish(db, records, 0);
  }

  const std::uint64_t limit = std::max<std::uint64_t>(budget, 1);
  std::uint64_t moved = 0;
  while (state.next < units(state).size()) {
    if (moved >= limit) {
      if (auto saved = db.kv()->insert(db::Tree::PluginMeta, records.state_key, json::to_text(state)); !saved)
        return std::unexpected(saved.error());
      return MigrationProgress{state.done, state.total, false};
    }
    const auto& unit = units(state)[state.next];
    if (auto migrated = migrate(unit); !migrated) return std::unexpected(migrated.error());
    moved += unit.count;
    state.done += unit.count;
    ++state.next;
  }
  return finish(db, records, state.total);
}

}  // namespace quillet::stepped_migration
