/*
 * Opens one SQLite connection, prepares its statements on demand and finalizes them with it.
 * table_stmt fills a template from kTableSql and caches the result per table and kind; run caches
 * the fixed statements, and exec handles one-off text. The enum values index the SQL arrays, so
 * both orders have to change together. The statement caches have no lock, so callers must not use
 * one connection from two threads at once.
 */
#include "sqlite_connection.hpp"

#include <fmt/core.h>

namespace quillet::db::detail {
namespace {

// SQL of each per-table statement; {0} is the quoted table name (always one
// of the fixed names, never outside input), {1} its number and {2} the table
// of stored prefix counts.
constexpr std::array<const char*, kTableSqlCount> kTableSql = {
    "SELECT v FROM {0} WHERE k = ?1",
    "SELECT 1 FROM {0} WHERE k = ?1",
    "SELECT k, v FROM {0} ORDER BY k LIMIT 1",
    "SELECT k, v FROM {0} WHERE k >= ?1 ORDER BY k",
    "SELECT k, v FROM {0} WHERE k >= ?1 AND k < ?2 ORDER BY k",
    "SELECT k, v FROM {0} WHERE k >= ?1 AND k < ?2 ORDER BY k LIMIT ?3",
    "SELECT k, v FROM {0} ORDER BY k",
    "INSERT OR IGNORE INTO {0}(k, v) VALUES (?1, ?2)",
    "UPDATE {0} SET v = ?2 WHERE k = ?1",
    "DELETE FROM {0} WHERE k = ?1",
    "DELETE FROM {0}",
    "SELECT k FROM {0} WHERE k >= ?1 ORDER BY k",
    "SELECT k FROM {0} WHERE k >= ?1 AND k < ?2 ORDER BY k",
    "SELECT k, v FROM {0} WHERE k >= ?1 AND k < ?2 ORDER BY k DESC",
    "SELECT k FROM {0} WHERE k >= ?1 AND k < ?2 ORDER BY k DESC",
    "SELECT count(*) FROM {0} WHERE k >= ?1 AND k < ?2",
    "SELECT n FROM {2} WHERE t = {1} AND p = ?1",
    "UPDATE {2} SET n = n + ?2 WHERE t = {1} AND p = ?1",
    "INSERT OR IGNORE INTO {2}(t, p, n) SELECT {1}, ?1, count(*) FROM {0} WHERE k >= ?1 AND k < ?2",
    "DELETE FROM {2} WHERE t = {1}",
};

constexpr std::array<const char*, kPlainSqlCount> kPlainSql = {
    "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK", "PRAGMA synchronous = FULL",
    "PRAGMA synchronous = NORMAL",
};

}  // namespace

Connection::Connection(const std::string& path, int flags, std::string& error) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand back a handle even when the open fails; its message is copied before the
    // close frees it. Without a handle, the general text for the code is used.
    error = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return;
  }
  sqlite3_extended_result_codes(db_, 1);
}

Connection::~Connection() {
  for (auto& row : table_stmts_) {
    // Statements go before the connection, which SQLite would otherwise keep alive until the last
    // one is finalized. Slots never prepared are null, which finalize ignores.
    for (sqlite3_stmt* stmt : row) sqlite3_finalize(stmt);
  }
  for (sqlite3_stmt* stmt : plain_stmts_) sqlite3_finalize(stmt);
  if (db_) sqlite3_close_v2(db_);
}

sqlite3_stmt* Connection::table_stmt(Tree tree, TableSql which) {
  std::size_t t = tree_index(tree);
  if (t >= kTreeCount) return nullptr;
  sqlite3_stmt*& stmt = table_stmts_[t][static_cast<std::size_t>(which)];
  if (!stmt) {
    // For table number 3, PrefixCountGet becomes SELECT n FROM quillet_kv_prefix_counts WHERE t =
    // 3 AND p = ?1. The template is picked at run time, hence fmt::runtime.
    std::string sql = fmt::format(fmt::runtime(kTableSql[static_cast<std::size_t>(which)]),
                                  fmt::format("\"{}\"", kTreeNames[t]), t, kPrefixCountsTable);
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK) {
      stmt = nullptr;
      return nullptr;
    }
  }
  // A cached statement comes back as its last user left it; a StmtScope around the use does the
  // reset.
  return stmt;
}

bool Connection::run(PlainSql which) {
  sqlite3_stmt*& stmt = plain_stmts_[static_cast<std::size_t>(which)];
  if (!stmt && sqlite3_prepare_v3(db_, kPlainSql[static_cast<std::size_t>(which)], -1,
                                  SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    stmt = nullptr;
    return false;
  }
  int rc = sqlite3_step(stmt);
  // Reset at once so the statement can run again; rc already holds the step's result.
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

bool Connection::exec(const std::string& sql) {
  return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace quillet::db::detail
