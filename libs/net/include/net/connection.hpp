// The server side of one host-socket connection. The first four bytes a
// client sends choose the framing: exactly "GET " starts a WebSocket upgrade
// (any path; one message per text frame), anything else means one message
// per "\n"-terminated line. Both framings share one port.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/error.hpp"
#include "net/queue.hpp"
#include "net/tcp.hpp"

namespace net {

// The largest message either framing accepts: a WebSocket message, and a
// line (without its terminator).
inline constexpr std::size_t kMessageLimit = 16 * 1024 * 1024;

// The most bytes of a WebSocket upgrade request, its head and its body each.
inline constexpr std::size_t kUpgradeRequestLimit = 16 * 1024;

struct ServerOptions {
  std::size_t message_limit = kMessageLimit;
  // Origins (as url_origin gives them) that may open a WebSocket besides
  // loopback ones; see upgrade_origin_allowed.
  std::vector<std::string> allowed_origins;
  // What each connection may hold unsent.
  QueueLimits queue = {};
  // The time a client has to send its whole WebSocket upgrade request.
  std::chrono::milliseconds upgrade_time{10'000};
  // WebSocket only: when set, a connection
  // that has sent nothing for half this time is pinged, and one that stays
  // silent (no pong either) for all of it is closed; a closing handshake
  // the peer never answers gives up after it too.
  std::optional<std::chrono::milliseconds> idle_timeout{};
};

// The reading side of a connection.
class Inbound {
 public:
  virtual ~Inbound() = default;
  // The next message text; none when the peer closed the connection (end of
  // stream, WebSocket close); an error when reading failed. Lines: blank
  // and whitespace-only lines are skipped, a "\r" before the "\n" is
  // removed, a last line may end without "\n", a line must be UTF-8 and at
  // most the message limit long. WebSocket: text messages as they are (the
  // empty one too); binary, ping and pong messages are skipped.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, Error>> next_message() = 0;
};

// An open connection: its reading side and its outgoing queue, whose writer
// task already runs. Reading waits while the queue holds more than its pause
// mark, and ends with the queue's overflow error once it overflowed.
// Destroying it closes the queue.
class Connection {
 public:
  Connection(std::unique_ptr<Inbound> inbound, std::shared_ptr<OutgoingQueue> outgoing);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  Inbound& inbound() { return *inbound_; }
  const std::shared_ptr<OutgoingQueue>& outgoing() const { return outgoing_; }

  // Closes the queue and waits until the writer has written everything
  // queued (as far as the peer takes it) and closed its side.
  boost::asio::awaitable<void> finish();

 private:
  std::unique_ptr<Inbound> inbound_;
  std::shared_ptr<OutgoingQueue> outgoing_;
};

// Sets no-delay, reads the first four bytes and sets up the framing and the
// writer task. Run it on `stream.executor()`, as everything done with the
// connection afterwards. Fails with "closed before hello" when the peer
// closes before sending four bytes, with the handshake's error when a
// "GET " request is no valid upgrade (also when it is larger than
// kUpgradeRequestLimit or not complete within `upgrade_time`), and with "WebSocket origin not
// allowed: <origin>" (after a 403 answer) when upgrade_origin_allowed
// refuses the request's Origin.
boost::asio::awaitable<std::expected<Connection, Error>> open_connection(Stream stream, const ServerOptions& options);

}  // namespace net
