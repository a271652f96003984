#include "runtime/connection.hpp"

#include <cerrno>
#include <functional>
#include <system_error>

#include "joviad/daemon/error.hpp"
#include "joviad/daemon/host/session.hpp"
#include "log_targets.hpp"

namespace joviad::daemon {

namespace {

const logging::Logger& log = daemon_log();

using Outcome = std::expected<void, Error>;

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
  if (!first) co_return std::unexpected(Error::from_net(first.error()));
  if (!*first) co_return std::unexpected(Error{ErrorKind::invalid_data, "closed before hello"});
  auto message = protocol::ClientMessage::from_json(**first);
  if (!message) co_return std::unexpected(Error{ErrorKind::invalid_data, message.error().display()});
  const auto* hello = std::get_if<protocol::client::Hello>(&*message);
  if (!hello) co_return std::unexpected(Error{ErrorKind::invalid_data, "first message must be hello"});
  auto registered = co_await host.hold([&](Shared& shared) { return register_hello(shared, *hello, outbox); });
  if (!registered) co_return std::unexpected(Error{ErrorKind::invalid_data, registered.error().error});

  Outcome outcome;
  while (true) {
    auto next = co_await connection.inbound().next_message();
    if (!next) {
      outcome = std::unexpected(Error::from_net(next.error()));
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
    log.info({{"from", describe(*registered)}, {"error", outcome.error().message}}, "a game the host stopped has gone");
    co_return Outcome{};
  }
  co_return outcome;
}

// The socket errors of a peer that is simply gone.
bool went_away(const Error& error) {
  return error.message == std::generic_category().message(ECONNRESET) ||
         error.message == std::generic_category().message(EPIPE);
}

}  // namespace

boost::asio::awaitable<void> handle_connection(net::Stream stream, std::shared_ptr<SharedHost> host,
                                               std::shared_ptr<const net::ServerOptions> options) {
  const std::string peer = stream.peer();
  Outcome outcome;
  auto connection = co_await net::open_connection(std::move(stream), *options);
  if (!connection) {
    outcome = std::unexpected(Error::from_net(connection.error()));
  } else {
    outcome = co_await serve(*connection, *host);
  }
  if (!outcome && went_away(outcome.error())) {
    // A client that resets its connection has only gone (a web request
    // that gave up waiting, a program that ended): the night is healthy.
    log.info({{"peer", peer}, {"error", outcome.error().message}}, "a client went away without closing its connection");
  } else if (!outcome) {
    log.warn({{"peer", peer}, {"error", outcome.error().message}}, "connection ended with an error");
  }
}

}  // namespace joviad::daemon
