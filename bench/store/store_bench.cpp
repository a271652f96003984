// The cost of one progress save through Store::put_data on a real store file
// as the record's history grows (10, 100, 1,000 and 5,000 earlier saves of
// that record), beside two references measured in the same run:
// - an Ed25519 sign+verify of a text as long as the save's own signed commit
//   text ("ratio" is the save's time divided by it);
// - the floor the commit format sets for a save that starts from the stored
//   bytes: one import of the save's signed CRDT snapshot into a new document
//   plus one export of that history after one more write, on a thread of its
//   own, so that nothing the saving thread kept shortens it. It is set beside
//   the first save of the record after the store is opened again, which
//   starts from the stored bytes as well ("cold_floor_ratio").
//
// BM_OneRecordGrowth: one record of its own at 1,000 and then 10,000
// earlier saves, in one run: the mean save beside the same sign+verify at
// each ("ratio_1k", "ratio_10k"), the one ratio the record's growth comes to
// ("growth_10k_1k": the save after 10,000 divided by the save after 1,000),
// the save's CRDT snapshot and the store's files on disk at each.
//
// BM_Household: twelve players' records of one game saved in turn, as the
// one player-store thread writes them in queue order, at 1,000 and 5,000
// earlier saves of each, beside the same sign+verify ("ratio"); then the
// first save of each record after the store is opened again and loaded
// ("first_ratio"), and the resident memory of a process that opens and loads
// that store ("open_load_mib", beside "idle_mib", the same process before
// it opens the store). That process then reads every record: what the
// store's document cache counts for what it keeps ("cache_counted_mib", the
// CRDT library's kept exports included) beside the heap those documents
// really take ("cache_heap_mib").
//
// BM_Night: a fresh process saves twelve players' progress in turn, 763
// saves each (a long evening of twelve players saving through a game): its
// resident memory before ("idle_mib"), after the saves ("night_mib") and
// once the store let go of what it kept and STORE_BENCH_QUIET seconds
// (default 60) passed ("quiet_mib"), and the anonymous part of each
// ("*_anon_mib": the rest is pages of files, mostly code the saves ran). Beside
// it, a process that made three saves of each player and let go
// ("warm_mib", "warm_anon_mib"): what running the saves' code at all leaves
// resident; the night leaves "quiet_over_warm_mib" more.
//
// The histories are built once and grow from one length to the next, so the
// benchmarks must run in order (no filter that skips a shorter one is
// needed: each builds what it lacks). STORE_BENCH_MAX caps the longest
// history (default: none; BM_OneRecordGrowth alone goes beyond 5,000).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "crypto/ed25519.hpp"
#include "joviad/store/store.hpp"
#include "platform/free_memory.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/crdt/crdt_doc.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using joviad::store::Store;

// One player's progress as a game saves it every few seconds: a few
// counters, a position and an inventory that grows now and then.
joviad::protocol::SavedPlayerData progress(std::uint64_t n) {
  json::Array inventory;
  for (std::uint64_t i = 0; i < 5 + n % 7; ++i) inventory.emplace_back("item-" + std::to_string((n + i) % 40));
  json::Object data{{"level", static_cast<std::int64_t>(n / 50)},
                    {"coins", static_cast<std::int64_t>(n * 3)},
                    {"x", static_cast<double>(n % 97) * 1.5},
                    {"y", static_cast<double>(n % 31) * 0.25},
                    {"inventory", std::move(inventory)}};
  return {json::Value(std::move(data)), n};
}

Store open_store(const std::filesystem::path& dir) {
  auto opened = Store::open(dir);
  if (!opened) throw std::runtime_error(opened.error().text);
  return std::move(*opened);
}

void save(Store& store, const std::string& owner, std::uint64_t n) {
  if (auto saved = store.put_data(owner, "rally", progress(n)); !saved) throw std::runtime_error(saved.error().text);
}

// This process's resident memory in MiB: all of it, or with "RssAnon:" its
// anonymous pages alone (its heap, stacks and written data; the rest are
// pages of files, the program's and libraries' code among them).
double rss_mib(std::string_view field = "VmRSS:") {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
  return 0;
}

struct History {
  test_support::TempDir dir;
  std::optional<Store> store;
  std::uint64_t saves = 0;
  // The last commit the store applied, taken only when asked for.
  bool capture = false;
  std::optional<quillet::Commit> last;

  History() { open(); }

  void open() {
    store.reset();
    store.emplace(open_store(dir / "store"));
    store->db->set_commit_hook([this](const quillet::CommitResponse& response) {
      if (capture) last = response.commit;
    });
  }

  void save() { ::save(*store, "ann", ++saves); }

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

// Whether `earlier` saves are more than STORE_BENCH_MAX; the benchmark is
// then skipped.
bool beyond_cap(benchmark::State& state, std::uint64_t earlier) {
  const char* cap = std::getenv("STORE_BENCH_MAX");
  if (!cap || earlier <= std::strtoull(cap, nullptr, 10)) return false;
  state.SkipWithError("beyond STORE_BENCH_MAX");
  for (auto _ : state) {
  }
  return true;
}

// The mean time of one Ed25519 sign+verify of a text of `length` bytes.
double sign_verify_ms(std::size_t length, int rounds) {
  crypto::Ed25519Seed seed = crypto::ed25519_generate_seed();
  crypto::Ed25519PublicKey public_key = crypto::ed25519_public_key(seed);
  std::string message(length, 'm');
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    message[0] = static_cast<char>('a' + i % 26);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    auto signature = crypto::ed25519_sign(seed, bytes);
    if (!crypto::ed25519_verify(public_key, bytes, signature)) throw std::runtime_error("verify failed");
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
}

// The bytes of every file under `dir`.
std::uintmax_t bytes_under(const std::filesystem::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

// What BM_OneRecordGrowth measures at one length of the history.
struct Growth {
  double save_ms = 0;
  double sign_verify_ms = 0;
  std::size_t snapshot_bytes = 0;
  std::uintmax_t store_bytes = 0;
};

// The mean of `rounds` saves of `h`'s record, and of a sign+verify of a text
// as long as the save's signed commit text.
Growth measure_growth(History& h, int rounds) {
  h.store->flush_writes = true;
  const std::size_t length = h.signed_length();
  if (!h.last->crdt_update) throw std::runtime_error("the save's commit carries no CRDT update");
  Growth out;
  out.snapshot_bytes = h.last->crdt_update->size();
  Clock::duration saves{};
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    h.save();
    saves += Clock::now() - start;
  }
  out.save_ms = std::chrono::duration<double, std::milli>(saves).count() / rounds;
  out.sign_verify_ms = sign_verify_ms(length, 200);
  out.store_bytes = bytes_under(h.dir.path());
  return out;
}

void BM_SaveBesideSignVerify(benchmark::State& state) {
  const auto earlier = static_cast<std::uint64_t>(state.range(0));
  if (beyond_cap(state, earlier)) return;
  History& h = history();
  h.store->flush_writes = false;
  while (h.saves < earlier) h.save();
  h.store->flush_writes = true;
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
  // The first save after the store is opened again starts from the stored
  // bytes, as the floor does, and with nothing this thread kept of the
  // record's exports (the floor runs on a thread of its own): the kept
  // exports would spare it the import and most of the export.
  h.open();
  crdt::Doc::forget_kept();
  auto cold_start = Clock::now();
  h.save();
  const double cold_ms = std::chrono::duration<double, std::milli>(Clock::now() - cold_start).count();
  const double floor_ms = std::chrono::duration<double, std::milli>(format_floor(snapshot, 10)).count();
  state.counters["save_ms"] = ms(saves);
  state.counters["sign_verify_ms"] = ms(signatures);
  state.counters["ratio"] = ms(saves) / std::max(ms(signatures), 1e-9);
  state.counters["cold_save_ms"] = cold_ms;
  state.counters["floor_ms"] = floor_ms;
  state.counters["cold_floor_ratio"] = cold_ms / std::max(floor_ms, 1e-9);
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

void BM_OneRecordGrowth(benchmark::State& state) {
  constexpr std::uint64_t kShort = 1000;
  constexpr std::uint64_t kLong = 10000;
  constexpr int kRounds = 20;
  if (beyond_cap(state, kLong)) return;
  Growth at_short, at_long;
  for (auto _ : state) {
    History h;
    const auto grow_to = [&](std::uint64_t earlier) {
      h.store->flush_writes = false;
      while (h.saves < earlier) h.save();
      if (auto flushed = h.store->db->flush(); !flushed) throw std::runtime_error(flushed.error().message);
    };
    grow_to(kShort);
    at_short = measure_growth(h, kRounds);
    grow_to(kLong);
    at_long = measure_growth(h, kRounds);
  }
  state.counters["save_1k_ms"] = at_short.save_ms;
  state.counters["save_10k_ms"] = at_long.save_ms;
  state.counters["sign_verify_1k_ms"] = at_short.sign_verify_ms;
  state.counters["sign_verify_10k_ms"] = at_long.sign_verify_ms;
  state.counters["ratio_1k"] = at_short.save_ms / std::max(at_short.sign_verify_ms, 1e-9);
  state.counters["ratio_10k"] = at_long.save_ms / std::max(at_long.sign_verify_ms, 1e-9);
  state.counters["growth_10k_1k"] = at_long.save_ms / std::max(at_short.save_ms, 1e-9);
  state.counters["snapshot_1k_bytes"] = static_cast<double>(at_short.snapshot_bytes);
  state.counters["snapshot_10k_bytes"] = static_cast<double>(at_long.snapshot_bytes);
  state.counters["store_1k_bytes"] = static_cast<double>(at_short.store_bytes);
  state.counters["store_10k_bytes"] = static_cast<double>(at_long.store_bytes);
}
BENCHMARK(BM_OneRecordGrowth)->Iterations(1)->Unit(benchmark::kSecond);

constexpr int kPlayers = 12;

std::string player(int i) { return "player-" + std::to_string(i); }

// Twelve records of one game, each grown to as many saves as asked.
struct Household {
  test_support::TempDir dir;
  std::optional<Store> store;
  std::uint64_t saves = 0;  // of each record

  Household() { store.emplace(open_store(dir / "store")); }

  void grow_to(std::uint64_t earlier) {
    // One record after the other: what a player's own evening builds. The
    // commits are made durable once at the end, not after every one.
    store->flush_writes = false;
    for (int i = 0; i < kPlayers; ++i)
      for (std::uint64_t n = saves + 1; n <= earlier; ++n) save(*store, player(i), n);
    store->flush_writes = true;
    if (auto flushed = store->db->flush(); !flushed) throw std::runtime_error(flushed.error().message);
    saves = earlier;
  }
  // One round: every player saves once, in turn.
  void round() {
    ++saves;
    for (int i = 0; i < kPlayers; ++i) save(*store, player(i), saves);
  }
};

Household& household() {
  static Household shared;
  return shared;
}

// Runs this program again with `args` and gives what it printed.
std::string run_self(const std::string& args) {
  const std::string command = std::filesystem::read_symlink("/proc/self/exe").string() + " " + args;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (::pclose(pipe) != 0) throw std::runtime_error(command + " failed: " + out);
  return out;
}

void BM_Household(benchmark::State& state) {
  const auto earlier = static_cast<std::uint64_t>(state.range(0));
  if (beyond_cap(state, earlier)) return;
  Household& h = household();
  h.grow_to(earlier);
  // Twelve in turn once untimed: each record's last save was its own run.
  h.round();
  Clock::duration turns{};
  std::int64_t rounds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    h.round();
    turns += Clock::now() - start;
    ++rounds;
  }
  const double save_ms = std::chrono::duration<double, std::milli>(turns).count() / static_cast<double>(rounds * kPlayers);

  // The first save of each record after the store is opened and loaded again.
  h.store.reset();
  h.store.emplace(open_store(h.dir / "store"));
  benchmark::DoNotOptimize(h.store->load());
  ++h.saves;
  Clock::duration firsts{};
  for (int i = 0; i < kPlayers; ++i) {
    auto start = Clock::now();
    save(*h.store, player(i), h.saves);
    firsts += Clock::now() - start;
  }
  const double first_ms = std::chrono::duration<double, std::milli>(firsts).count() / kPlayers;

  // The length of a save's signed commit text, as the single record's case measures it.
  std::optional<quillet::Commit> last;
  h.store->db->set_commit_hook([&](const quillet::CommitResponse& response) { last = response.commit; });
  h.round();
  h.store->db->set_commit_hook({});
  if (!last) throw std::runtime_error("no commit was applied");
  auto text = quillet::commit::serialize_deterministically_json_qd(*last, *h.store->db);
  if (!text) throw std::runtime_error(text.error().message);
  const double reference_ms = sign_verify_ms(text->size(), 200);

  // Memory of a process that opens and loads this store.
  h.store.reset();
  double idle = 0, loaded = 0, counted = 0, held = 0;
  if (std::sscanf(run_self("--open-and-load " + (h.dir / "store").string()).c_str(), "%lf %lf %lf %lf", &idle,
                  &loaded, &counted, &held) != 4)
    throw std::runtime_error("no memory figures");
  h.store.emplace(open_store(h.dir / "store"));

  state.counters["save_ms"] = save_ms;
  state.counters["sign_verify_ms"] = reference_ms;
  state.counters["ratio"] = save_ms / std::max(reference_ms, 1e-9);
  state.counters["first_ms"] = first_ms;
  state.counters["first_ratio"] = first_ms / std::max(reference_ms, 1e-9);
  state.counters["idle_mib"] = idle;
  state.counters["open_load_mib"] = loaded;
  state.counters["cache_counted_mib"] = counted;
  state.counters["cache_heap_mib"] = held;
}
// Three times the rounds in which a record's history elides its older
// changes once more (every eighth save): the rounds between cost less, so a
// count of rounds that takes that step in by chance or not gives either.
BENCHMARK(BM_Household)->Arg(1000)->Arg(5000)->Iterations(24)->Unit(benchmark::kMillisecond);

void BM_Night(benchmark::State& state) {
  double idle = 0, night = 0, quiet = 0, idle_anon = 0, night_anon = 0, quiet_anon = 0, warm = 0, warm_anon = 0;
  for (auto _ : state) {
    test_support::TempDir dir;
    if (std::sscanf(run_self("--night " + (dir / "store").string()).c_str(), "%lf %lf %lf %lf %lf %lf", &idle, &night,
                    &quiet, &idle_anon, &night_anon, &quiet_anon) != 6)
      throw std::runtime_error("no memory figures");
    test_support::TempDir other;
    if (std::sscanf(run_self("--warm " + (other / "store").string()).c_str(), "%lf %lf", &warm, &warm_anon) != 2)
      throw std::runtime_error("no memory figures");
  }
  state.counters["idle_mib"] = idle;
  state.counters["night_mib"] = night;
  state.counters["quiet_mib"] = quiet;
  state.counters["idle_anon_mib"] = idle_anon;
  state.counters["night_anon_mib"] = night_anon;
  state.counters["quiet_anon_mib"] = quiet_anon;
  state.counters["warm_mib"] = warm;
  state.counters["warm_anon_mib"] = warm_anon;
  state.counters["quiet_over_warm_mib"] = quiet - warm;
}
BENCHMARK(BM_Night)->Iterations(1)->Unit(benchmark::kSecond);

// --open-and-load DIR: prints the resident MiB before and after the store
// in DIR is opened and loaded; then what the store's document cache counts
// for what it keeps once every record was read, and the heap those
// documents really take (MiB).
int open_and_load(const std::filesystem::path& dir) {
  const double idle = rss_mib();
  Store store = open_store(dir);
  benchmark::DoNotOptimize(store.load());
  // Loading asks for what it freed to go back to the system, off its thread.
  for (int i = 0; i < 100 && platform::free_memory_trims() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double loaded = rss_mib();
  const auto heap = [] { return static_cast<double>(mallinfo2().uordblks) / (1 << 20); };
  const double before = heap();
  for (const auto& [key, subject] : store.records)
    benchmark::DoNotOptimize(store.db->get_resource(quillet::Subject::from_raw(subject)));
  const double counted = static_cast<double>(store.db->document_cache().bytes() + crdt::Doc::kept_bytes()) / (1 << 20);
  std::printf("%.1f %.1f %.1f %.1f\n", idle, loaded, counted, heap() - before);
  return 0;
}

// --night DIR: twelve players' saves in turn into a new store in DIR; prints
// the resident MiB before, after the saves, and once the store let go of
// what it kept and STORE_BENCH_QUIET seconds passed; then the anonymous
// MiB of each.
int night(const std::filesystem::path& dir) {
  constexpr std::uint64_t kSavesEach = 763;
  const double idle = rss_mib(), idle_anon = rss_mib("RssAnon:");
  Store store = open_store(dir);
  for (std::uint64_t n = 1; n <= kSavesEach; ++n)
    for (int i = 0; i < kPlayers; ++i) save(store, player(i), n);
  const double night = rss_mib(), night_anon = rss_mib("RssAnon:");
  store.let_go();
  const char* quiet = std::getenv("STORE_BENCH_QUIET");
  std::this_thread::sleep_for(std::chrono::seconds(quiet ? std::atoi(quiet) : 60));
  std::printf("%.1f %.1f %.1f %.1f %.1f %.1f\n", idle, night, rss_mib(), idle_anon, night_anon, rss_mib("RssAnon:"));
  return 0;
}

// --warm DIR: the reference for --night: the same saves' code run a few
// times, three saves of each player in turn into a new store in DIR, which
// then lets go as after the night; prints the resident MiB once the heap was
// trimmed, and the anonymous MiB. Most of the night's code and libraries are
// paged in (not what only long histories run), but none of its history.
int warm(const std::filesystem::path& dir) {
  Store store = open_store(dir);
  for (std::uint64_t n = 1; n <= 3; ++n)
    for (int i = 0; i < kPlayers; ++i) save(store, player(i), n);
  const unsigned long trims = platform::free_memory_trims();
  store.let_go();
  for (int i = 0; i < 500 && platform::free_memory_trims() == trims; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::printf("%.1f %.1f\n", rss_mib(), rss_mib("RssAnon:"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--open-and-load") return open_and_load(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "--night") return night(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "--warm") return warm(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
