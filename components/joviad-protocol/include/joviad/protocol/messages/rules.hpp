// The host's rules for single client messages, as pure functions: who may
// send what, the limits of declarations and requests, the path checks of a
// phone screen, and the cleaning of room-log lines. Each refusal is the exact
// text (Error::message) the host sends back to the sender in an `error`
// message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "joviad/protocol/error.hpp"
#include "joviad/protocol/messages/client.hpp"
#include "joviad/protocol/messages/server.hpp"
#include "joviad/protocol/snapshot.hpp"

namespace joviad::protocol {

// The connection a message came from, as its hello announced it.
struct Sender {
  Role role = Role::Overlay;
  GameId game{};  // the hello's game id; empty for overlays
};

inline constexpr std::uint32_t kMaxRumbleMs = 5000;
inline constexpr std::size_t kMaxPlayerDataBytes = 65536;
inline constexpr std::size_t kMaxRoomLogChars = 120;
inline constexpr std::size_t kMaxCommandResultChars = 1000;

// The refusal that the sender's role alone earns for `message`, or none when
// the role may send it. Messages whose acceptance also depends on the host's
// state pass here and are decided by the host: quit_party from an overlay
// and retry_lobby from the lobby or an overlay (lobby recovery), room_log
// from a game (check_room_log), and rumble, which is dropped without an
// answer from anyone but a game.
std::optional<std::string_view> role_refusal(Role role, const ClientMessage& message);

// --- game session ------------------------------------------------------------------

// A room_log is taken only from the game of the active session, naming it.
std::expected<void, Error> check_room_log(const Sender& sender, const client::RoomLog& log,
                                          const PartySnapshot& party);
// A game's text as a room-log line: control characters become spaces, runs
// of white space one space, both ends trimmed; none when nothing is left;
// past kMaxRoomLogChars characters it keeps that many, trims the end and
// appends "…".
std::optional<std::string> room_log_line(std::string_view text);

// --- settings and saved data ----------------------------------------------------------

// After the night has found the player: the size limit of the data's compact
// JSON text, then the optimistic revision (`stored` is 0 when nothing is
// stored for the player and game).
std::expected<void, Error> check_player_data(const client::SavePlayerData& save,
                                             std::uint64_t stored_revision);
// "set" needs values, "undo" and "keep" need none.
std::expected<void, Error> check_settings_change(const client::ControlSettings& change);

// --- phone screens, requests and buttons -------------------------------------------

// Not empty, not starting with "/" or "\", no ":", no ".." segment (split at
// both "/" and "\").
bool is_relative_path(std::string_view path);
bool is_absolute_path(std::string_view path);

// A game's phone screen declaration checked and made the game's screen.
std::expected<CompanionScreen, Error> companion_screen(const GameId& game,
                                                       const client::DeclareCompanion& d);
// A game's plain-text request declaration checked against its size limits.
std::expected<GameCommands, Error> game_commands(const GameId& game,
                                                 const client::DeclareCommands& d);
// A game's phone buttons; an empty list means the game's buttons go.
std::expected<GameActions, Error> game_actions(const GameId& game,
                                               const client::DeclareActions& d);

// A companion_message relayed: from a game to every overlay, stamped with
// the game's own id; from an overlay to the game it names.
std::expected<server::CompanionMessage, Error> route_companion_message(
    const Sender& sender, const client::CompanionMessage& m);
// A remote request checked (shape, the game's declaration, the player) and
// passed on to the named game.
std::expected<server::GameCommand, Error> route_game_command(const client::GameCommand& c,
                                                             const PartySnapshot& party);
// A game's answer as every overlay receives it.
server::CommandResult route_command_result(const GameId& game, const client::CommandResult& r);

// A phone's button press: the message for the game and the room-log line.
struct ActionPress {
  server::ActionTriggered message;
  std::string log_line;  // "{player}: {label} ({game title})"
};
std::expected<ActionPress, Error> press_action(const client::TriggerAction& t,
                                               const PartySnapshot& party,
                                               bool game_connected);

}  // namespace joviad::protocol
