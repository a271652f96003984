// What the web server and a remote room (the cloud bridge) share: the
// records of a player's choice made away from the TV (a seat as the cloud
// knows it, a selection, a settings or console command) and the remote
// room's interface, which the web server's state holds when the host has
// one. Local phones' choices are carried out through the same records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "joviad/protocol/ids.hpp"
#include "joviad/protocol/settings.hpp"
#include "json/value.hpp"

namespace json {
struct RecordTable;
}

namespace joviad::local_web {
class SharedState;
}

namespace joviad::local_web::settings {

// A change to the party's settings as a phone asks it: the action, the
// session whose controls it read ("instance"; the nil id while the game
// waits), the revision it saw and, to set, the new values. Unknown members
// are refused.
struct Command {
  protocol::SettingsAction action = protocol::SettingsAction::Set;
  protocol::SessionId instance{};
  std::uint64_t expected_revision = 0;
  protocol::SettingsMap values{};

  friend bool operator==(const Command&, const Command&) = default;
};

// A console command or question typed for the running game.
struct GameCommand {
  std::string text{};

  friend bool operator==(const GameCommand&, const GameCommand&) = default;
};

const json::RecordTable& json_record(const Command*);
const json::RecordTable& json_record(const GameCommand*);

}  // namespace joviad::local_web::settings

namespace joviad::local_web::cloud {

// A seat as the cloud knows it: one per seat held by a local or remote player.
struct Seat {
  std::uint8_t index = 0;
  std::string player{};  // the party player id, lower-case hyphenated
  std::uint64_t revision = 0;  // the player's link revision, 0 without one

  friend bool operator==(const Seat&, const Seat&) = default;
};

// A remote player's request: a settings command, a playlist edit, a console
// command, or else a game choice.
struct Selection {
  std::optional<settings::Command> command{};
  std::optional<json::Value> edit{};
  std::optional<settings::GameCommand> game_command{};
  std::string id{};
  protocol::GameId game{};
  Seat seat{};
  std::uint64_t expires = 0;  // Unix seconds; void from this second on
  bool start = false;
};

const json::RecordTable& json_record(const Seat*);
const json::RecordTable& json_record(const Selection*);

}  // namespace joviad::local_web::cloud

namespace joviad::local_web {

// A remote room service the host has: the web server asks it for pairing
// links and the waiting room, hands it the pickups of remote phone seats
// and starts its loop. Implemented by the cloud bridge; calls may come from
// any thread.
class RemoteRoom {
 public:
  virtual ~RemoteRoom() = default;

  // The service's origin, as configured.
  virtual const std::string& origin() const = 0;
  // The session token registration gave; none before.
  virtual std::optional<std::string> session_token() const = 0;
  // Replaces the session token (a carried one at start-up).
  virtual void resume_session(std::optional<std::string> token) const = 0;
  // {"room_code", "pending"} after a poll, {} before.
  virtual json::Value waiting() const = 0;
  // Player text to its live pairing link, for the seats still listed.
  virtual std::map<std::string, std::string> pairing_urls() const = 0;
  // The pairing link for the seat a phone page's query names, when the
  // service gives one soon enough.
  virtual boost::asio::awaitable<std::optional<std::string>> pairing_link(
      std::map<std::string, std::string> query) const = 0;
  // The room pickup of a pending remote phone seat: the HTTP status to answer.
  virtual boost::asio::awaitable<int> pickup(SharedState state, std::string pending,
                                             protocol::PlayerId player) const = 0;
  // Asks the service's loop to look at the room at once.
  virtual void wake() const = 0;
  // The service's loop over the web server's state; never returns.
  virtual boost::asio::awaitable<void> serve(SharedState state) const = 0;
};

}  // namespace joviad::local_web
