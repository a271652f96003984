// The task shapes of the public CRDT benchmark suite, on the crdt engine:
// append N characters, insert N characters at random positions, two peers
// making conflicting edits and merging, many map sets, and encoding and
// parsing the resulting document. Each reports the encoded size as a counter.
// node/bench.mjs runs the same tasks on yjs and loro-crdt.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "crdt/doc.hpp"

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

std::vector<std::uint8_t> random_doc_snapshot() {
  crdt::Doc doc;
  insert_random(doc, kN, 1);
  return doc.export_snapshot();
}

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

}  // namespace

BENCHMARK_MAIN();
