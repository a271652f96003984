// Inserts, point reads and prefix scans through FileKvStore and through raw
// SQLite with the same file layout and settings (WAL, synchronous NORMAL,
// WITHOUT ROWID table, prepared statements), so the ratio is the wrapper's
// cost: the batch check, the exact row count, the step errors and the copies.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "quillet/db/file_kv_store.hpp"

namespace {

using namespace quillet::db;
namespace fs = std::filesystem;

constexpr int kRows = 20000;
constexpr int kRowsPerPrefix = 50;
const std::string kValue(100, 'v');

std::string key_of(int i) { return fmt::format("p{:05}/{:03}", i / kRowsPerPrefix, i % kRowsPerPrefix); }

fs::path fresh_dir(const char* name) {
  fs::path dir = fs::temp_directory_path() / fmt::format("kv_bench_{}_{}", name, ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::shared_ptr<KvStore> open_file(const fs::path& dir) {
  auto opened = FileKvStore::new_file_with_policy((dir / "quillet.db").string(),
                                                  CompactionPolicy{0, 0.3, false});
  if (!opened) throw std::runtime_error(opened.error().message);
  return opened->store;
}

void fill_file(KvStore& kv) {
  std::vector<Operation> batch;
  for (int i = 0; i < kRows; ++i) batch.push_back(Operation::insert(Tree::ResourcesV3, key_of(i), kValue));
  if (!kv.apply_batch(batch)) throw std::runtime_error("fill failed");
}

// The raw SQLite side: one connection, prepared statements.
class Raw {
 public:
  explicit Raw(const fs::path& dir) {
    sqlite3_open((dir / "raw.db").c_str(), &db_);
    exec("PRAGMA journal_mode = WAL");
    exec("PRAGMA synchronous = NORMAL");
    exec("CREATE TABLE IF NOT EXISTS t(k BLOB PRIMARY KEY NOT NULL, v BLOB NOT NULL) WITHOUT ROWID");
    begin_ = prepare("BEGIN IMMEDIATE");
    commit_ = prepare("COMMIT");
    insert_ = prepare("INSERT OR REPLACE INTO t(k, v) VALUES (?1, ?2)");
    get_ = prepare("SELECT v FROM t WHERE k = ?1");
    range_ = prepare("SELECT k, v FROM t WHERE k >= ?1 AND k < ?2 ORDER BY k");
  }
  ~Raw() {
    for (auto* s : {begin_, commit_, insert_, get_, range_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  void insert(const std::string& k, const std::string& v, bool own_tx = true) {
    if (own_tx) step(begin_);
    sqlite3_bind_blob(insert_, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    step(insert_);
    if (own_tx) step(commit_);
  }
  void fill() {
    step(begin_);
    for (int i = 0; i < kRows; ++i) insert(key_of(i), kValue, false);
    step(commit_);
  }
  std::optional<std::string> get(const std::string& k) {
    sqlite3_bind_blob(get_, 1, k.data(), static_cast<int>(k.size()), SQLITE_STATIC);
    std::optional<std::string> out;
    if (sqlite3_step(get_) == SQLITE_ROW) {
      out.emplace(static_cast<const char*>(sqlite3_column_blob(get_, 0)), sqlite3_column_bytes(get_, 0));
    }
    sqlite3_reset(get_);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> range(const std::string& lo, const std::string& hi) {
    sqlite3_bind_blob(range_, 1, lo.data(), static_cast<int>(lo.size()), SQLITE_STATIC);
    sqlite3_bind_blob(range_, 2, hi.data(), static_cast<int>(hi.size()), SQLITE_STATIC);
    std::vector<std::pair<std::string, std::string>> out;
    while (sqlite3_step(range_) == SQLITE_ROW) {
      out.emplace_back(std::string(static_cast<const char*>(sqlite3_column_blob(range_, 0)),
                                   sqlite3_column_bytes(range_, 0)),
                       std::string(static_cast<const char*>(sqlite3_column_blob(range_, 1)),
                                   sqlite3_column_bytes(range_, 1)));
    }
    sqlite3_reset(range_);
    return out;
  }

 private:
  void exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
    return s;
  }
  void step(sqlite3_stmt* s) {
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt *begin_, *commit_, *insert_, *get_, *range_;
};

void BM_Insert_FileKvStore(benchmark::State& state) {
  fs::path dir = fresh_dir("insert_file");
  auto kv = open_file(dir);
  int i = 0;
  for (auto _ : state) {
    if (!kv->insert(Tree::ResourcesV3, key_of(i++), kValue)) state.SkipWithError("insert failed");
  }
  kv.reset();
  fs::remove_all(dir);
}

void BM_Insert_RawSqlite(benchmark::State& state) {
  fs::path dir = fresh_dir("insert_raw");
  {
    Raw raw(dir);
    int i = 0;
    for (auto _ : state) raw.insert(key_of(i++), kValue);
  }
  fs::remove_all(dir);
}

void BM_PointRead_FileKvStore(benchmark::State& state) {
  fs::path dir = fresh_dir("get_file");
  auto kv = open_file(dir);
  fill_file(*kv);
  std::mt19937 rng(7);
  for (auto _ : state) {
    auto v = kv->get(Tree::ResourcesV3, key_of(static_cast<int>(rng() % kRows)));
    benchmark::DoNotOptimize(v);
  }
  kv.reset();
  fs::remove_all(dir);
}

void BM_PointRead_RawSqlite(benchmark::State& state) {
  fs::path dir = fresh_dir("get_raw");
  {
    Raw raw(dir);
    raw.fill();
    std::mt19937 rng(7);
    for (auto _ : state) {
      auto v = raw.get(key_of(static_cast<int>(rng() % kRows)));
      benchmark::DoNotOptimize(v);
    }
  }
  fs::remove_all(dir);
}

void BM_PrefixScan_FileKvStore(benchmark::State& state) {
  fs::path dir = fresh_dir("scan_file");
  auto kv = open_file(dir);
  fill_file(*kv);
  std::mt19937 rng(7);
  for (auto _ : state) {
    std::string prefix = fmt::format("p{:05}/", rng() % (kRows / kRowsPerPrefix));
    auto rows = kv->scan_prefix(Tree::ResourcesV3, prefix).collect();
    if (rows.size() != kRowsPerPrefix) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(rows);
  }
  kv.reset();
  fs::remove_all(dir);
}

void BM_PrefixScan_RawSqlite(benchmark::State& state) {
  fs::path dir = fresh_dir("scan_raw");
  {
    Raw raw(dir);
    raw.fill();
    std::mt19937 rng(7);
    for (auto _ : state) {
      std::string prefix = fmt::format("p{:05}/", rng() % (kRows / kRowsPerPrefix));
      std::string bound = prefix;
      bound.back() = static_cast<char>(bound.back() + 1);
      auto rows = raw.range(prefix, bound);
      if (rows.size() != kRowsPerPrefix) state.SkipWithError("wrong row count");
      benchmark::DoNotOptimize(rows);
    }
  }
  fs::remove_all(dir);
}

BENCHMARK(BM_Insert_FileKvStore);
BENCHMARK(BM_Insert_RawSqlite);
BENCHMARK(BM_PointRead_FileKvStore);
BENCHMARK(BM_PointRead_RawSqlite);
BENCHMARK(BM_PrefixScan_FileKvStore);
BENCHMARK(BM_PrefixScan_RawSqlite);

}  // namespace
