// The ws:// and wss:// client's shared pieces: the URL's target, the TCP
// connection, and the socket template over the plain and the TLS stream.
// Each stream's instantiation is compiled in a source of its own (ws in
// websocket_client.cpp, wss in websocket_client_tls.cpp), so that the two,
// the costliest code of the network layer to compile, build side by side.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "detail.hpp"
#include "net/websocket_client.hpp"

namespace boost::asio::ssl {
class context;
}

namespace net::detail::ws_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;

using Result = std::expected<std::unique_ptr<WebSocketClient>, Error>;
using Clock = std::chrono::steady_clock;

Error timed_out();
Error error_of(const boost::system::error_code& ec);

// What a ws or wss URL says to connect to.
struct Target {
  bool secure = false;
  std::string host;         // a name, or an IP address without brackets
  bool host_is_ip = false;
  std::string port;         // the URL's, or the scheme's default
  std::string host_header;  // host and port as the URL writes them
  std::string resource;     // path and query, at least "/"
};

// Looks the host up and connects, all within `deadline`.
awaitable<std::expected<void, Error>> open_tcp(beast::tcp_stream& stream, const Target& target,
                                               Clock::time_point deadline);

// wss: the TCP connection, the TLS handshake (the certificate checked
// against the target's host) and the upgrade.
awaitable<Result> open_secure(const Target& target, const WebSocketClientOptions& options,
                              Clock::time_point deadline);

template <class Next>
class Socket final : public WebSocketClient {
 public:
  template <class... Args>
  explicit Socket(std::shared_ptr<ssl::context> context, Args&&... args)
      : context_(std::move(context)), ws_(std::forward<Args>(args)...) {}

  websocket::stream<Next>& ws() { return ws_; }

  awaitable<std::expected<std::optional<WebSocketMessage>, Error>> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, nothrow);
    // A close message, or the server ending the connection (also while our
    // reply to its close message was still being written).
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::broken_pipe || ec == asio::error::not_connected || ec == asio::ssl::error::stream_truncated)
      co_return std::nullopt;
    if (ec) co_return std::unexpected(error_of(ec));
    WebSocketMessage message{beast::buffers_to_string(buffer_.data()), ws_.got_binary()};
    if (auto broken = message.binary ? boost::system::error_code() : broken_text(message.data)) {
      abort();
      co_return std::unexpected(error_of(broken));
    }
    co_return message;
  }

  awaitable<std::expected<void, Error>> write_text(std::string data) override { return send(std::move(data), false); }
  awaitable<std::expected<void, Error>> write_binary(std::string data) override { return send(std::move(data), true); }

  awaitable<void> close() override {
    if (ws_.is_open()) co_await ws_.async_close(websocket::close_code::normal, nothrow);
    abort();
  }

  void abort() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  awaitable<std::expected<void, Error>> send(std::string data, bool binary) {
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), nothrow);
    if (ec) co_return std::unexpected(error_of(ec));
    co_return std::expected<void, Error>{};
  }

  std::shared_ptr<ssl::context> context_;  // outlives the stream that uses it
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
};

// The WebSocket upgrade on a connected (and for wss, secured) stream.
template <class Next>
awaitable<Result> upgrade(std::unique_ptr<Socket<Next>> client, const Target& target,
                          const WebSocketClientOptions& options) {
  auto& ws = client->ws();
  beast::get_lowest_layer(ws).expires_never();  // the WebSocket stream keeps its own time from here
  ws.set_option(websocket::stream_base::timeout{options.handshake_timeout, websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  ws.read_message_max(options.message_limit);
  auto [ec] = co_await ws.async_handshake(target.host_header, target.resource, nothrow);
  if (ec) co_return std::unexpected(error_of(ec));
  co_return std::move(client);
}

}  // namespace net::detail::ws_client
