// The host proper: the shared state, the connection tasks and the main loop
// with its two timers.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "joviad/daemon/install_pump.hpp"
#include "joviad/daemon/runtime.hpp"
#include "log/log.hpp"
#include "runtime/connection.hpp"

namespace joviad::daemon {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const logging::Logger log{"joviad_daemon"};

using Ending = std::expected<void, Error>;
using InstallStatus = installer::Receiver<protocol::InstallStatus>;

Error from_net(const net::Error& error) {
  return Error{error.kind == net::ErrorKind::invalid_input ? ErrorKind::invalid_input : ErrorKind::io, error.message,
               error.os_code};
}

// Logs what escaped a task instead of ending its thread.
void report_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log.error({{"error", e.what()}}, "task failed");
  }
}

// New connections: one task each, on a strand of its own. An accept error
// ends the night.
asio::awaitable<Ending> accept_connections(net::Listener& listener, std::shared_ptr<SharedHost> host,
                                           std::shared_ptr<const net::ServerOptions> options) {
  while (true) {
    auto stream = co_await listener.accept();
    if (!stream) co_return std::unexpected(from_net(stream.error()));
    auto executor = stream->executor();
    asio::co_spawn(executor, handle_connection(std::move(*stream), host, options), report_failure);
  }
}

// A timer that first fires at once; ticks missed while the host was busy
// follow one another immediately.
class Ticker {
 public:
  Ticker(const asio::any_io_executor& executor, std::chrono::steady_clock::duration period)
      : timer_(executor), period_(period), next_(std::chrono::steady_clock::now()) {}
  asio::awaitable<void> tick() {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
    next_ += period_;
  }

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

asio::awaitable<Ending> every_second(SharedHost& host, std::optional<std::filesystem::path> onboarding_file) {
  Ticker ticker(co_await asio::this_coro::executor, 1s);
  std::optional<Instant> previous;
  while (true) {
    co_await ticker.tick();
    co_await host.hold([&](Shared& shared) {
      Instant now = shared.now();
      auto elapsed = previous && now > *previous ? now - *previous : std::chrono::nanoseconds(0);
      previous = now;
      one_second_tick(shared, elapsed, onboarding_file);
    });
  }
}

asio::awaitable<Ending> every_200_ms(SharedHost& host, std::optional<GameId> lobby, bool web) {
  Ticker ticker(co_await asio::this_coro::executor, 200ms);
  while (true) {
    co_await ticker.tick();
    auto end = co_await host.hold([&](Shared& shared) { return two_hundred_ms_tick(shared, lobby, web); });
    if (!end) co_return std::unexpected(end.error());
    if (*end) co_return Ending{};
  }
}

}  // namespace

struct HostRun::Impl {
  std::string addr;
  std::shared_ptr<SharedHost> host;
  std::future<Ending> ended;
};

HostRun::HostRun(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HostRun::~HostRun() = default;
const std::string& HostRun::addr() const { return impl_->addr; }

void HostRun::stop() {
  impl_->host->post([](Shared& shared) { shared.exit_requested = true; });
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
  if (!addr) return std::unexpected(from_net(addr.error()));
  log.info({{"addr", *addr}}, "joviad daemon listening");
  inputs.seams.launch_context.addr = *addr;
  auto shared = std::make_unique<Shared>(std::move(inputs.library), *addr, std::move(inputs.prewarm),
                                         std::move(inputs.seams));
  auto host = std::make_shared<SharedHost>(runtime.io(), std::move(shared));
  auto options = std::make_shared<net::ServerOptions>();
  options->allowed_origins = std::move(inputs.allowed_origins);

  auto night = [](std::shared_ptr<SharedHost> host, net::Listener listener, HostStart start,
                  std::shared_ptr<const net::ServerOptions> options, std::optional<InstallStatus> install_status,
                  std::optional<std::filesystem::path> onboarding, bool web) -> asio::awaitable<Ending> {
    using namespace asio::experimental::awaitable_operators;
    std::optional<GameId> lobby = start.lobby;
    co_await host->hold([&](Shared& shared) { start_host(shared, std::move(start)); });
    if (install_status) spawn_install_progress_pump(host->poster(), std::move(*install_status));
    auto ended = co_await (accept_connections(listener, host, options) ||
                           every_second(*host, std::move(onboarding)) || every_200_ms(*host, lobby, web));
    // Every way out, errors included, leaves no child behind.
    co_await host->hold([](Shared& shared) { shared.kill_all_children(); });
    host->close_posters();
    co_return std::visit([](Ending& end) { return std::move(end); }, ended);
  };
  auto ended = asio::co_spawn(runtime.io(),
                              night(host, std::move(listener), std::move(inputs.start), std::move(options),
                                    std::move(inputs.install_status), std::move(inputs.onboarding_file), inputs.web),
                              asio::use_future);
  return std::unique_ptr<HostRun>(new HostRun(std::make_unique<Impl>(Impl{*addr, host, std::move(ended)})));
}

}  // namespace joviad::daemon
