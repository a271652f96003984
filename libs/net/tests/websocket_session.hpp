// Client sessions for the ws/wss client's tests, each run on an io_context
// of its own: what they saw, or the first error.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "net/websocket_client.hpp"

namespace net::testing {

namespace asio = boost::asio;

// Runs a client session on an io_context of its own and gives back its result.
template <class T>
inline T run(asio::awaitable<T> (*session)(std::string, WebSocketClientOptions), std::string url,
      WebSocketClientOptions options) {
  asio::io_context io;
  auto result = asio::co_spawn(io, session(std::move(url), std::move(options)), asio::use_future);
  io.run();
  return result.get();
}

// What a session saw: the messages read, or the first error.
struct Seen {
  std::vector<WebSocketMessage> messages;
  std::string error;
};

// Sends a text and a binary message (with bytes no text may hold), reads
// two answers, and closes.
inline asio::awaitable<Seen> round_trip(std::string url, WebSocketClientOptions options) {
  Seen seen;
  auto socket = co_await WebSocketClient::connect(std::move(url), std::move(options));
  if (!socket) co_return Seen{{}, socket.error().message};
  std::string bytes("\x00\xff\x80 binary", 10);
  auto text = co_await (*socket)->write_text("hello");
  if (!text) co_return Seen{{}, text.error().message};
  auto binary = co_await (*socket)->write_binary(bytes);
  if (!binary) co_return Seen{{}, binary.error().message};
  for (int i = 0; i < 2; ++i) {
    auto message = co_await (*socket)->read();
    if (!message) co_return Seen{seen.messages, message.error().message};
    if (!*message) co_return Seen{seen.messages, "closed"};
    seen.messages.push_back(**message);
  }
  co_await (*socket)->close();
  co_return seen;
}

// Reads one message and nothing else.
inline asio::awaitable<Seen> read_one(std::string url, WebSocketClientOptions options) {
  auto socket = co_await WebSocketClient::connect(std::move(url), std::move(options));
  if (!socket) co_return Seen{{}, socket.error().message};
  auto message = co_await (*socket)->read();
  if (!message) co_return Seen{{}, message.error().message};
  if (!*message) co_return Seen{{}, "closed"};
  co_return Seen{{**message}, ""};
}

}  // namespace net::testing
