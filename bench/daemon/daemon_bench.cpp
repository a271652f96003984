// The real host (runtime, host socket, sessions, shared state) with one game
// and 16 overlays connected over lines: an overlay sends a party command
// ("open_overlay" and "close_overlay" in turns) and the clock stops when
// every overlay has the resulting party_state. The same traffic against a
// fan-out echo server built on the same network layer (each line it gets
// goes to all 16 overlays, with a payload as long as the host's
// party_state) shows what the host adds to the transport.
//
// PartyRoundTrip: one command at a time. PartyThroughput: 200 commands
// back to back, then one that renames a player; the clock stops when every
// overlay has the party_state with the new name. An overlay that falls
// behind gets only the newest of its unsent party_states, so messages per
// second count the commands and the party_states the overlays received.
// Each iteration runs the host side, then the echo side; the counters are
// host_us / echo_us per round (or host/echo messages per second), and
// ratio: the host's time over the echo server's.
//
// PartyGrowth: a rename at a time as the evening grows in players, library
// games, playlist entries and, with the local web server on, the profiles
// it knows; its counters are described beside it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "joviad/daemon/runtime/host_run.hpp"
#include "joviad/local_web/server/server.hpp"
#include "net/client.hpp"
#include "net/connection.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace joviad::daemon;
using Clock = std::chrono::steady_clock;

constexpr int kOverlays = 16;
constexpr int kBurst = 200;
constexpr std::size_t kHeadBytes = 16 * 1024;

// Never starts anything: the benchmark's game connects by itself.
class NoLauncher final : public ProcessLauncher {
 public:
  std::expected<std::unique_ptr<ChildProcess>, Error> spawn(const SpawnSpec&) override {
    return std::unexpected(Error::other("not in this benchmark"));
  }
  void reap(std::unique_ptr<ChildProcess>, std::function<void(const ExitStatus&)>) override {}
};

// Clients on a thread of their own, counting what their overlays receive.
class Fleet {
 public:
  // `counts` says which received texts count.
  Fleet(const std::string& addr, bool (*counts)(std::string_view)) : counts_(counts) {
    thread_ = std::thread([this] { io_.run(); });
    for (int i = 0; i <= kOverlays; ++i) {
      auto client = run(net::Client::connect(addr, net::Framing::lines));
      if (!client) throw std::runtime_error(client.error().message);
      clients_.push_back(std::move(*client));
    }
  }
  ~Fleet() {
    asio::post(io_, [this] {
      for (auto& client : clients_) client->close();
    });
    work_.reset();
    thread_.join();
  }

  net::Client& game() { return *clients_[0]; }
  net::Client& overlay(int i) { return *clients_[1 + i]; }

  // Starts counting what the overlays receive.
  void start_reading() {
    for (int i = 0; i < kOverlays; ++i) asio::co_spawn(io_, read_all(overlay(i)), asio::detached);
  }

  // Sends the texts from overlay 0, one after another.
  void send(std::vector<std::string> texts) {
    asio::co_spawn(io_, write_all(overlay(0), std::move(texts)), asio::detached);
  }

  // Waits until the overlays together counted `target` texts.
  void await_count(std::uint64_t target) {
    for (auto seen = counted_.load(); seen < target; seen = counted_.load()) counted_.wait(seen);
  }
  // From now on a counted text whose start holds `marker` is marked.
  void mark(std::string marker) {
    std::lock_guard lock(marker_mutex_);
    marker_ = std::move(marker);
    marked_ = 0;
    marking_ = true;
  }
  // Waits until every overlay got a marked text.
  void await_marked() {
    for (auto seen = marked_.load(); seen < kOverlays; seen = marked_.load()) marked_.wait(seen);
  }
  // The start of the last counted text, kept only while `keep_head` is on.
  void keep_head(bool on) { keep_head_ = on; }
  std::string head() const {
    std::lock_guard lock(marker_mutex_);
    return head_;
  }
  std::uint64_t counted() const { return counted_.load(); }
  std::size_t last_size() const { return last_size_.load(); }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

 private:
  asio::awaitable<void> read_all(net::Client& client) {
    while (true) {
      auto message = co_await client.read();
      if (!message || !*message) co_return;
      if (!counts_(**message)) continue;
      last_size_ = (*message)->size();
      // The marker shows early in the text (before the playlist and the
      // library): searching all of it would slow the clients more than the
      // host.
      std::string_view start = std::string_view(**message).substr(0, kHeadBytes);
      if (keep_head_ || marking_) {
        std::lock_guard lock(marker_mutex_);
        if (keep_head_) head_ = start;
        if (!marker_.empty() && start.find(marker_) != std::string_view::npos) {
          marked_.fetch_add(1);
          marked_.notify_all();
        }
      }
      counted_.fetch_add(1);
      counted_.notify_all();
    }
  }
  static asio::awaitable<void> write_all(net::Client& client, std::vector<std::string> texts) {
    for (auto& text : texts) {
      if (!co_await client.write(std::move(text))) co_return;
    }
  }

  bool (*counts_)(std::string_view);
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::vector<std::unique_ptr<net::Client>> clients_;
  std::atomic<std::uint64_t> counted_ = 0;
  std::atomic<std::size_t> last_size_ = 0;
  mutable std::mutex marker_mutex_;
  std::string marker_;
  std::string head_;
  std::atomic<bool> keep_head_ = false;
  std::atomic<bool> marking_ = false;
  std::atomic<int> marked_ = 0;
};

bool party_state(std::string_view text) { return text.starts_with(R"({"type":"party_state")"); }
bool anything(std::string_view) { return true; }

// How far the evening has grown: the players who joined, the library games
// besides "quiz" (each with a 9 KB icon, as a game's artwork is sent), the
// playlist's entries, and with the web server on, the profiles it knows (at
// most kRemembered of them remembered in players.json, the rest posted).
struct Evening {
  int players = 4;
  int games = 0;
  int playlist = 0;
  bool web = false;
  int profiles = 0;
};

std::vector<joviad::protocol::GameMeta> library_of(int games) {
  joviad::protocol::GameMeta quiz;
  quiz.id = "quiz";
  quiz.title = "Quiz";
  quiz.min_players = 1;
  quiz.max_players = 8;
  std::vector<joviad::protocol::GameMeta> library{quiz};
  for (int i = 0; i < games; ++i) {
    joviad::protocol::GameMeta game;
    game.id = fmt::format("game{:03}", i);
    game.title = fmt::format("Game {}", i);
    game.icon = "data:image/png;base64," + std::string(9 * 1024, static_cast<char>('A' + i % 26));
    library.push_back(std::move(game));
  }
  return library;
}

// The local web server (its companion hub, phone watcher and routes) on a
// thread of its own, knowing `profiles` profiles, the first of them bound
// to Ada.
class WebSide {
 public:
  WebSide(const std::string& daemon_addr, const Evening& evening, const std::string& ada)
      : folder_(fs::temp_directory_path() / fmt::format("daemon_bench_web_{}_{}", ::getpid(), ++made_)),
        state_(joviad::local_web::ServerState::fresh(daemon_addr, "")) {
    fs::create_directories(folder_);
    hub_ = state_.with([&](joviad::local_web::ServerState& s) {
      for (int i = 0; i < evening.profiles; ++i) {
        joviad::local_web::Profile profile;
        profile.id = fmt::format("profile-{:04}", i);
        profile.username = fmt::format("Guest {}", i);
        if (static_cast<std::size_t>(i) < joviad::local_web::memory::kRemembered) s.memory.profiles[profile.id] = profile;
        if (i == 0) s.bindings[profile.id] = *joviad::protocol::PlayerId::parse(ada);
        s.profiles[profile.id] = std::move(profile);
      }
      return s.hub;
    });
    joviad::local_web::WebOptions options;
    options.listen = "127.0.0.1:0";
    options.players_file = folder_ / "players.json";
    joviad::local_web::start(io_, state_, std::move(options));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~WebSide() {
    io_.stop();
    thread_.join();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Waits until the hub holds a party whose first player is called `name`.
  void await_first_player(const std::string& name) const {
    while (true) {
      auto party = hub_.party();
      if (party && !party->players.empty() && party->players.front().name == name) return;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

 private:
  static inline std::atomic<int> made_ = 0;
  // First, so it goes last: the server's tasks and the queues and timers
  // they hold end with it, after the handles below are dropped.
  asio::io_context io_;
  fs::path folder_;
  joviad::local_web::SharedState state_;
  joviad::local_web::companion::Hub hub_;
  std::thread thread_;
};

// The host with "quiz" and the evening's library, 16 overlays, the
// evening's players ("Ada" first) and playlist, and the web server when on.
class HostSide {
 public:
  explicit HostSide(const Evening& evening = {}) {
    auto listener = net::Listener::bind(runtime_.io(), "127.0.0.1:0");
    if (!listener) throw std::runtime_error(listener.error().message);
    HostInputs inputs;
    inputs.library = library_of(evening.games);
    inputs.seams.launcher = std::make_shared<NoLauncher>();
    auto host = HostRun::start(runtime_, std::move(*listener), std::move(inputs));
    if (!host) throw std::runtime_error(host.error().message);
    host_ = std::move(*host);
    fleet_.emplace(host_->addr(), party_state);
    hello(fleet_->game(), R"({"type":"hello","role":"game","game":"quiz"})");
    for (int i = 0; i < kOverlays; ++i) hello(fleet_->overlay(i), R"({"type":"hello","role":"overlay"})");
    fleet_->keep_head(true);
    fleet_->start_reading();
    fleet_->send({R"({"type":"join_party","name":"Ada"})"});
    fleet_->await_count(kOverlays);
    // Ada is the first player: {"id":"<36 characters>","name":"Ada"...
    auto head = fleet_->head();
    auto at = head.find(R"(","name":"Ada")");
    if (at == std::string::npos || at < 36) throw std::runtime_error("no Ada in " + head);
    ada_ = head.substr(at - 36, 36);
    fleet_->keep_head(false);
    std::vector<std::string> texts;
    for (int i = 1; i < evening.players; ++i) texts.push_back(fmt::format(R"({{"type":"join_party","name":"P{}"}})", i));
    if (evening.playlist > 0) {
      std::string entries;
      for (int i = 0; i < evening.playlist; ++i) {
        auto game = evening.games > 0 ? fmt::format("game{:03}", i % evening.games) : std::string("quiz");
        entries += fmt::format(R"({}{{"game":"{}","title":"{}"}})", i ? "," : "", game, game);
      }
      texts.push_back(R"({"type":"set_playlist","entries":[)" + entries + "]}");
    }
    fleet_->send(std::move(texts));
    rename();  // after every change above
    if (evening.web) {
      web_.emplace(host_->addr(), evening, ada_);
      rename();
      // The phone watcher reports Ada's phone on its first tick after the
      // hub has a party; the rounds measured come after that change.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      rename();
    }
  }
  ~HostSide() {
    web_.reset();
    fleet_.reset();
    host_->stop();
    (void)host_->wait();
  }

  // Renames Ada and waits until every overlay (and the web server's hub,
  // when on) has her new name.
  void rename() {
    auto name = fmt::format("Ada {}", ++renames_);
    fleet_->mark(fmt::format(R"("name":"{}")", name));
    fleet_->send({fmt::format(R"({{"type":"rename_player","player_id":"{}","name":"{}"}})", ada_, name)});
    fleet_->await_marked();
    if (web_) web_->await_first_player(name);
  }

  // Sends `rounds` commands and waits for every overlay's party_state.
  void commands(int rounds) {
    std::vector<std::string> texts;
    for (int i = 0; i < rounds; ++i) {
      open_ = !open_;
      texts.push_back(open_ ? R"({"type":"open_overlay"})" : R"({"type":"close_overlay"})");
    }
    auto target = fleet_->counted() + static_cast<std::uint64_t>(rounds) * kOverlays;
    fleet_->send(std::move(texts));
    fleet_->await_count(target);
  }
  std::size_t party_state_size() const { return fleet_->last_size(); }

  // Sends `rounds` commands, then renames Ada, and waits until every overlay
  // has her new name. Returns how many party_states the overlays received.
  std::uint64_t burst(int rounds) {
    std::vector<std::string> texts;
    for (int i = 0; i < rounds; ++i) {
      open_ = !open_;
      texts.push_back(open_ ? R"({"type":"open_overlay"})" : R"({"type":"close_overlay"})");
    }
    auto name = fmt::format("Ada {}", ++renames_);
    texts.push_back(fmt::format(R"({{"type":"rename_player","player_id":"{}","name":"{}"}})", ada_, name));
    fleet_->mark(fmt::format(R"("name":"{}")", name));
    auto before = fleet_->counted();
    fleet_->send(std::move(texts));
    fleet_->await_marked();
    return fleet_->counted() - before;
  }

 private:
  void hello(net::Client& client, std::string text) {
    fleet_->run([](net::Client& c, std::string t) -> asio::awaitable<void> {
      (void)co_await c.write(std::move(t));
      (void)co_await c.read();  // the welcome
    }(client, std::move(text)));
  }

  Runtime runtime_;
  std::unique_ptr<HostRun> host_;
  std::optional<Fleet> fleet_;
  std::optional<WebSide> web_;
  bool open_ = false;
  std::string ada_;
  int renames_ = 0;
};

// Each connection says first whether it is an overlay; every later line
// from any connection goes to every overlay.
class EchoSide {
 public:
  explicit EchoSide(std::size_t payload) : payload_(make_payload(payload)) {
    auto listener = net::Listener::bind(runtime_.io(), "127.0.0.1:0");
    if (!listener) throw std::runtime_error(listener.error().message);
    addr_ = *listener->local_address();
    listener_.emplace(std::move(*listener));
    asio::co_spawn(runtime_.io(), accept_loop(), asio::detached);
    fleet_.emplace(addr_, anything);
    fleet_->run(write_line(fleet_->game(), "game"));
    for (int i = 0; i < kOverlays; ++i) fleet_->run(write_line(fleet_->overlay(i), "overlay"));
    while (registered() < kOverlays) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fleet_->start_reading();
  }
  ~EchoSide() { fleet_.reset(); }

  void commands(int rounds) {
    auto target = fleet_->counted() + static_cast<std::uint64_t>(rounds) * kOverlays;
    fleet_->send(std::vector<std::string>(static_cast<std::size_t>(rounds), payload_));
    fleet_->await_count(target);
  }

 private:
  static std::string make_payload(std::size_t size) {
    std::string text = R"({"type":"echo","pad":")";
    text.append(size > text.size() + 2 ? size - text.size() - 2 : 0, 'x');
    return text + "\"}";
  }
  static asio::awaitable<void> write_line(net::Client& client, std::string text) {
    (void)co_await client.write(std::move(text));
  }
  std::size_t registered() {
    std::lock_guard lock(mutex_);
    return queues_.size();
  }
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto stream = co_await listener_->accept();
      if (!stream) co_return;
      auto executor = stream->executor();
      asio::co_spawn(executor, serve(std::move(*stream)), asio::detached);
    }
  }
  asio::awaitable<void> serve(net::Stream stream) {
    auto connection = co_await net::open_connection(std::move(stream), options_);
    if (!connection) co_return;
    auto role = co_await connection->inbound().next_message();
    if (role && *role && **role == "overlay") {
      std::lock_guard lock(mutex_);
      queues_.push_back(connection->outgoing());
    }
    while (true) {
      auto message = co_await connection->inbound().next_message();
      if (!message || !*message) break;
      // One text for all, as the host's broadcast does. The echo holds it
      // until the next one, then frees it itself, so that freeing it costs
      // no more than a plain free: what the queues do when they let go of
      // the host's texts shows in the ratio instead of in both sides.
      auto text = std::make_shared<const std::string>(std::move(**message));
      std::lock_guard lock(mutex_);
      for (const auto& queue : queues_) queue->push(text);
      last_ = std::move(text);
    }
    co_await connection->finish();
  }

  std::string payload_;
  Runtime runtime_;
  net::ServerOptions options_;
  std::optional<net::Listener> listener_;
  std::string addr_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<net::OutgoingQueue>> queues_;
  std::shared_ptr<const std::string> last_;  // the latest text sent, under mutex_
  std::optional<Fleet> fleet_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Turns {
  double host_s = 0;
  double echo_s = 0;
  std::size_t party_state_bytes = 0;
  std::uint64_t host_received = 0;  // party_states, in bursts
};

// Every iteration: `rounds` commands on the host, then as many on the echo
// server; a burst adds the rename on the host and one more line on the echo.
Turns run_turns(benchmark::State& state, int rounds, bool burst) {
  HostSide host;
  EchoSide echo(host.party_state_size());
  Turns turns;
  for (auto _ : state) {
    auto start = Clock::now();
    if (burst) turns.host_received += host.burst(rounds);
    else host.commands(rounds);
    auto middle = Clock::now();
    echo.commands(burst ? rounds + 1 : rounds);
    auto end = Clock::now();
    turns.host_s += seconds(middle - start);
    turns.echo_s += seconds(end - middle);
  }
  turns.party_state_bytes = host.party_state_size();
  return turns;
}

void BM_PartyRoundTrip(benchmark::State& state) {
  auto turns = run_turns(state, 1, false);
  auto n = static_cast<double>(state.iterations());
  state.counters["host_us"] = turns.host_s / n * 1e6;
  state.counters["echo_us"] = turns.echo_s / n * 1e6;
  state.counters["ratio"] = turns.host_s / turns.echo_s;
  state.counters["party_state_bytes"] = static_cast<double>(turns.party_state_bytes);
}
BENCHMARK(BM_PartyRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PartyThroughput(benchmark::State& state) {
  auto turns = run_turns(state, kBurst, true);
  auto n = static_cast<double>(state.iterations());
  double commands = n * (kBurst + 1);
  state.counters["host_msgs_per_s"] = (commands + static_cast<double>(turns.host_received)) / turns.host_s;
  state.counters["echo_msgs_per_s"] = commands * (1 + kOverlays) / turns.echo_s;
  state.counters["host_party_states"] = static_cast<double>(turns.host_received) / n;
  state.counters["ratio"] = turns.host_s / turns.echo_s;
}
BENCHMARK(BM_PartyThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// One rename at a time on an evening grown as the arguments say (players,
// library games, playlist entries, web server on, profiles it knows),
// beside the same round trip on the smallest evening (Ada alone, the web
// server as on the grown one) and beside the echo server sending as many
// bytes as the grown party_state, all in one run. Counters: grown_us,
// smallest_us, echo_us per round, ratio_smallest and ratio_echo (the grown
// round trip over each), and the party_states' sizes with their ratio. The
// goal: the grown round trip grows with the bytes sent, so ratio_echo stays
// flat however the evening grows.
void BM_PartyGrowth(benchmark::State& state) {
  const Evening grown{.players = static_cast<int>(state.range(0)),
                      .games = static_cast<int>(state.range(1)),
                      .playlist = static_cast<int>(state.range(2)),
                      .web = state.range(3) != 0,
                      .profiles = static_cast<int>(state.range(4))};
  HostSide host(grown);
  HostSide smallest(Evening{.players = 1, .web = grown.web});
  EchoSide echo(host.party_state_size());
  double grown_s = 0;
  double smallest_s = 0;
  double echo_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    host.rename();
    auto grown_end = Clock::now();
    smallest.rename();
    auto smallest_end = Clock::now();
    echo.commands(1);
    auto end = Clock::now();
    grown_s += seconds(grown_end - start);
    smallest_s += seconds(smallest_end - grown_end);
    echo_s += seconds(end - smallest_end);
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["grown_us"] = grown_s / n * 1e6;
  state.counters["smallest_us"] = smallest_s / n * 1e6;
  state.counters["echo_us"] = echo_s / n * 1e6;
  state.counters["ratio_smallest"] = grown_s / smallest_s;
  state.counters["ratio_echo"] = grown_s / echo_s;
  state.counters["party_state_bytes"] = static_cast<double>(host.party_state_size());
  state.counters["bytes_ratio"] =
      static_cast<double>(host.party_state_size()) / static_cast<double>(smallest.party_state_size());
}

// players (the party holds at most kMostPlayers), games, playlist, web, profiles.
void growth_args(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"players", "games", "playlist", "web", "profiles"});
  for (int web : {0, 1}) {
    for (int games : {0, 100}) {
      for (int players : {1, 8, 12}) bench->Args({players, games, 0, web, 0});
    }
    for (int playlist : {50, 200}) bench->Args({8, 100, playlist, web, 0});
  }
  for (int profiles : {100, 1000}) bench->Args({8, 100, 50, 1, profiles});
  bench->Args({12, 100, 200, 1, 1000});
}
BENCHMARK(BM_PartyGrowth)->Apply(growth_args)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
