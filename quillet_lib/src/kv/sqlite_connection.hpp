#pragma once
// One SQLite connection to the store file with its prepared statements,
// prepared on first use per table and kept until the connection closes.

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quillet/kv/trees.hpp"
#include "quillet/base/errors.hpp"

namespace quillet::db::detail {

inline constexpr std::string_view kEngine = "sqlite";
inline constexpr const char* kCountsTable = "quillet_kv_counts";
// Row counts per leading key part of the tables that keep them
// (counted_prefix_size): table number t, key part p, rows n. A row exists
// once the part was first counted, and changes in every write transaction
// that adds or removes rows under it.
inline constexpr const char* kPrefixCountsTable = "quillet_kv_prefix_counts";

// Statements prepared per table.
enum class TableSql : std::uint8_t {
  Get,
  Contains,
  First,
  ScanFrom,
  Range,
  RangeLimit,
  All,
  InsertNew,
  Update,
  Delete,
  Clear,
  // The keys alone, for walks that never look at the values.
  KeysFrom,
  KeysRange,
  // Descending reads, walked in place by one statement.
  RangeDesc,
  KeysRangeDesc,
  CountRange,
  // The stored counts of kPrefixCountsTable for this table: read one, add to
  // one that exists, store one counted now unless present, drop them all.
  PrefixCountGet,
  PrefixCountAdd,
  PrefixCountStore,
  PrefixCountClear,
};
inline constexpr std::size_t kTableSqlCount = 20;

// Statements that name no table.
enum class PlainSql : std::uint8_t { Begin, Commit, Rollback, SyncFull, SyncNormal };
inline constexpr std::size_t kPlainSqlCount = 5;

class Connection {
 public:
  // Opens the file; on failure `error` holds SQLite's text and db() is null.
  Connection(const std::string& path, int flags, std::string& error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return db_; }
  std::string error_text() const { return sqlite3_errmsg(db_); }

  // The prepared statement, reset and ready to bind; null when the table
  // cannot be opened (see error_text()).
  sqlite3_stmt* table_stmt(Tree tree, TableSql which);
  // Runs a statement that names no table; false on failure.
  bool run(PlainSql which);
  // Runs any SQL text once; false on failure.
  bool exec(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
  std::array<std::array<sqlite3_stmt*, kTableSqlCount>, kTreeCount> table_stmts_{};
  std::array<sqlite3_stmt*, kPlainSqlCount> plain_stmts_{};
};

// Resets the statement when it goes out of scope, so a failing step never
// leaves a read transaction open.
class StmtScope {
 public:
  explicit StmtScope(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~StmtScope() {
    if (stmt_) sqlite3_reset(stmt_);
  }
  StmtScope(const StmtScope&) = delete;
  StmtScope& operator=(const StmtScope&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

// Binds a byte string as a BLOB (an empty one stays an empty BLOB, not NULL).
inline int bind_bytes(sqlite3_stmt* stmt, int index, std::string_view bytes) {
  static const char kEmpty = 0;
  return sqlite3_bind_blob(stmt, index, bytes.empty() ? &kEmpty : bytes.data(),
                           static_cast<int>(bytes.size()), SQLITE_STATIC);
}

inline std::string column_bytes(sqlite3_stmt* stmt, int column) {
  const void* data = sqlite3_column_blob(stmt, column);
  int size = sqlite3_column_bytes(stmt, column);
  if (data == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace quillet::db::detail
