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
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "joviad/daemon/host_run.hpp"
#include "net/client.hpp"
#include "net/connection.hpp"

namespace {

namespace asio = boost::asio;
using namespace joviad::daemon;
using Clock = std::chrono::steady_clock;

constexpr int kOverlays = 16;
constexpr int kBurst = 200;

// Never starts anything: the benchmark's game connects by itself.
class NoLauncher final : public ProcessLauncher {
 public:
  std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(const SpawnSpec&) override {
    return std::unexpected("not in this benchmark");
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
      // The marker shows early in the text: searching all of it would slow
      // the clients more than the host.
      std::string_view start = std::string_view(**message).substr(0, 1024);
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

// The host with one game ("quiz") and 16 overlays; four players joined.
class HostSide {
 public:
  HostSide() {
    auto listener = net::Listener::bind(runtime_.io(), "127.0.0.1:0");
    if (!listener) throw std::runtime_error(listener.error().message);
    HostInputs inputs;
    joviad::protocol::GameMeta quiz;
    quiz.id = "quiz";
    quiz.title = "Quiz";
    quiz.min_players = 1;
    quiz.max_players = 8;
    inputs.library = {quiz};
    inputs.seams.launcher = std::make_shared<NoLauncher>();
    auto host = HostRun::start(runtime_, std::move(*listener), std::move(inputs));
    if (!host) throw std::runtime_error(host.error().message);
    host_ = std::move(*host);
    fleet_.emplace(host_->addr(), party_state);
    hello(fleet_->game(), R"({"type":"hello","role":"game","game":"quiz"})");
    for (int i = 0; i < kOverlays; ++i) hello(fleet_->overlay(i), R"({"type":"hello","role":"overlay"})");
    fleet_->keep_head(true);
    fleet_->start_reading();
    std::vector<std::string> joins;
    for (const char* name : {"Ada", "Bo", "Cy", "Di"}) joins.push_back(fmt::format(R"({{"type":"join_party","name":"{}"}})", name));
    fleet_->send(joins);
    fleet_->await_count(4 * kOverlays);
    // Ada joined first: hers is the first player, {"id":"<36 characters>","name":"Ada"...
    auto head = fleet_->head();
    auto at = head.find(R"(","name":"Ada")");
    if (at == std::string::npos || at < 36) throw std::runtime_error("no Ada in " + head);
    ada_ = head.substr(at - 36, 36);
    fleet_->keep_head(false);
  }
  ~HostSide() {
    fleet_.reset();
    host_->stop();
    (void)host_->wait();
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
      // One text for all, as the host's broadcast does.
      auto text = std::make_shared<const std::string>(std::move(**message));
      std::lock_guard lock(mutex_);
      for (const auto& queue : queues_) queue->push(text);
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

}  // namespace
