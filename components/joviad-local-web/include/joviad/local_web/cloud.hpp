// What the local web server asks of the cloud bridge. The bridge is optional:
// the state holds one only when the cloud service is configured, and with
// none every route answers as a host without a cloud does.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "joviad/protocol/ids.hpp"
#include "json/value.hpp"

namespace joviad::local_web {
class SharedState;
}

namespace joviad::local_web::cloud {

// A seat as the cloud knows it: one per seat held by a local or remote player.
struct Seat {
  std::uint8_t index = 0;
  std::string player{};  // the party player id, lower-case hyphenated
  std::uint64_t revision = 0;  // the player's link revision, 0 without one

  friend bool operator==(const Seat&, const Seat&) = default;
};

// A room choice made from a phone: here always a game, to play next.
struct Selection {
  std::string id{};
  std::optional<protocol::GameId> game{};
  Seat seat{};
  std::uint64_t expires = 0;  // Unix seconds
  bool start = false;
};

class Bridge {
 public:
  virtual ~Bridge() = default;
  // The cloud service's https origin, without trailing slashes.
  virtual std::string origin() const = 0;
  // The session (bearer) token; none before the lobby is registered.
  virtual std::optional<std::string> session_token() const = 0;
  // The cloud's waiting-room status, when it gave one.
  virtual std::optional<json::Value> waiting() const = 0;
  // Seat player id text to its live pairing link.
  virtual std::map<std::string, std::string> pairing_urls() const = 0;
  // Forwards a room pickup to the cloud; the HTTP status to answer.
  virtual boost::asio::awaitable<int> pickup(SharedState state, std::string pending, protocol::PlayerId player) = 0;
};

}  // namespace joviad::local_web::cloud
