// Short overlay connections to the daemon's host socket: connect, read the
// welcome's party, send, wait for the daemon message that shows the change,
// close. Failures become the HTTP status a route answers: 502 when the
// daemon cannot be reached or the connection ends, 504 on a time-out.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "joviad/local_web/error.hpp"
#include "joviad/local_web/server/state.hpp"
#include "joviad/protocol/messages/client.hpp"
#include "joviad/protocol/messages/server.hpp"
#include "joviad/protocol/snapshot.hpp"
#include "net/websocket_client.hpp"

namespace joviad::local_web::daemon {

// Why a read gave up: the connection ended (answered 502) or the caller's
// time limit passed (answered 504).
enum class ReadError { Closed, TimedOut };

inline int status_of(ReadError error) { return error == ReadError::TimedOut ? 504 : 502; }

using Socket = std::unique_ptr<net::WebSocketClient>;

struct Link {
  Socket socket;
  protocol::PartySnapshot party;  // from the welcome
};

inline constexpr std::chrono::milliseconds kConnectLimit{4000};
inline constexpr std::chrono::milliseconds kWelcomeLimit{2000};

// A time limit on the reads of one connection: when it passes first, the
// connection is ended, so the pending read fails and `passed()` tells why.
// Make it on the executor (a strand) the connection runs on.
class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& executor, net::WebSocketClient& socket,
           std::chrono::steady_clock::duration limit);
  Deadline(Deadline&&) noexcept;
  ~Deadline();
  bool passed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Dials "ws://" + `addr`, says hello as an overlay (with `token`) and reads the
// welcome: at most 4 s in all, the welcome at most 2 s.
boost::asio::awaitable<std::expected<Link, Error>> connect_to(std::string addr, std::string token);
// The same with the daemon address and token of the state.
boost::asio::awaitable<std::expected<Link, Error>> connect(SharedState state);
// The same steps with the words a phone is shown when one fails, as a 409:
// "Host unavailable" (no connection), "Host disconnected" (the hello could
// not be sent), "Host did not reply" (no welcome within 2 s).
boost::asio::awaitable<std::expected<Link, Error>> open(std::string addr, std::string token);

// The welcome within 2 s.
boost::asio::awaitable<std::expected<protocol::PartySnapshot, ReadError>> read_welcome(net::WebSocketClient& socket);
// The welcome's party and store agent; no time limit of its own.
boost::asio::awaitable<std::expected<std::pair<protocol::PartySnapshot, std::optional<std::string>>, ReadError>>
read_welcome_with_agent(net::WebSocketClient& socket);

// Reads messages until `matcher` takes one (returns true); texts that are no
// server message and frames other than text are skipped. No time limit.
using Matcher = std::function<bool(protocol::ServerMessage&)>;
boost::asio::awaitable<std::expected<void, ReadError>> read_matching(net::WebSocketClient& socket, Matcher matcher);

// The first player of a party_state that is not in `known`.
boost::asio::awaitable<std::expected<protocol::PlayerId, ReadError>> wait_for_new_player(
    net::WebSocketClient& socket, std::set<protocol::PlayerId> known);
// A party_state whose `phones` is exactly `expected`.
boost::asio::awaitable<std::expected<void, ReadError>> wait_for_phones(net::WebSocketClient& socket,
                                                                       std::vector<protocol::PlayerId> expected);

// Sends one client message as a text frame.
boost::asio::awaitable<bool> send(net::WebSocketClient& socket, const protocol::ClientMessage& message);
// Sends a close frame; its failure is ignored.
boost::asio::awaitable<void> close(net::WebSocketClient& socket);

// Connects, closes and gives the welcome's party.
boost::asio::awaitable<std::expected<protocol::PartySnapshot, Error>> party(SharedState state);

// The overlay hello with this token (none when empty).
std::string hello_text(const std::string& token);

}  // namespace joviad::local_web::daemon
