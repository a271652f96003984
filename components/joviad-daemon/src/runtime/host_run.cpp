// The host proper: the shared state, the connection tasks and the main loop
// with its ticks.
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "joviad/daemon/runtime/exit_watch.hpp"
#include "joviad/daemon/host/install_pump.hpp"
#include "joviad/daemon/runtime/host_run.hpp"
#include "log_targets.hpp"
#include "platform/ticks.hpp"
#include "runtime/connection.hpp"

namespace joviad::daemon {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const logging::Logger& log = daemon_log();

using Ending = std::expected<void, Error>;
using InstallStatus = channel::Receiver<protocol::InstallStatus>;
using Strand = SharedHost::Strand;

// Logs what escaped a task instead of ending its thread.
void report_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log.error({{"error", e.what()}}, "task failed");
  }
}

// The end of the night, decided once by whichever loop ends first. The other
// loops are not cancelled (a cancelled wait could land in the middle of a
// hold); they see `over` after their next wake-up and stop, or are dropped
// with the runtime.
class NightEnd : public std::enable_shared_from_this<NightEnd> {
 public:
  explicit NightEnd(std::shared_ptr<SharedHost> host) : host_(std::move(host)) {}

  bool over() const { return over_.load(); }
  std::future<Ending> ended() { return promise_.get_future(); }

  // Kills every child (every way out leaves none behind), closes the doors
  // of outside threads and hands the result to the waiting caller.
  void finish(Ending end) {
    if (over_.exchange(true)) return;
    host_->post([self = shared_from_this(), end = std::move(end)](Shared& shared) mutable {
      // Connection tasks and a loop that woke before the end may still hold
      // the state after this; they must not start a game that would
      // outlive the daemon.
      shared.processes.night_over = true;
      shared.kill_all_children();
      // The store task finishes what is queued and lets the store go, though
      // a job still queued on the blocking pool may hold the store: the
      // pool's unrun jobs are dropped only with the runtime, after the
      // daemon waits for the store.
      if (shared.store.player_store) shared.store.player_store->finish();
      shared.store.player_store.reset();
      self->host_->close_posters();
      self->promise_.set_value(std::move(end));
    });
  }

  // The completion handler of one loop's task.
  auto on_done() {
    return [self = shared_from_this()](std::exception_ptr failure, Ending end) {
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          end = std::unexpected(Error::other(e.what()));
        }
      }
      self->finish(std::move(end));
    };
  }

 private:
  std::shared_ptr<SharedHost> host_;
  std::atomic<bool> over_ = false;
  std::promise<Ending> promise_;
};

// New connections: one task each, on a strand of its own. Running out of
// descriptors pauses accepting (logged once per run of failures); any other
// accept error ends the night.
asio::awaitable<Ending> accept_connections(net::Listener& listener, std::shared_ptr<SharedHost> host,
                                           std::shared_ptr<const net::ServerOptions> options,
                                           std::shared_ptr<NightEnd> end) {
  listener.on_accept_pause([](const net::Error& error) {
    log.warn({{"error", error.message}, {"pause_ms", net::Listener::kAcceptPause.count()}},
             "accepting connections paused");
  });
  while (!end->over()) {
    auto stream = co_await listener.accept();
    if (!stream) co_return std::unexpected(Error::from_net(stream.error()));
    if (end->over()) break;
    auto executor = stream->executor();
    asio::co_spawn(executor, handle_connection(std::move(*stream), host, options), report_failure);
  }
  co_return Ending{};
}

// The main loop's timer, on the shared state's strand: it sleeps until the
// time the loop sets, or less when rung (an exit request, a child's end).
// A ring while the loop is awake makes its next sleep end at once.
class TickAlarm {
 public:
  explicit TickAlarm(const Strand& strand) : timer_(strand) {}

  void ring() {
    rung_ = true;
    timer_.cancel();
  }

  asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when) {
    if (!rung_) {
      timer_.expires_at(when);
      boost::system::error_code cancelled;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    }
    rung_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool rung_ = false;
};

// The main loop's 1-second and 200-millisecond ticks, from one timer on the
// shared state's strand, run where they wake. Both first tick at once; then
// the 1-second tick comes on the whole seconds of the monotonic clock, when
// the web server's once-a-second work wakes too, so the two share one
// wake-up. 1-second ticks missed while the host was busy follow one another
// at once.
// Every wake-up runs the 200 ms work too, so it comes at least once a
// second; at its own time only while a tick is what would notice a change
// (short_tick_due). Events that must be acted on now ring the alarm: an exit
// request and the end of any child the host launched. So an idle host wakes
// once a second.
asio::awaitable<Ending> ticks(std::shared_ptr<SharedHost> host, std::shared_ptr<TickAlarm> alarm,
                              std::optional<GameId> lobby, bool web,
                              std::shared_ptr<const OnboardingStatus> onboarding, std::shared_ptr<NightEnd> end) {
  using Clock = std::chrono::steady_clock;
  auto next_second = Clock::now();
  auto next_short = next_second;
  bool short_due = true;
  std::optional<Instant> previous;
  std::uint64_t seconds = 0;  // 1-second ticks so far
  while (true) {
    co_await alarm->sleep_until(short_due ? std::min(next_second, next_short) : next_second);
    if (end->over()) co_return Ending{};
    auto woke = Clock::now();
    bool second = woke >= next_second;
    if (second) next_second = seconds++ > 0 ? next_second + 1s : platform::next_whole_second(next_second);
    next_short = woke + 200ms;
    auto ending = host->here([&](Shared& shared) {
      if (second) {
        Instant now = shared.now();
        auto elapsed = previous && now > *previous ? now - *previous : std::chrono::nanoseconds(0);
        previous = now;
        one_second_tick(shared, elapsed, onboarding.get());
      }
      auto ended = two_hundred_ms_tick(shared, lobby, web);
      if (ended && !*ended) short_due = short_tick_due(shared, lobby);
      return ended;
    });
    if (!ending) co_return std::unexpected(ending.error());
    if (*ending) co_return Ending{};
  }
}

}  // namespace

struct HostRun::Impl {
  std::string addr;
  std::shared_ptr<SharedHost> host;
  std::future<Ending> ended;
  std::shared_ptr<NightEnd> night;
};

HostRun::HostRun(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HostRun::~HostRun() = default;
const std::string& HostRun::addr() const { return impl_->addr; }

void HostRun::stop() {
  impl_->host->post([](Shared& shared) { shared.request_exit(); });
}

std::expected<void, Error> HostRun::wait() {
  try {
    return impl_->ended.get();
  } catch (const std::exception& e) {
    return std::unexpected(Error::other(e.what()));
  }
}

std::expected<std::unique_ptr<HostRun>, Error> HostRun::start(Runtime& runtime, net::Listener listener,
                                                              HostInputs inputs) {
  auto addr = listener.local_address();
  if (!addr) return std::unexpected(Error::from_net(addr.error()));
  log.info({{"addr", *addr}}, "joviad daemon listening");
  // The main loop wakes when a child it launched ends, instead of asking it
  // every 200 ms.
  auto strand = asio::make_strand(runtime.io());
  auto alarm = std::make_shared<TickAlarm>(strand);
  inputs.seams.launcher = watching_launcher(std::move(inputs.seams.launcher), strand, [alarm] { alarm->ring(); });
  auto shared = std::make_unique<Shared>(std::move(inputs.library), *addr, std::move(inputs.prewarm),
                                         std::move(inputs.seams));
  auto host = std::make_shared<SharedHost>(strand, std::move(shared));
  host->post([poster = host->poster(), alarm](Shared& shared) {
    shared.poster = poster;
    shared.tick_now = [alarm] { alarm->ring(); };
  });
  auto options = std::make_shared<net::ServerOptions>();
  options->allowed_origins = std::move(inputs.allowed_origins);

  // The start of the host proper, then its three loops side by side; the
  // first to end decides how the night ends.
  auto night = std::make_shared<NightEnd>(host);
  auto ended = night->ended();
  auto loops = [](std::shared_ptr<SharedHost> host, std::shared_ptr<TickAlarm> alarm, std::shared_ptr<NightEnd> night,
                  net::Listener listener,
                  HostStart start, std::shared_ptr<OpenedStore> store, std::shared_ptr<const net::ServerOptions> options,
                  std::optional<InstallStatus> install_status, std::shared_ptr<const OnboardingStatus> onboarding,
                  bool web, Runtime* runtime) -> asio::awaitable<Ending> {
    std::optional<GameId> lobby = start.lobby;
    HostSettings settings;
    std::jthread shelf;
    co_await host->hold([&](Shared& shared) {
      if (store) shelf = link_player_store(shared, *store);
      store.reset();
      start_host(shared, std::move(start));
      settings = shared.seams.settings;
    });
    // The night's helper threads are the runtime's to stop and join.
    runtime->keep(std::move(shelf));
    if (install_status) runtime->keep(spawn_install_progress_pump(host->poster(), std::move(*install_status), settings));
    asio::co_spawn(host->strand(), ticks(host, alarm, lobby, web, std::move(onboarding), night), night->on_done());
    // The listener lives in this frame, which the accept loop keeps.
    co_return co_await accept_connections(listener, host, options, night);
  };
  asio::co_spawn(runtime.io(),
                 loops(host, alarm, night, std::move(listener), std::move(inputs.start), std::move(inputs.store), std::move(options),
                       std::move(inputs.install_status), std::move(inputs.onboarding), inputs.web, &runtime),
                 night->on_done());
  return std::unique_ptr<HostRun>(
      new HostRun(std::make_unique<Impl>(Impl{*addr, host, std::move(ended), std::move(night)})));
}

}  // namespace joviad::daemon
