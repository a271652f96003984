#pragma once
// Exact row counts of the 19 tables without scanning them on each call.
// Counts live in memory, change with each commit, and are saved in a side
// table with a clean-close marker when the store closes. An opening that
// finds no marker (the last holder crashed or was killed) counts the tables
// once; every opening removes the marker until the next clean close. Keeping
// the count rows out of each write transaction halves the pages a small
// commit writes.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "quillet/kv/trees.hpp"
#include "quillet/base/errors.hpp"
#include "sqlite_connection.hpp"

namespace quillet::db::detail {

using CountDeltas = std::array<std::int64_t, kTreeCount>;

class RowCounts {
 public:
  // Inside the opening transaction, after the tables are created.
  void load(Connection& writer);
  // Inside a write transaction at close; false when a step fails.
  bool save(Connection& writer) const;

  // The count, or the "open table" error of a table that does not exist.
  Result<std::uint64_t> get(Tree tree) const;
  void apply(const CountDeltas& deltas);
  void reset(Tree tree);

 private:
  std::array<std::atomic<std::int64_t>, kTreeCount> counts_{};
  // SQLite's text for a table that could not be counted at opening.
  std::array<std::optional<std::string>, kTreeCount> missing_;
};

}  // namespace quillet::db::detail
