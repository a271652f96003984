/*
 * Keeps a live row count per table in atomics, seeded at opening and stored at close. load takes
 * the saved counts if the clean marker is there, else counts the tables, then removes the marker;
 * apply and reset adjust the counts in between; save stores them and puts the marker back.
 * missing_ is not atomic, so load has to finish before other threads call get.
 */
#include "row_counts.hpp"

#include <fmt/core.h>

namespace quillet::db::detail {
namespace {

// Shares the name column with the table names, so it must differ from each of them.
constexpr std::string_view kCleanMarker = "clean-close";

// One integer from a query; none when it gives no row or fails.
std::optional<std::int64_t> query_int(Connection& conn, const std::string& sql,
                                      std::string_view text_param = {}) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn.db(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return std::nullopt;
  if (!text_param.empty()) {
    sqlite3_bind_text(stmt, 1, text_param.data(), static_cast<int>(text_param.size()), SQLITE_STATIC);
  }
  std::optional<std::int64_t> value;
  if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return value;
}

bool upsert(sqlite3_stmt* stmt, std::string_view name, std::int64_t n) {
  sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
  sqlite3_bind_int64(stmt, 2, n);
  bool ok = sqlite3_step(stmt) == SQLITE_DONE;
  // The reset lets the next call bind again; the step's result is read before it.
  sqlite3_reset(stmt);
  return ok;
}

}  // namespace

void RowCounts::load(Connection& writer) {
  writer.exec(fmt::format(
      "CREATE TABLE IF NOT EXISTS {}(name TEXT PRIMARY KEY NOT NULL, n INTEGER NOT NULL) WITHOUT ROWID",
      kCountsTable));
  const std::string saved_sql = fmt::format("SELECT n FROM {} WHERE name = ?1", kCountsTable);
  bool clean = query_int(writer, saved_sql, kCleanMarker) == 1;
  for (std::size_t t = 0; t < kTreeCount; ++t) {
    std::string_view name = kTreeNames[t];
    std::optional<std::int64_t> n;
    if (clean) n = query_int(writer, saved_sql, name);
    // Also reached after a clean close when the table has no saved row.
    if (!n) n = query_int(writer, fmt::format("SELECT count(*) FROM \"{}\"", name));
    if (n) {
      counts_[t] = *n;
      missing_[t].reset();
    } else {
      // Taken at once, since later calls on this connection can replace the text.
      missing_[t] = writer.error_text();
    }
  }
  writer.exec(fmt::format("DELETE FROM {} WHERE name = '{}'", kCountsTable, kCleanMarker));
}

bool RowCounts::save(Connection& writer) const {
  sqlite3_stmt* stmt = nullptr;
  std::string sql = fmt::format("INSERT OR REPLACE INTO {}(name, n) VALUES (?1, ?2)", kCountsTable);
  if (sqlite3_prepare_v2(writer.db(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return false;
  bool ok = true;
  for (std::size_t t = 0; t < kTreeCount && ok; ++t) {
    if (!missing_[t]) ok = upsert(stmt, kTreeNames[t], counts_[t].load());
  }
  // The marker goes in last, and only when the counts before it were stored, so a failed step does
  // not put it beside partial counts.
  ok = ok && upsert(stmt, kCleanMarker, 1);
  sqlite3_finalize(stmt);
  return ok;
}

Result<std::uint64_t> RowCounts::get(Tree tree) const {
  std::size_t t = tree_index(tree);
  if (t >= kTreeCount) return fail(fmt::format("{} open table: no such table number {}", kEngine, t));
  if (missing_[t]) return fail(fmt::format("{} open table: {}", kEngine, *missing_[t]));
  return static_cast<std::uint64_t>(counts_[t].load());
}

void RowCounts::apply(const CountDeltas& deltas) {
  for (std::size_t t = 0; t < kTreeCount; ++t) {
    if (deltas[t] != 0) counts_[t] += deltas[t];
  }
}

// Unlike get, this checks no range, so tree must name a real table.
void RowCounts::reset(Tree tree) { counts_[tree_index(tree)] = 0; }

}  // namespace quillet::db::detail
