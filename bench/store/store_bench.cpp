// The cost of one progress save through Store::put_data on a real store file
// as the record's history grows (10, 100, 1,000 and 5,000 earlier saves of
// that record), beside two references measured in the same run:
// - an Ed25519 sign+verify of a text as long as the save's own signed commit
//   text ("ratio" is the save's time divided by it);
// - the floor the commit format sets: one import of the save's signed CRDT
//   snapshot into a new document plus one export of that history after one
//   more write ("floor_ratio" is the save's time divided by it). It runs on a
//   thread of its own, so that nothing the saving thread remembers of its own
//   exports shortens the import.
//
// The history is built once and grows from one length to the next, so the
// benchmarks must run in order (no filter that skips a shorter one is
// needed: each builds what it lacks). STORE_BENCH_MAX caps the longest
// history (default 5000).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "crypto/ed25519.hpp"
#include "joviad/store/store.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/crdt/crdt_doc.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using joviad::store::Store;

// One player's progress as a game saves it every few seconds: a few
// counters, a position and an inventory that grows now and then.
joviad::core::SavedPlayerData progress(std::uint64_t n) {
  json::Array inventory;
  for (std::uint64_t i = 0; i < 5 + n % 7; ++i) inventory.emplace_back("item-" + std::to_string((n + i) % 40));
  json::Object data{{"level", static_cast<std::int64_t>(n / 50)},
                    {"coins", static_cast<std::int64_t>(n * 3)},
                    {"x", static_cast<double>(n % 97) * 1.5},
                    {"y", static_cast<double>(n % 31) * 0.25},
                    {"inventory", std::move(inventory)}};
  return {json::Value(std::move(data)), n};
}

struct History {
  test_support::TempDir dir;
  std::optional<Store> store;
  std::uint64_t saves = 0;
  // The last commit the store applied, taken only when asked for.
  bool capture = false;
  std::optional<quillet::Commit> last;

  History() {
    auto opened = Store::open(dir / "store");
    if (!opened) throw std::runtime_error(opened.error().text);
    store.emplace(std::move(*opened));
    store->db->set_commit_hook([this](const quillet::CommitResponse& response) {
      if (capture) last = response.commit;
    });
  }

  void save() {
    ++saves;
    if (auto saved = store->put_data("ann", "rally", progress(saves)); !saved)
      throw std::runtime_error(saved.error().text);
  }

  // The length of the signed text of the next save's commit (that save is
  // made here, untimed).
  std::size_t signed_length() {
    capture = true;
    save();
    capture = false;
    if (!last) throw std::runtime_error("no commit was applied");
    auto text = quillet::commit::serialize_deterministically_json_qd(*last, *store->db);
    if (!text) throw std::runtime_error(text.error().message);
    return text->size();
  }
};

// The mean time of one import of `snapshot` into a new document plus one
// export of that document after a one-property write, over `rounds` rounds.
Clock::duration format_floor(const quillet::Bytes& snapshot, int rounds) {
  Clock::duration total{};
  std::string failure;
  std::thread measuring([&] {
    for (int i = 0; i < rounds && failure.empty(); ++i) {
      auto start = Clock::now();
      auto doc = quillet::QuilletCrdtDoc::from_snapshot(snapshot);
      if (!doc) {
        failure = doc.error().message;
        break;
      }
      if (auto set = doc->set_property("https://example.com/floor", quillet::Value::integer(i)); !set)
        failure = set.error().message;
      doc->commit_with_message("floor");
      benchmark::DoNotOptimize(doc->export_snapshot());
      total += Clock::now() - start;
    }
  });
  measuring.join();
  if (!failure.empty()) throw std::runtime_error(failure);
  return total / rounds;
}

History& history() {
  static History shared;
  return shared;
}

void BM_SaveBesideSignVerify(benchmark::State& state) {
  const auto earlier = static_cast<std::uint64_t>(state.range(0));
  const char* cap = std::getenv("STORE_BENCH_MAX");
  if (cap && earlier > std::strtoull(cap, nullptr, 10)) {
    state.SkipWithError("beyond STORE_BENCH_MAX");
    for (auto _ : state) {
    }
    return;
  }
  History& h = history();
  while (h.saves < earlier) h.save();
  const std::size_t length = h.signed_length();
  if (!h.last->crdt_update) throw std::runtime_error("the save's commit carries no CRDT update");
  const quillet::Bytes snapshot = *h.last->crdt_update;

  crypto::Ed25519Seed seed = crypto::ed25519_generate_seed();
  crypto::Ed25519PublicKey public_key = crypto::ed25519_public_key(seed);
  std::string message(length, 'm');
  Clock::duration saves{}, signatures{};
  std::int64_t n = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    h.save();
    auto middle = Clock::now();
    message[0] = static_cast<char>('a' + n % 26);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    auto signature = crypto::ed25519_sign(seed, bytes);
    if (!crypto::ed25519_verify(public_key, bytes, signature)) throw std::runtime_error("verify failed");
    signatures += Clock::now() - middle;
    saves += middle - start;
    ++n;
  }
  auto ms = [&](Clock::duration total) { return std::chrono::duration<double, std::milli>(total).count() / n; };
  const double floor_ms = std::chrono::duration<double, std::milli>(format_floor(snapshot, 10)).count();
  state.counters["save_ms"] = ms(saves);
  state.counters["sign_verify_ms"] = ms(signatures);
  state.counters["ratio"] = ms(saves) / std::max(ms(signatures), 1e-9);
  state.counters["floor_ms"] = floor_ms;
  state.counters["floor_ratio"] = ms(saves) / std::max(floor_ms, 1e-9);
  state.counters["signed_bytes"] = static_cast<double>(length);
  state.counters["snapshot_bytes"] = static_cast<double>(snapshot.size());
}
BENCHMARK(BM_SaveBesideSignVerify)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
