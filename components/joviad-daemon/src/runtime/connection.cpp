#include "runtime/connection.hpp"

#include <cerrno>
#include <functional>
#include <system_error>

#include "joviad/daemon/host/session.hpp"
#include "log_targets.hpp"

namespace joviad::daemon {

namespace {

const logging::Logger& log = daemon_log();

using Outcome = std::expected<void, std::string>;

// The shared state's handle on the connection's outgoing queue.
class QueueOutbox final : public Outbox {
 public:
  explicit QueueOutbox(std::shared_ptr<net::OutgoingQueue> queue) : queue_(std::move(queue)) {}
  void push(std::string text) override { queue_->push(std::move(text)); }
  void push_party_state(std::shared_ptr<const std::string> text) override {
    queue_->push(std::move(text), net::TextKind::snapshot);
  }
  void push_shared(std::shared_ptr<const std::string> text) override { queue_->push(std::move(text)); }

 private:
  std::shared_ptr<net::OutgoingQueue> queue_;
};

// The hello, then every message in turn, then the departure. A refused
// hello ends the session at once; its reply still goes out, since the
// writer drains the queue before it closes.
boost::asio::awaitable<Outcome> serve(net::Connection& connection, SharedHost& host) {
  const OutboxPtr outbox = std::make_shared<QueueOutbox>(connection.outgoing());
  auto first = co_await connection.inbound().next_message();
  if (!first) co_return std::unexpected(first.error().message);
  if (!*first) co_return std::unexpected("closed before hello");
  auto message = protocol::ClientMessage::from_json(**first);
  if (!message) co_return std::unexpected(message.error().display());
  const auto* hello = std::get_if<protocol::client::Hello>(&*message);
  if (!hello) co_return std::unexpected("first message must be hello");
  auto registered = co_await host.hold([&](Shared& shared) { return register_hello(shared, *hello, outbox); });
  if (!registered) co_return std::unexpected(registered.error().error);

  Outcome outcome;
  while (true) {
    auto next = co_await connection.inbound().next_message();
    if (!next) {
      outcome = std::unexpected(next.error().message);
      break;
    }
    if (!*next) break;
    auto parsed = protocol::ClientMessage::from_json(**next);
    if (!parsed) {
      send(*outbox, protocol::server::Error{"bad message: " + parsed.error().display()});
      continue;
    }
    // A rumble goes to the controller once the shared state is released.
    auto rumble = co_await host.hold([&](Shared& shared) -> std::function<void()> {
      auto after = handle_message(shared, std::move(*parsed), *registered, outbox);
      if (!after.rumble || !shared.seams.rumble) return {};
      return [send_rumble = shared.seams.rumble, request = *after.rumble] { send_rumble(request); };
    });
    if (rumble) rumble();
  }
  const bool stopped = co_await host.hold([&](Shared& shared) {
    const bool ours = stopped_by_host(shared, *registered);
    disconnect(shared, *registered);
    return ours;
  });
  co_await connection.finish();
  // A game the host stopped itself often goes with a reset connection.
  if (!outcome && stopped) {
    log.info({{"from", describe(*registered)}, {"error", outcome.error()}}, "a game the host stopped has gone");
    co_return Outcome{};
  }
  co_return outcome;
}

// The socket errors of a peer that is simply gone.
bool went_away(const std::string& error) {
  return error == std::generic_category().message(ECONNRESET) || error == std::generic_category().message(EPIPE);
}

}  // namespace

boost::asio::awaitable<void> handle_connection(net::Stream stream, std::shared_ptr<SharedHost> host,
                                               std::shared_ptr<const net::ServerOptions> options) {
  const std::string peer = stream.peer();
  Outcome outcome;
  auto connection = co_await net::open_connection(std::move(stream), *options);
  if (!connection) {
    outcome = std::unexpected(connection.error().message);
  } else {
    outcome = co_await serve(*connection, *host);
  }
  if (!outcome && went_away(outcome.error())) {
    // A client that resets its connection has only gone (a web request
    // that gave up waiting, a program that ended): the night is healthy.
    log.info({{"peer", peer}, {"error", outcome.error()}}, "a client went away without closing its connection");
  } else if (!outcome) {
    log.warn({{"peer", peer}, {"error", outcome.error()}}, "connection ended with an error");
  }
}

}  // namespace joviad::daemon
