// One client connection to the host socket, in either framing: one JSON
// text per "\n"-terminated line, or one per WebSocket text frame.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace host_link {

enum class Framing { lines, websocket };

// "ws" is WebSocket; anything else lines.
Framing framing_named(std::string_view name);

class Link {
 public:
  virtual ~Link() = default;
  // The next message; none once the connection ended or failed.
  virtual boost::asio::awaitable<std::optional<std::string>> read() = 0;
  // Sends one message; false when the connection is gone. One write at a
  // time; a read may run alongside.
  virtual boost::asio::awaitable<bool> write(std::string text) = 0;
  // Ends the connection at once (no WebSocket closing handshake).
  virtual void close() = 0;
};

// Connects to "host:port"; a WebSocket link also completes the upgrade
// (path "/"). The error is a readable text.
boost::asio::awaitable<std::expected<std::unique_ptr<Link>, std::string>> connect(std::string addr, Framing framing);

}  // namespace host_link
