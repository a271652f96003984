// A WebSocket client for ws:// and wss:// URLs (TLS through OpenSSL), with
// text and binary messages, custom request headers, a message size cap and
// time limits on connecting and on the handshakes.
//
//   auto socket = co_await net::WebSocketClient::connect("wss://hub.example/sync",
//                                                         {.headers = {{"Authorization", "Bearer …"}}});
//   co_await (*socket)->write_binary(bytes);
//   auto message = co_await (*socket)->read();
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/connection.hpp"
#include "net/error.hpp"

namespace net {

struct WebSocketClientOptions {
  // Sent with the upgrade request, after the handshake's own headers.
  std::vector<std::pair<std::string, std::string>> headers{};
  // The largest message read; a larger one fails the read and the connection.
  std::size_t message_limit = kMessageLimit;
  // Looking up the host and opening the TCP connection.
  std::chrono::milliseconds connect_timeout{10'000};
  // The TLS handshake and the WebSocket upgrade, each; also the closing
  // handshake of close().
  std::chrono::milliseconds handshake_timeout{10'000};
  // wss: the certificate authorities (a PEM file) to trust instead of the
  // system's (which honour SSL_CERT_FILE and SSL_CERT_DIR).
  std::optional<std::string> ca_file{};
};

struct WebSocketMessage {
  std::string data;
  bool binary = false;

  friend bool operator==(const WebSocketMessage&, const WebSocketMessage&) = default;
};

class WebSocketClient {
 public:
  virtual ~WebSocketClient() = default;

  // Connects on the calling coroutine's executor. A wss URL verifies the
  // server's certificate chain and that it names the URL's host (a name or
  // an IP address). Fails with invalid input for a URL that is not ws or
  // wss, with "timed out" past a time limit, and with the handshake's error
  // otherwise (e.g. an answer other than 101).
  static boost::asio::awaitable<std::expected<std::unique_ptr<WebSocketClient>, Error>> connect(
      std::string url, WebSocketClientOptions options);

  // The next message (pings are answered, fragments joined); none once the
  // server closed the connection. One read at a time; a write may run
  // alongside, on the same executor.
  virtual boost::asio::awaitable<std::expected<std::optional<WebSocketMessage>, Error>> read() = 0;
  // Sends one text or binary message. One write at a time. (Two functions
  // taking a plain string, not one taking a message: GCC 12 destroys a
  // braced temporary passed by value to a coroutine twice.)
  virtual boost::asio::awaitable<std::expected<void, Error>> write_text(std::string data) = 0;
  virtual boost::asio::awaitable<std::expected<void, Error>> write_binary(std::string data) = 0;
  // The closing handshake (bounded by the handshake time limit), then the
  // connection ends.
  virtual boost::asio::awaitable<void> close() = 0;
  // Ends the connection at once; a pending read or write fails.
  virtual void abort() = 0;
};

}  // namespace net
