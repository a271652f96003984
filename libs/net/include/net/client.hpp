// Clients of a host socket in either framing, for tests, benchmarks and
// tools. `Client` is asynchronous; `BlockingClient` runs its own thread and
// bounds every wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/connection.hpp"
#include "net/error.hpp"

namespace net {

enum class Framing { lines, websocket };

struct ClientOptions {
  std::string path = "/";               // WebSocket request path
  std::optional<std::string> origin{};  // WebSocket Origin header
  std::size_t message_limit = kMessageLimit;
};

class Client {
 public:
  virtual ~Client() = default;

  // Connects to "host:port" on the calling coroutine's executor; a
  // WebSocket client also completes the upgrade.
  static boost::asio::awaitable<std::expected<std::unique_ptr<Client>, Error>> connect(std::string addr,
                                                                                       Framing framing,
                                                                                       ClientOptions options);
  // The same with the default options. A separate plain function, not a
  // default argument: GCC 12 destroys a defaulted by-value argument of a
  // coroutine twice when the call is made inside another coroutine.
  static boost::asio::awaitable<std::expected<std::unique_ptr<Client>, Error>> connect(std::string addr,
                                                                                       Framing framing);

  // As Inbound::next_message. One read at a time; a write may run alongside.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, Error>> read() = 0;
  // Sends one message (a line gets its "\n"). One write at a time.
  virtual boost::asio::awaitable<std::expected<void, Error>> write(std::string text) = 0;
  // Ends the connection at once (no closing handshake).
  virtual void close() = 0;
  // Ends this side's sending and reading but keeps the socket until the
  // client goes: the peer reads everything sent before, then the end. A
  // close with messages from the peer still unread would answer them with a
  // reset, which can take this side's last messages with it.
  virtual void shutdown() = 0;
};

class BlockingClient {
 public:
  static constexpr std::chrono::milliseconds kPatience{5000};

  static std::expected<BlockingClient, Error> connect(std::string addr, Framing framing, ClientOptions options = {});
  BlockingClient(BlockingClient&&) noexcept;
  BlockingClient& operator=(BlockingClient&&) noexcept;
  ~BlockingClient();

  // The next message; none when the peer closed; the error "timed out"
  // when nothing came within `patience` (the connection is then closed).
  std::expected<std::optional<std::string>, Error> read(std::chrono::milliseconds patience = kPatience);
  std::expected<void, Error> write(std::string text);
  void close();

 private:
  struct Impl;
  explicit BlockingClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
