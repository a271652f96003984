// The query engine and the search index over 10,000 and 100,000 resources in
// a store file, each beside what a user would otherwise reach for, in the
// same run:
//   - a property/value query (the basic road over prop_val_sub_index) against
//     SELECT ... WHERE kind = ? on a plain SQLite table with an index;
//   - a sorted page with its total count (a watched query's members) against
//     SELECT ... WHERE kind = ? ORDER BY rank LIMIT 20 OFFSET 100 and its
//     COUNT(*) over an index on (kind, rank);
//   - a full-text search for one word against SQLite FTS5 over the same texts.
// Each benchmark alternates the two sides and reports store_ns, sqlite_ns and
// ratio (store / sqlite); the goal is a ratio within 2, and within 1.5 for
// the property/value query. The argument is the number of resources; each
// size's stores are built once and shared by the benchmarks of that size.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>

#include "quillet/kv/file_kv_store.hpp"
#include "quillet/query/engine.hpp"
#include "quillet/query/search.hpp"
#include "quillet/store/storelike.hpp"
#include "quillet/base/urls.hpp"

namespace {

using namespace quillet;
namespace fs = std::filesystem;

// Generates one set of items per size, puts it into a quillet key-value file and a SQLite file,
// and times the same question against both. Each benchmark gets its World from world(), prepares
// its SQL and hands two lambdas to paired(), which does the timing and fills the counters. Both
// lambdas receive the same iteration number, so they ask for the same kind or word, and both check
// their answer, since a ratio between unequal answers would mean nothing.
constexpr int kKinds = 10;
// Resources written to the store file per transaction while building it.
constexpr int kBuildBatch = 1000;
const std::string kKind = "https://bench.test/kind";
const std::string kRank = "https://bench.test/rank";
const std::string kName = std::string(urls::VOCABULARY_ORIGIN) + "/properties/name";
const std::string kDescription(urls::DESCRIPTION);

// Resources held in memory; the engine reads them only to build a watched
// query's members.
class BenchStore final : public Storelike {
 public:
  // Keyed by pure_id(), the form the lookups below use too. build_store() fills the map directly,
  // because add_resource_opts() refuses.
  std::map<std::string, Resource> resources;

  Status add_resource_opts(const Resource&, bool, bool, bool) override { return fail("read only"); }
  std::vector<Resource> all_resources(bool) override {
    std::vector<Resource> out;
    for (const auto& [k, r] : resources) out.push_back(r);
    return out;
  }
  Result<CommitResponse> apply_commit(Commit, const CommitOpts&) override { return fail("read only"); }
  void begin_batch() override {}
  Status commit_batch() override { return {}; }
  Result<Resource> fetch_resource(const Subject& s, const Agent*) override { return get_resource(s); }
  std::optional<std::string> get_base_domain() const override { return std::nullopt; }
  Result<Agent> get_default_agent() const override { return fail("no agent"); }
  Result<std::optional<std::string>> get_defaults_fingerprint() const override { return std::nullopt; }
  Result<Resource> get_resource(const Subject& s) override { return get_resource_shallow(s); }
  // Ignores the agent and the flag: no rights are checked and nothing is added to the stored
  // resource.
  Result<ResourceResponse> get_resource_extended(const Subject& s, const ForAgent&, bool) override {
    auto r = get_resource_shallow(s);
    if (!r) return std::unexpected(r.error());
    return ResourceResponse(std::move(*r));
  }
  Result<Resource> get_resource_shallow(const Subject& s) override {
    auto it = resources.find(s.pure_id());
    if (it == resources.end()) return std::unexpected(QuilletError::not_found(s.to_string()));
    return it->second;
  }
  bool has_stored_resource(const Subject& s) const override { return resources.contains(s.pure_id()); }
  Status import(std::string_view, const ParseOpts&) override { return fail("read only"); }
  Subject normalize_subject(const Subject& s) const override { return s; }
  Result<QueryResult> query(const Query&) override { return fail("not here"); }
  Status remove_resource(const Subject&) override { return fail("read only"); }
  void set_default_agent(Agent) override {}
  Status set_defaults_fingerprint(std::string) override { return {}; }
};

// Joins the two halves the query index works on: resources come from the BenchStore in memory,
// index entries from the key-value store, and transactions go straight to the latter's
// apply_batch(). It shares ownership of the key-value store but only refers to the BenchStore,
// which must outlive it.
class Host final : public QueryHost {
 public:
  Host(BenchStore& store, std::shared_ptr<db::KvStore> kv) : store_(store), kv_(std::move(kv)) {}
  Storelike& store() override { return store_; }
  db::KvStore& kv() override { return *kv_; }
  Status apply_transaction(std::vector<db::Operation>& ops) override { return kv_->apply_batch(ops); }
  std::vector<IndexAtom> all_index_atoms(bool) override { return {}; }
  std::optional<Bytes> crdt_snapshot_bytes(std::string_view) override { return std::nullopt; }
  std::vector<ClassExtender> class_extenders() override { return {}; }
  Result<std::optional<Resource>> read_extended(const Subject& s, const ForAgent&) override {
    auto r = store_.get_resource(s);
    if (!r) return std::unexpected(r.error());
    return std::optional<Resource>(std::move(*r));
  }

 private:
  BenchStore& store_;
  std::shared_ptr<db::KvStore> kv_;
};

// Joins two to four of the twelve syllables, such as "kalo" or "mineruto". With so few syllables,
// words recur across items, the short ones often, so a search usually has several texts to find.
// The modulus 12 must match the length of the array.
std::string word(std::mt19937& rng) {
  static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "ze", "po", "qua", "ber"};
  std::string w;
  int n = 2 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) w += syllables[rng() % 12];
  return w;
}

struct Item {
  std::string subject, kind, name, description;
  std::int64_t rank;
};

// The same values on both sides, and the two stores built from them.
struct World {
  std::size_t size;  // resources
  fs::path dir;
  std::vector<Item> items;
  BenchStore store;
  std::shared_ptr<db::KvStore> kv;
  // Refers to the store member above, so a World must stay at the address it was built at.
  std::unique_ptr<Host> host;
  QueryIndex index;
  sqlite3* sql = nullptr;

  explicit World(std::size_t resources) : size(resources) {
    // The process id and the size keep concurrent runs and the two sizes apart; the removal below
    // clears what an earlier process with the same id may have left.
    dir = fs::temp_directory_path() / fmt::format("query_bench_{}_{}", ::getpid(), resources);
    fs::remove_all(dir);
    fs::create_directories(dir);
    // A fixed seed gives the same items on every run. Items are drawn one after the other, so the
    // smaller World's items are also the first ones of the larger.
    std::mt19937 rng(11);
    for (std::size_t i = 0; i < size; ++i) {
      Item item;
      // Padded to five digits, so subjects sort as text in the order of their numbers for up to
      // 100,000 items.
      item.subject = fmt::format("https://bench.test/r{:05}", i);
      // Kinds go round in turn, so each kind has exactly size / kKinds items when the size is a
      // multiple of ten: 1,000 of 10,000. The benchmarks check their counts against this.
      item.kind = fmt::format("k{}", i % kKinds);
      item.rank = static_cast<std::int64_t>(rng() % 100000);
      for (int w = 0; w < 4; ++w) item.name += (w ? " " : "") + word(rng);
      for (int w = 0; w < 12; ++w) item.description += (w ? " " : "") + word(rng);
      items.push_back(std::move(item));
    }
    build_store();
    build_sqlite();
  }
  // The host goes first because it holds a share of the key-value store; both stores are let go
  // before their folder is deleted. Statements on the SQLite connection must be finalized by then,
  // or sqlite3_close() refuses to close it.
  ~World() {
    host.reset();
    kv.reset();
    sqlite3_close(sql);
    fs::remove_all(dir);
  }

  void build_store() {
    auto opened = db::FileKvStore::new_file_with_policy((dir / "quillet.db").string(), {0, 0.3, false});
    if (!opened) throw std::runtime_error(opened.error().message);
    kv = opened->store;
    host = std::make_unique<Host>(store, kv);
    // Collects the index and search entries of up to kBuildBatch resources, which are then written
    // together.
    std::vector<db::Operation> ops;
    for (const auto& item : items) {
      PropVals map{{kKind, Value::string(item.kind)},
                   {kRank, Value::integer(item.rank)},
                   {kName, Value::string(item.name)},
                   {kDescription, Value::string(item.description)}};
      Resource r = Resource::from_propvals(std::move(map), Subject::from_raw(item.subject));
      for (const auto& atom : r.to_atoms())
        if (!index.add_atom_to_index(*host, atom, r, ops)) throw std::runtime_error("index");
      // Every resource is new, so nothing indexed here reads what an
      // earlier resource of the same batch wrote.
      if (!search::index_resource(*kv, r, ops)) throw std::runtime_error("search");
      // Moves the resource away, so it has to come after both indexing steps, which still read it.
      store.resources.emplace(r.subject().pure_id(), std::move(r));
      if (store.resources.size() % kBuildBatch != 0) continue;
      if (!kv->apply_batch(ops)) throw std::runtime_error("apply");
      ops.clear();
    }
    // Writes what is left after the last full batch. With 10,000 resources the tenth batch has
    // just been written, so this one is empty.
    if (!kv->apply_batch(ops)) throw std::runtime_error("apply");
  }

  void exec(const char* text) {
    char* error = nullptr;
    if (sqlite3_exec(sql, text, nullptr, nullptr, &error) != SQLITE_OK) throw std::runtime_error(error);
  }

  void build_sqlite() {
    sqlite3_open((dir / "plain.db").c_str(), &sql);
    exec("PRAGMA journal_mode = WAL");
    exec("PRAGMA synchronous = NORMAL");
    exec("CREATE TABLE items(subject TEXT PRIMARY KEY, kind TEXT, rank INTEGER) WITHOUT ROWID");
    // Holds the subject as well, so the property/value query is answered in subject order from
    // this index alone, with no sort and no visit to the table.
    exec("CREATE INDEX items_kind ON items(kind, subject)");
    // In a WITHOUT ROWID table, index entries end with the primary key, so this one also yields
    // ORDER BY rank, subject without a sort.
    exec("CREATE INDEX items_kind_rank ON items(kind, rank)");
    // The subject is stored to be returned but not indexed, so matches come only from the name and
    // the description.
    exec("CREATE VIRTUAL TABLE docs USING fts5(subject UNINDEXED, name, description)");
    // One transaction around all inserts; otherwise each would be committed on its own and the
    // build would be far slower.
    exec("BEGIN");
    sqlite3_stmt* put = nullptr;
    sqlite3_stmt* doc = nullptr;
    sqlite3_prepare_v2(sql, "INSERT INTO items VALUES (?1, ?2, ?3)", -1, &put, nullptr);
    sqlite3_prepare_v2(sql, "INSERT INTO docs VALUES (?1, ?2, ?3)", -1, &doc, nullptr);
    for (const auto& item : items) {
      // SQLITE_STATIC makes no copy: the strings belong to items, which isn't changed while the
      // statements run.
      sqlite3_bind_text(put, 1, item.subject.data(), static_cast<int>(item.subject.size()), SQLITE_STATIC);
      sqlite3_bind_text(put, 2, item.kind.data(), static_cast<int>(item.kind.size()), SQLITE_STATIC);
      sqlite3_bind_int64(put, 3, item.rank);
      sqlite3_step(put);
      sqlite3_reset(put);
      sqlite3_bind_text(doc, 1, item.subject.data(), static_cast<int>(item.subject.size()), SQLITE_STATIC);
      sqlite3_bind_text(doc, 2, item.name.data(), static_cast<int>(item.name.size()), SQLITE_STATIC);
      sqlite3_bind_text(doc, 3, item.description.data(), static_cast<int>(item.description.size()),
                        SQLITE_STATIC);
      sqlite3_step(doc);
      sqlite3_reset(doc);
    }
    sqlite3_finalize(put);
    sqlite3_finalize(doc);
    exec("COMMIT");
    // Gathers the planner's statistics, which only help once the rows are in.
    exec("ANALYZE");
  }
};

// The stores of one size, built on first use.
World& world(benchmark::State& state) {
  // The benchmark library may call a benchmark function several times while it settles on an
  // iteration count, so the stores have to outlast a call. They are destroyed, and their folders
  // deleted, at program exit.
  static std::map<std::size_t, std::unique_ptr<World>> worlds;
  const auto size = static_cast<std::size_t>(state.range(0));
  auto& w = worlds[size];
  // If a build throws, the entry stays null and the next call tries again.
  if (!w) w = std::make_unique<World>(size);
  return *w;
}

sqlite3_stmt* prepare(World& w, const char* text) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(w.sql, text, -1, &s, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(w.sql));
  return s;
}

// Copies the first column of every row, since SQLite's pointer is only valid until the next step
// or reset. The reset leaves the statement ready for the next iteration.
std::vector<std::string> column_texts(sqlite3_stmt* s) {
  std::vector<std::string> out;
  while (sqlite3_step(s) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), sqlite3_column_bytes(s, 0));
  sqlite3_reset(s);
  return out;
}

// Runs both operations once per iteration with the same number n and adds up their times
// separately. The library's own time column therefore covers both sides together; the comparison
// is in the counters.
template <class StoreOp, class SqlOp>
void paired(benchmark::State& state, StoreOp&& store_op, SqlOp&& sql_op) {
  using Clock = std::chrono::steady_clock;
  Clock::duration store{}, sql{};
  int n = 0;
  for (auto _ : state) {
    auto timed = [&](auto& op, Clock::duration& total) {
      auto start = Clock::now();
      op(n);
      total += Clock::now() - start;
    };
    // Swaps the order each time: the store goes first at n = 0, SQLite at n = 1. Neither side then
    // always profits from caches the other has warmed, or always pays for what it evicted.
    if (n % 2 == 0) {
      timed(store_op, store);
      timed(sql_op, sql);
    } else {
      timed(sql_op, sql);
      timed(store_op, store);
    }
    ++n;
  }
  auto mean = [&](Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count() / std::max(n, 1); };
  state.counters["store_ns"] = mean(store);
  state.counters["sqlite_ns"] = mean(sql);
  state.counters["ratio"] = mean(store) / mean(sql);
}

void BM_PropertyValueQuery(benchmark::State& state) {
  World& w = world(state);
  sqlite3_stmt* s = prepare(w, "SELECT subject FROM items WHERE kind = ?1 ORDER BY subject");
  paired(
      state,
      [&](int i) {
        Query q = Query::new_prop_val(kKind, fmt::format("k{}", i % kKinds));
        q.include_nested = false;
        q.include_external = true;
        auto r = w.index.query(*w.host, q);
        if (!r || r->count != w.size / kKinds) state.SkipWithError("wrong answer");
        benchmark::DoNotOptimize(r);
      },
      [&](int i) {
        std::string kind = fmt::format("k{}", i % kKinds);
        // SQLITE_TRANSIENT has SQLite copy the text: the binding survives the reset, while this
        // string ends with the lambda.
        sqlite3_bind_text(s, 1, kind.data(), static_cast<int>(kind.size()), SQLITE_TRANSIENT);
        auto rows = column_texts(s);
        if (rows.size() != w.size / kKinds) state.SkipWithError("wrong answer");
        benchmark::DoNotOptimize(rows);
      });
  sqlite3_finalize(s);
}

void BM_SortedPage(benchmark::State& state) {
  World& w = world(state);
  // Skips 100 rows and takes 20, so every kind needs at least 120 items, which means 1,200
  // resources. Ranks can repeat, so the subject settles ties and keeps the page fixed.
  sqlite3_stmt* page = prepare(w, "SELECT subject FROM items WHERE kind = ?1 ORDER BY rank, subject LIMIT 20 OFFSET 100");
  sqlite3_stmt* count = prepare(w, "SELECT COUNT(*) FROM items WHERE kind = ?1");
  auto query_of = [](int i) {
    Query q = Query::new_prop_val(kKind, fmt::format("k{}", i % kKinds));
    q.include_nested = false;
    q.include_external = true;
    q.sort_by = kRank;
    q.drive = Subject::from_raw("https://bench.test");
    q.offset = 100;
    q.limit = 20;
    return q;
  };
  // Done before the timed loop for all ten kinds; otherwise the first ten iterations would carry
  // the cost of building.
  for (int k = 0; k < kKinds; ++k)  // the first use of each watched query builds its members
    if (!w.index.query(*w.host, query_of(k))) state.SkipWithError("build failed");
  paired(
      state,
      [&](int i) {
        auto r = w.index.query(*w.host, query_of(i));
        if (!r || r->subjects.size() != 20 || r->count != w.size / kKinds) state.SkipWithError("wrong answer");
        benchmark::DoNotOptimize(r);
      },
      [&](int i) {
        std::string kind = fmt::format("k{}", i % kKinds);
        sqlite3_bind_text(page, 1, kind.data(), static_cast<int>(kind.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(count, 1, kind.data(), static_cast<int>(kind.size()), SQLITE_TRANSIENT);
        auto rows = column_texts(page);
        // COUNT(*) gives exactly one row, so one step is enough; its value has to be read before
        // the reset.
        sqlite3_step(count);
        auto total = sqlite3_column_int64(count, 0);
        sqlite3_reset(count);
        if (rows.size() != 20 || static_cast<std::size_t>(total) != w.size / kKinds) state.SkipWithError("wrong answer");
        benchmark::DoNotOptimize(rows);
      });
  sqlite3_finalize(page);
  sqlite3_finalize(count);
}

void BM_FullTextSearch(benchmark::State& state) {
  World& w = world(state);
  std::vector<std::string> words;
  for (int i = 0; i < 64; ++i) {
    // Steps through the items 151 apart to spread the words: 0, 151, 302, up to 9,513. That stays
    // below 10,000, so both sizes search for the same 64 words. Each is the first word of some
    // item's name, so an empty result is an error.
    const Item& item = w.items[static_cast<std::size_t>(i) * 151 % w.size];
    words.push_back(item.name.substr(0, item.name.find(' ')));
  }
  // Here rank is FTS5's built-in relevance column, not the items' rank. The words are plain
  // lower-case letters, so they are valid MATCH expressions without quoting.
  sqlite3_stmt* s = prepare(w, "SELECT subject FROM docs WHERE docs MATCH ?1 ORDER BY rank LIMIT 20");
  paired(
      state,
      [&](int i) {
        auto hits = search::find(*w.kv, words[i % words.size()], 20);
        if (!hits || hits->empty()) state.SkipWithError("no hits");
        benchmark::DoNotOptimize(hits);
      },
      [&](int i) {
        const std::string& q = words[i % words.size()];
        sqlite3_bind_text(s, 1, q.data(), static_cast<int>(q.size()), SQLITE_TRANSIENT);
        auto rows = column_texts(s);
        if (rows.empty()) state.SkipWithError("no hits");
        benchmark::DoNotOptimize(rows);
      });
  sqlite3_finalize(s);
}

// Any other size must be a multiple of kKinds, or the expected counts no longer hold. The unit
// applies to the library's time columns; the store_ns and sqlite_ns counters stay in nanoseconds.
BENCHMARK(BM_PropertyValueQuery)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SortedPage)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullTextSearch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
