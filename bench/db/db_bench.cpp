// Commits applied per second and point reads of a resource through Db, each
// beside the raw FileKvStore operations that carry the same rows, in one run
// on one real file. The ratio (db / raw) is what the store adds on top of
// the key-value file: signing, validation, the CRDT state, the codec.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "quillet/db/db.hpp"
#include "quillet/db/file_kv_store.hpp"

namespace {

using namespace quillet;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFolder = "https://quillet.dev/classes/Folder";

struct Store {
  fs::path dir;
  std::shared_ptr<db::KvStore> file;
  std::unique_ptr<Db> db;

  explicit Store(const char* name) : dir(fs::temp_directory_path() / fmt::format("db_bench_{}_{}", name, ::getpid())) {
    fs::remove_all(dir);
    auto opened = db::FileKvStore::new_file_with_policy((dir / "quillet.db").string(), db::CompactionPolicy{0, 0.3, false});
    if (!opened) throw std::runtime_error(opened.error().message);
    file = opened->store;
    // Opened as the player store opens it: seeded with the base models and documents.
    auto ready = Db::open(Db::from_kv(dir, file, std::nullopt));
    if (!ready) throw std::runtime_error(ready.error().message);
    db = std::move(*ready);
    db->set_default_agent(Agent::generate("bench"));
  }
  ~Store() {
    db.reset();
    file.reset();
    fs::remove_all(dir);
  }
  std::string create(int i) {
    auto made = db->create_resource(kFolder, "quillet:bench-parent", fmt::format("folder {}", i));
    if (!made) throw std::runtime_error(made.error().message);
    return *made;
  }
};

double ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

// One creating commit per iteration (signed, validated, applied in one
// batch), beside one raw batch writing the rows that commit stored, with the
// same keys and values, into a second table set of the same file.
void BM_ApplyCommit(benchmark::State& state) {
  Store store("commit");
  Clock::duration commit{}, raw{};
  int n = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const std::string subject = store.create(n);
    commit += Clock::now() - start;

    state.PauseTiming();
    std::vector<db::Operation> rows;
    for (auto tree : {db::Tree::ResourcesV3, db::Tree::CrdtSnapshots}) {
      auto value = store.file->get(tree, subject);
      if (value && *value) rows.push_back(db::Operation::insert(db::Tree::Blobs, subject + char('0' + int(tree)), **value));
    }
    state.ResumeTiming();
    start = Clock::now();
    if (!store.file->apply_batch(rows)) state.SkipWithError("raw batch failed");
    raw += Clock::now() - start;
    ++n;
  }
  state.counters["commits_per_s"] = n / std::chrono::duration<double>(commit).count();
  state.counters["db_ns"] = ns(commit) / n;
  state.counters["raw_ns"] = ns(raw) / n;
  state.counters["ratio"] = ns(commit) / ns(raw);
}

// A point read of a stored resource (record, snapshot, document opened)
// beside a raw get of its record row.
void BM_PointRead(benchmark::State& state) {
  Store store("read");
  std::vector<std::string> subjects;
  for (int i = 0; i < 500; ++i) subjects.push_back(store.create(i));
  Clock::duration read{}, raw{};
  int n = 0;
  for (auto _ : state) {
    const std::string& subject = subjects[n % subjects.size()];
    auto start = Clock::now();
    auto resource = store.db->get_resource(Subject::from_raw(subject));
    read += Clock::now() - start;
    if (!resource) state.SkipWithError("resource missing");
    benchmark::DoNotOptimize(resource);
    start = Clock::now();
    auto row = store.file->get(db::Tree::ResourcesV3, subject);
    raw += Clock::now() - start;
    benchmark::DoNotOptimize(row);
    ++n;
  }
  state.counters["db_ns"] = ns(read) / n;
  state.counters["raw_ns"] = ns(raw) / n;
  state.counters["ratio"] = ns(read) / ns(raw);
}

BENCHMARK(BM_ApplyCommit)->Iterations(2000);
BENCHMARK(BM_PointRead)->Iterations(20000);

}  // namespace
