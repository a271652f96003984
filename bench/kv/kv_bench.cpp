// Inserts, point reads and prefix scans through FileKvStore and through raw
// SQLite with the same file layout and settings (WAL, synchronous NORMAL,
// WITHOUT ROWID table, prepared statements), so the ratio is the wrapper's
// cost: the batch check, the exact row count, the step errors and the copies.
// Each benchmark runs both sides in turns and reports file_ns, raw_ns and
// ratio (file / raw); the wrapper should stay within 1.2.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>

#include "quillet/kv/file_kv_store.hpp"

namespace {

using namespace quillet::db;
namespace fs = std::filesystem;

// 20000 rows at 50 per prefix make 400 prefixes, p00000 to p00399. The row count must stay a
// multiple of the prefix size, or the last prefix would be short and fail the scan's row check.
constexpr int kRows = 20000;
constexpr int kRowsPerPrefix = 50;
const std::string kValue(100, 'v');

// Row 123 becomes "p00002/023". The zero padding makes byte order match number order, so the rows
// of one prefix lie next to each other in the table.
std::string key_of(int i) {
  return fmt::format("p{:05}/{:03}", i / kRowsPerPrefix, i % kRowsPerPrefix);
}

// The process id keeps concurrent runs apart, and removing the folder first means a benchmark
// function that is run again starts with no rows.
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
  // All rows go in as one batch, as Raw::fill uses one transaction, so both sides start from the
  // same rows.
  for (int i = 0; i < kRows; ++i)
    batch.push_back(Operation::insert(Tree::ResourcesV3, key_of(i), kValue));
  if (!kv.apply_batch(batch)) throw std::runtime_error("fill failed");
}

// The raw SQLite side: one connection, prepared statements.
class Raw {
 public:
  explicit Raw(const fs::path& dir) {
    sqlite3_open((dir / "raw.db").c_str(), &db_);
    exec("PRAGMA journal_mode = WAL");
    exec("PRAGMA synchronous = NORMAL");
    exec(
        "CREATE TABLE IF NOT EXISTS t(k BLOB PRIMARY KEY NOT NULL, v BLOB NOT NULL) WITHOUT ROWID");
    // Preparing compiles against the schema, so the table has to exist before the statements that
    // name it.
    begin_ = prepare("BEGIN IMMEDIATE");
    commit_ = prepare("COMMIT");
    insert_ = prepare("INSERT OR REPLACE INTO t(k, v) VALUES (?1, ?2)");
    get_ = prepare("SELECT v FROM t WHERE k = ?1");
    range_ = prepare("SELECT k, v FROM t WHERE k >= ?1 AND k < ?2 ORDER BY k");
  }
  ~Raw() {
    // Statements are finalized first because sqlite3_close refuses to close a connection that
    // still has some.
    for (auto* s : {begin_, commit_, insert_, get_, range_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  // With own_tx false the caller must already hold a transaction, as fill does; SQLite does not
  // nest BEGIN.
  void insert(const std::string& k, const std::string& v, bool own_tx = true) {
    if (own_tx) step(begin_);
    // SQLITE_STATIC makes SQLite read the caller's bytes without a copy, so k and v must stay
    // alive and unchanged until the step is done.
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
      // The column pointer is valid only until the statement is stepped or reset, so the value is
      // copied out before the reset below.
      out.emplace(static_cast<const char*>(sqlite3_column_blob(get_, 0)),
                  sqlite3_column_bytes(get_, 0));
    }
    // The reset ends the read and lets the next call bind again; SQLite rejects a bind on a
    // statement that is still in progress.
    sqlite3_reset(get_);
    return out;
  }
  // Returns the rows from lo up to but not including hi, in key order, copied into strings.
  std::vector<std::pair<std::string, std::string>> range(const std::string& lo,
                                                         const std::string& hi) {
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
  // For statements whose rows nobody reads. A reset keeps the old bindings, so insert binds both
  // parameters anew on every call.
  void step(sqlite3_stmt* s) {
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt *begin_, *commit_, *insert_, *get_, *range_;
};

// Runs one operation on each side per iteration, alternating which side goes
// first, and times each on its own: drift and noise of the machine then fall
// on both sides alike. Reports both means and their ratio (file / raw).
template <class FileOp, class RawOp>
void paired(benchmark::State& state, FileOp&& file_op, RawOp&& raw_op) {
  using Clock = std::chrono::steady_clock;
  Clock::duration file{}, raw{};
  int n = 0;
  for (auto _ : state) {
    // Both sides get the same n, so they work on the same key or prefix within an iteration.
    auto timed = [&](auto& op, Clock::duration& total) {
      auto start = Clock::now();
      op(n);
      total += Clock::now() - start;
    };
    if (n % 2 == 0) {
      timed(file_op, file);
      timed(raw_op, raw);
    } else {
      timed(raw_op, raw);
      timed(file_op, file);
    }
    ++n;
  }
  auto mean_ns = [&](Clock::duration d) {
    // The floor of 1 avoids dividing by zero when the loop never ran.
    return std::chrono::duration<double, std::nano>(d).count() / std::max(n, 1);
  };
  // The library's own time covers both sides together; only these counters tell them apart.
  state.counters["file_ns"] = mean_ns(file);
  state.counters["raw_ns"] = mean_ns(raw);
  state.counters["ratio"] = mean_ns(file) / mean_ns(raw);
}

// Both stores in one fresh folder, removed at the end.
struct Sides {
  // Members are initialised in this order, and both stores need the folder to exist when they open
  // their files in it.
  fs::path dir;
  std::shared_ptr<KvStore> kv;
  std::unique_ptr<Raw> raw;

  Sides(const char* name, bool filled)
      : dir(fresh_dir(name)), kv(open_file(dir)), raw(std::make_unique<Raw>(dir)) {
    if (filled) {
      fill_file(*kv);
      raw->fill();
    }
  }
  ~Sides() {
    // Both stores let go of their files before the folder is deleted.
    kv.reset();
    raw.reset();
    fs::remove_all(dir);
  }
};

// One row per transaction, not waiting for the disk on either side.
void BM_Insert(benchmark::State& state) {
  Sides sides("insert", false);
  paired(
      state,
      [&](int i) {
        // n counts up from 0 in an empty store, so every insert is a new key. Building the key is
        // timed on both sides.
        if (!sides.kv->insert(Tree::ResourcesV3, key_of(i), kValue))
          state.SkipWithError("insert failed");
      },
      [&](int i) { sides.raw->insert(key_of(i), kValue); });
}

void BM_PointRead(benchmark::State& state) {
  Sides sides("get", true);
  // The fixed seed repeats the same key sequence in each run, and the keys are built ahead so that
  // only the reads are timed.
  std::mt19937 rng(7);
  std::vector<std::string> keys;
  for (int i = 0; i < 4096; ++i) keys.push_back(key_of(static_cast<int>(rng() % kRows)));
  paired(
      state,
      [&](int i) {
        auto v = sides.kv->get(Tree::ResourcesV3, keys[i % keys.size()]);
        // The first test catches a failed read, the second a key that has no row.
        if (!v || !*v) state.SkipWithError("row missing");
        benchmark::DoNotOptimize(v);
      },
      [&](int i) {
        auto v = sides.raw->get(keys[i % keys.size()]);
        if (!v) state.SkipWithError("row missing");
        benchmark::DoNotOptimize(v);
      });
}

// Prefixes of 50 rows each.
void BM_PrefixScan(benchmark::State& state) {
  Sides sides("scan", true);
  std::mt19937 rng(7);
  std::vector<std::string> prefixes;
  for (int i = 0; i < 1024; ++i)
    prefixes.push_back(fmt::format("p{:05}/", rng() % (kRows / kRowsPerPrefix)));
  paired(
      state,
      [&](int i) {
        auto rows =
            sides.kv->scan_prefix(Tree::ResourcesV3, prefixes[i % prefixes.size()]).collect();
        if (rows.size() != kRowsPerPrefix) state.SkipWithError("wrong row count");
        benchmark::DoNotOptimize(rows);
      },
      [&](int i) {
        const std::string& prefix = prefixes[i % prefixes.size()];
        std::string bound = prefix;
        // Raising the last byte gives the end of the range: "p00007/" becomes "p000070", since '0'
        // follows '/' in ASCII. That is above "p00007/049" and below "p00008/000".
        bound.back() = static_cast<char>(bound.back() + 1);
        auto rows = sides.raw->range(prefix, bound);
        if (rows.size() != kRowsPerPrefix) state.SkipWithError("wrong row count");
        benchmark::DoNotOptimize(rows);
      });
}

BENCHMARK(BM_Insert);
BENCHMARK(BM_PointRead);
BENCHMARK(BM_PrefixScan);

}  // namespace
