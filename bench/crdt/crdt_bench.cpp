// The task shapes of the public CRDT benchmark suite, on the crdt engine:
// append N characters, insert N characters at random positions, two peers
// making conflicting edits and merging, many map sets, and encoding and
// parsing the resulting document. Each reports the encoded size as a counter.
//
// After our runs the same tasks run on yjs and loro-crdt (node/bench.mjs,
// with the packages npm installed into the build at configure time), and a
// table sets their times and sizes beside ours with the ratios. Without node
// or the packages the table says so and only our figures are shown.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "crdt/doc.hpp"
#include "json/read.hpp"
#include "json/value.hpp"

namespace {

constexpr std::size_t kN = 6000;

// The same generator in the Node script: a 32-bit linear congruential one,
// so both pick the same positions.
struct Lcg {
  std::uint32_t state;
  std::uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

char letter(std::size_t i) { return static_cast<char>('a' + i % 26); }

void set_size(benchmark::State& state, crdt::Doc& doc) {
  state.counters["doc_bytes"] = static_cast<double>(doc.export_snapshot().size());
}

void append_chars(crdt::Doc& doc, std::size_t n) {
  auto text = doc.get_text("text");
  for (std::size_t i = 0; i < n; ++i) (void)text.insert(i, std::string(1, letter(i)));
  doc.commit();
}

void insert_random(crdt::Doc& doc, std::size_t n, std::uint32_t seed) {
  auto text = doc.get_text("text");
  Lcg rng{seed};
  for (std::size_t i = 0; i < n; ++i) {
    (void)text.insert(rng.below(text.size() + 1), std::string(1, letter(i)));
  }
  doc.commit();
}

void BM_AppendChars(benchmark::State& state) {
  for (auto _ : state) {
    crdt::Doc doc;
    append_chars(doc, kN);
    benchmark::DoNotOptimize(doc);
    state.PauseTiming();
    set_size(state, doc);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AppendChars)->Unit(benchmark::kMillisecond);

void BM_InsertCharsAtRandomPositions(benchmark::State& state) {
  for (auto _ : state) {
    crdt::Doc doc;
    insert_random(doc, kN, 1);
    state.PauseTiming();
    set_size(state, doc);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InsertCharsAtRandomPositions)->Unit(benchmark::kMillisecond);

// Two peers insert N characters each at random positions of their own copy,
// then exchange updates; both end with the same text.
void BM_TwoPeersConflictingEditsMerged(benchmark::State& state) {
  for (auto _ : state) {
    crdt::Doc a;
    crdt::Doc b;
    (void)a.set_peer_id(1);
    (void)b.set_peer_id(2);
    insert_random(a, kN, 1);
    insert_random(b, kN, 2);
    auto to_b = a.export_updates(b.oplog_vv());
    auto to_a = b.export_updates(a.oplog_vv());
    (void)a.import(to_a);
    (void)b.import(to_b);
    benchmark::DoNotOptimize(a.get_text("text").size());
    state.PauseTiming();
    if (a.get_text("text").to_string() != b.get_text("text").to_string()) state.SkipWithError("diverged");
    set_size(state, a);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TwoPeersConflictingEditsMerged)->Unit(benchmark::kMillisecond);

// N writes to a map over 1000 keys.
void BM_MapSets(benchmark::State& state) {
  for (auto _ : state) {
    crdt::Doc doc;
    auto map = doc.get_map("map");
    for (std::size_t i = 0; i < kN; ++i) {
      (void)map.insert("key" + std::to_string(i % 1000), static_cast<std::int64_t>(i));
    }
    doc.commit();
    state.PauseTiming();
    set_size(state, doc);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MapSets)->Unit(benchmark::kMillisecond);

// Made on another thread: a thread imports its own recent exports without
// decoding them, and the parse figures are those of bytes from elsewhere.
std::vector<std::uint8_t> random_doc_snapshot() {
  std::vector<std::uint8_t> bytes;
  std::thread([&] {
    crdt::Doc doc;
    insert_random(doc, kN, 1);
    bytes = doc.export_snapshot();
  }).join();
  return bytes;
}

// A document that has not changed since its last export.
void BM_EncodeRandomInsertDoc(benchmark::State& state) {
  crdt::Doc doc;
  insert_random(doc, kN, 1);
  for (auto _ : state) {
    auto bytes = doc.export_snapshot();
    benchmark::DoNotOptimize(bytes);
    state.counters["doc_bytes"] = static_cast<double>(bytes.size());
  }
}
BENCHMARK(BM_EncodeRandomInsertDoc)->Unit(benchmark::kMillisecond);

// A cold encode: one character typed since the last export.
void BM_EditAndEncodeRandomInsertDoc(benchmark::State& state) {
  crdt::Doc doc;
  insert_random(doc, kN, 1);
  auto text = doc.get_text("text");
  std::size_t i = 0;
  for (auto _ : state) {
    (void)text.insert(kN / 2, std::string(1, letter(i++)));
    auto bytes = doc.export_snapshot();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EditAndEncodeRandomInsertDoc)->Unit(benchmark::kMillisecond);

void BM_ParseRandomInsertDoc(benchmark::State& state) {
  auto bytes = random_doc_snapshot();
  for (auto _ : state) {
    crdt::Doc doc;
    (void)doc.import(bytes);
    benchmark::DoNotOptimize(doc.get_text("text").to_string());
  }
  state.counters["doc_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ParseRandomInsertDoc)->Unit(benchmark::kMillisecond);

// Parsed into a document ready for an edit, and one character typed.
void BM_ParseAndEditRandomInsertDoc(benchmark::State& state) {
  auto bytes = random_doc_snapshot();
  for (auto _ : state) {
    crdt::Doc doc;
    (void)doc.import(bytes);
    (void)doc.get_text("text").insert(kN / 2, "x");
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_ParseAndEditRandomInsertDoc)->Unit(benchmark::kMillisecond);

// ---- the references, beside our figures ----

struct Figure {
  double ms = 0;
  double bytes = 0;
};

// Keeps the time per iteration and the size of every run while printing as usual.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, Figure> ours;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      std::string name = run.benchmark_name();
      if (name.starts_with("BM_")) name = name.substr(3);
      Figure f;
      f.ms = run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
             benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (auto it = run.counters.find("doc_bytes"); it != run.counters.end()) f.bytes = it->second.value;
      ours[name] = f;
    }
  }
};

// lib -> task -> figure, from the Node script's JSON; empty with a reason
// when it cannot run.
std::map<std::string, std::map<std::string, Figure>> run_references(std::string& why_not) {
  std::map<std::string, std::map<std::string, Figure>> out;
  const std::string command = std::string("node ") + JOVIAD_CRDT_REFERENCE_DIR + "/bench.mjs --json 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    why_not = "could not start node";
    return out;
  }
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  int status = pclose(pipe);
  auto parsed = json::parse(text);
  if (status != 0 || !parsed || !parsed->is_array()) {
    why_not = "node or the npm packages yjs and loro-crdt are not available (node said: " +
              text.substr(0, 200) + ")";
    return out;
  }
  for (const auto& row : parsed->as_array()) {
    const auto* lib = row.find("lib");
    const auto* task = row.find("task");
    const auto* ms = row.find("ms");
    const auto* bytes = row.find("doc_bytes");
    if (!lib || !task || !ms || !lib->is_string() || !task->is_string() || !ms->is_number()) continue;
    Figure f;
    f.ms = ms->as_number().as_double();
    if (bytes && bytes->is_number()) f.bytes = bytes->as_number().as_double();
    out[lib->as_string()][task->as_string()] = f;
  }
  return out;
}

void print_comparison(const std::map<std::string, Figure>& ours) {
  std::string why_not;
  auto refs = run_references(why_not);
  std::printf("\nBeside the references (ratios are ours / theirs; below 1 is better for us):\n");
  if (refs.empty()) {
    std::printf("  reference unavailable: %s\n", why_not.c_str());
    for (const auto& [task, f] : ours) std::printf("  %-32s ours %10.4f ms  %8.0f B\n", task.c_str(), f.ms, f.bytes);
    return;
  }
  std::printf("  %-32s %10s %10s %10s %7s %7s %8s %8s %7s\n", "task", "ours ms", "yjs ms", "loro ms", "/yjs", "/loro",
              "ours B", "loro B", "B/loro");
  auto figure = [&](const std::string& lib, const std::string& task) -> const Figure* {
    auto l = refs.find(lib);
    if (l == refs.end()) return nullptr;
    auto t = l->second.find(task);
    return t == l->second.end() ? nullptr : &t->second;
  };
  for (const auto& [task, f] : ours) {
    const Figure* y = figure("yjs", task);
    const Figure* l = figure("loro", task);
    auto ratio = [](double a, const Figure* b, double Figure::*field) {
      return b && b->*field > 0 ? a / (b->*field) : 0.0;
    };
    std::printf("  %-32s %10.4f %10.4f %10.4f %7.2f %7.2f %8.0f %8.0f %7.2f\n", task.c_str(), f.ms, y ? y->ms : 0.0,
                l ? l->ms : 0.0, ratio(f.ms, y, &Figure::ms), ratio(f.ms, l, &Figure::ms), f.bytes,
                l ? l->bytes : 0.0, ratio(f.bytes, l, &Figure::bytes));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  print_comparison(collector.ours);
  return 0;
}
