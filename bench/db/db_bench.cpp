// Commits applied per second and point reads of a resource through Db, each
// beside the raw FileKvStore operations that carry the same rows, in one run
// on one real file. The ratio (db / raw) is what the store adds on top of
// the key-value file: signing, validation, the CRDT state, the codec. Last,
// removals of ever wider folders against the narrowest one.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "quillet/db/db.hpp"
#include "quillet/kv/file_kv_store.hpp"
#include "quillet/base/urls.hpp"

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

// Removing a folder with 2,000, 20,000 and 100,000 children. The reference
// is the 2,000-child removal of the same run: `per_child_ratio` is the time
// per child against it, which stays near 1 when the removal grows linearly
// with the number of children (a quadratic walk gives about 10 and 50).
constexpr std::int64_t kRemovalReference = 2000;
double reference_ns_per_child = 0;

// The folder and its children, written with their index rows in batches.
std::string fill_folder(Store& store, std::int64_t children) {
  const std::string folder = store.create(-1);
  std::vector<db::Operation> ops;
  for (std::int64_t i = 0; i < children; ++i) {
    Resource child(fmt::format("quillet:child-{}", i));
    (void)child.set_unsafe(std::string(urls::IS_A), Value::from_texts({std::string(kFolder)}));
    (void)child.set_unsafe(std::string(urls::VOCABULARY_ORIGIN) + "/properties/name",
                           Value::string(fmt::format("child {}", i)));
    (void)child.set_unsafe(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(folder)));
    if (auto built = store.db->build_projection_tx(child, std::nullopt, ops, false, true, true); !built)
      throw std::runtime_error(built.error().message);
    if (ops.size() > 20000 || i + 1 == children) {
      if (auto applied = store.db->apply_transaction(ops); !applied) throw std::runtime_error(applied.error().message);
      ops.clear();
    }
  }
  return folder;
}

void BM_RemoveWideFolder(benchmark::State& state) {
  const std::int64_t children = state.range(0);
  Store store("remove");
  const std::string folder = fill_folder(store, children);
  Clock::duration took{};
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!store.db->remove_resource(Subject::from_raw(folder))) state.SkipWithError("removal failed");
    took = Clock::now() - start;
  }
  if (store.db->has_resource_locally(fmt::format("quillet:child-{}", children - 1)))
    state.SkipWithError("a child was left behind");
  const double per_child = ns(took) / static_cast<double>(children);
  if (children == kRemovalReference) reference_ns_per_child = per_child;
  state.counters["removal_s"] = std::chrono::duration<double>(took).count();
  state.counters["ns_per_child"] = per_child;
  if (reference_ns_per_child > 0) state.counters["per_child_ratio"] = per_child / reference_ns_per_child;
}

BENCHMARK(BM_ApplyCommit)->Iterations(2000);
BENCHMARK(BM_PointRead)->Iterations(20000);
// The reference first: the later sizes are compared with it.
BENCHMARK(BM_RemoveWideFolder)
    ->Arg(kRemovalReference)
    ->Arg(20000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
