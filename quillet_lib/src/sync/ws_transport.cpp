// The hub transport over the WebSocket client: each call spawns its step on
// the transport's own event loop and runs the loop until the step ends or
// its time is up.

#include "quillet/sync/ws_transport.hpp"

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/websocket_client.hpp"

namespace quillet::sync {

namespace asio = boost::asio;

struct WsTransport::State {
  asio::io_context loop;
  std::unique_ptr<net::WebSocketClient> socket;
  bool broken = false;  // a step ran out of time or was stopped; the connection is unusable
  std::stop_token stop;

  // Runs `step` until it finishes, `limit` passes or a stop is requested;
  // false when it did not finish.
  template <class Step>
  bool run(Step step, std::chrono::milliseconds limit) {
    bool done = false;
    loop.restart();
    asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
      co_await step();
      done = true;
    }, asio::detached);
    {
      std::stop_callback on_stop(stop, [this] { loop.stop(); });
      if (!stop.stop_requested()) loop.run_for(limit);
    }
    if (done) return true;
    // Cut the connection so the step ends, and let it finish unwinding.
    broken = true;
    if (socket) socket->abort();
    loop.restart();
    loop.run_for(std::chrono::seconds(1));
    return false;
  }
};

WsTransport::WsTransport(std::unique_ptr<State> state) : state_(std::move(state)) {}

WsTransport::~WsTransport() {
  if (state_ && state_->socket) state_->socket->abort();
}

Result<std::unique_ptr<WsTransport>> WsTransport::connect(const std::string& url, std::chrono::milliseconds limit,
                                                          std::stop_token stop) {
  auto state = std::make_unique<State>();
  state->stop = std::move(stop);
  std::optional<std::string> error;
  net::WebSocketClientOptions options;
  options.message_limit = kHubMessageLimit;
  options.connect_timeout = limit;
  options.handshake_timeout = limit;
  State* s = state.get();
  const bool finished = s->run(
      [&]() -> asio::awaitable<void> {
        auto opened = co_await net::WebSocketClient::connect(url, options);
        if (opened)
          s->socket = std::move(*opened);
        else
          error = opened.error().message;
      },
      limit);
  if (!finished || error == "timed out") return fail("the hub did not answer");
  if (error) return fail(*error);
  return std::unique_ptr<WsTransport>(new WsTransport(std::move(state)));
}

Status WsTransport::send(const Bytes& frame) {
  if (state_->broken) return fail("the connection to the hub is broken");
  std::optional<std::string> error;
  std::string data(frame.begin(), frame.end());
  State* s = state_.get();
  const bool finished = s->run(
      [&]() -> asio::awaitable<void> {
        auto written = co_await s->socket->write_binary(std::move(data));
        if (written) co_return;
        // A hub that has already ended the connection makes the write fail
        // with whatever the socket saw first; it is still the hub closing.
        const int code = written.error().os_code;
        const bool peer_gone = code == EPIPE || code == ECONNRESET || code == ENOTCONN;
        error = peer_gone ? "the hub closed the connection" : written.error().message;
      },
      kRecvLimit);
  if (!finished) return fail("the hub stopped answering");
  if (error) return fail(*error);
  return {};
}

Result<Incoming> WsTransport::recv(std::chrono::milliseconds limit) {
  if (state_->broken) return fail("the connection to the hub is broken");
  Incoming incoming;
  std::optional<std::string> error;
  State* s = state_.get();
  const bool finished = s->run(
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto message = co_await s->socket->read();
          if (!message) {
            error = message.error().message;
            co_return;
          }
          if (!*message) {
            incoming.kind = Incoming::Kind::Closed;
            co_return;
          }
          if (!(*message)->binary) continue;
          incoming.frame.assign((*message)->data.begin(), (*message)->data.end());
          co_return;
        }
      },
      limit);
  if (!finished) return Incoming{Incoming::Kind::TimedOut, {}};
  if (error) return fail(*error);
  return incoming;
}

}  // namespace quillet::sync
