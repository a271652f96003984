// Everything the host sends to a connection: one struct per message, and
// `ServerMessage`, the set of all of them in declaration order. Tags shared
// with `ClientMessage` (controller_frame, pause, resume, companion_message,
// game_command, command_result, companion_presence) are distinct types here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"
#include "joviad/protocol/ids.hpp"
#include "joviad/protocol/lobby.hpp"
#include "joviad/protocol/party.hpp"
#include "joviad/protocol/settings.hpp"
#include "joviad/protocol/snapshot.hpp"

namespace joviad::protocol::server {

// Every connected controller; a controller missing from a frame is released.
struct ControllerFrame {
  std::vector<ControllerState> controllers{};
  bool operator==(const ControllerFrame&) const = default;
};
// The whole seat, player and presence picture for a game that opted in.
struct PartyUpdated {
  SessionId session{};
  std::vector<Seat> seats{};
  std::vector<Player> players{};
  std::vector<PlayerPresence> presence{};
  bool operator==(const PartyUpdated&) const = default;
};
// The players the session was prepared with, with new details.
struct PlayersUpdated {
  SessionId session{};
  std::vector<Player> players{};
  bool operator==(const PlayersUpdated&) const = default;
};
// The answer to an accepted hello.
struct Welcome {
  static constexpr std::uint32_t kProtocolVersion = 1;
  static constexpr std::uint32_t kGodotSdk = 8;

  std::uint32_t protocol_version = kProtocolVersion;
  PartySnapshot party{};                   // in the view of the receiving role
  std::uint32_t godot_sdk = 0;             // 0 when absent on reading; always written
  std::optional<std::string> store_agent{};  // overlays only, while the store has an agent
  bool operator==(const Welcome&) const = default;
};
struct PartyState {
  PartySnapshot party{};
  bool operator==(const PartyState&) const = default;
};
// Warm up a new session for these seats, then answer ready.
struct Prepare {
  SessionId session{};
  GameId game{};
  std::vector<Seat> seats{};
  std::vector<Player> players{};
  bool operator==(const Prepare&) const = default;
};
struct Start {
  SessionId session{};
  bool operator==(const Start&) const = default;
};
struct Pause {
  SessionId session{};
  bool operator==(const Pause&) const = default;
};
struct Resume {
  SessionId session{};
  bool operator==(const Resume&) const = default;
};
struct Dispose {
  SessionId session{};
  bool operator==(const Dispose&) const = default;
};
// The receipt for a control_settings; the nil session comes back nil.
struct SettingsAccepted {
  GameId game{};
  SessionId session{};
  std::uint64_t revision = 0;
  bool operator==(const SettingsAccepted&) const = default;
};
struct SettingChanged {
  GameId game{};
  std::string key{};
  SettingValue value{};
  bool operator==(const SettingChanged&) const = default;
};
struct PlayerSettings {
  GameId game{};
  PlayerId player_id{};
  SettingsMap values{};
  bool operator==(const PlayerSettings&) const = default;
};
struct PlayerData {
  GameId game{};
  PlayerId player_id{};
  json::Value data{};
  std::uint64_t revision = 0;
  bool operator==(const PlayerData&) const = default;
};
// To the lobby: true when it owns the screen again.
struct LobbyFocus {
  bool active = false;
  bool operator==(const LobbyFocus&) const = default;
};
struct CompanionMessage {
  GameId game{};
  std::optional<PlayerId> player_id{};  // to overlays: none addresses every phone screen
  json::Value data{};
  bool operator==(const CompanionMessage&) const = default;
};
struct GameCommand {
  GameId game{};
  PlayerId player_id{};
  std::string id{};
  std::string text{};
  bool operator==(const GameCommand&) const = default;
};
struct CommandResult {
  GameId game{};  // the game that answered
  std::string id{};
  bool ok = false;
  std::string message{};  // at most kMaxCommandResultChars characters
  bool operator==(const CommandResult&) const = default;
};
struct ActionTriggered {
  std::string key{};
  PlayerId player_id{};
  bool operator==(const ActionTriggered&) const = default;
};
struct CompanionPresence {
  PlayerId player_id{};
  bool connected = false;
  bool operator==(const CompanionPresence&) const = default;
};
// One English sentence: what was refused or could not be read.
struct Error {
  std::string message{};
  bool operator==(const Error&) const = default;
};

}  // namespace joviad::protocol::server

namespace joviad::protocol {

// The alternatives in declaration order: the index of an alternative is the
// index of its tag in `ServerMessage::tags()`.
using ServerVariant = std::variant<
    server::ControllerFrame, server::PartyUpdated, server::PlayersUpdated, server::Welcome,
    server::PartyState, server::Prepare, server::Start, server::Pause, server::Resume,
    server::Dispose, server::SettingsAccepted, server::SettingChanged, server::PlayerSettings,
    server::PlayerData, server::LobbyFocus, server::CompanionMessage, server::GameCommand,
    server::CommandResult, server::ActionTriggered, server::CompanionPresence, server::Error>;

// One message from the host to a connection; a plain value like ClientMessage.
struct ServerMessage : ServerVariant {
  using Variant = ServerVariant;
  using ServerVariant::ServerVariant;
  using ServerVariant::operator=;

  // The 21 tags in declaration order.
  static std::span<const std::string_view> tags();
  std::string_view tag() const { return tags()[index()]; }

  static std::expected<ServerMessage, json::Error> from_json(std::string_view text);
  std::string to_json() const;

  // Copying, moving, destroying and comparing are compiled once in the
  // library: with this many alternatives they are costly to instantiate in
  // every file that handles messages.
  ServerMessage();
  ServerMessage(const ServerMessage&);
  ServerMessage(ServerMessage&&) noexcept;
  ServerMessage& operator=(const ServerMessage&);
  ServerMessage& operator=(ServerMessage&&) noexcept;
  ~ServerMessage();
  friend bool operator==(const ServerMessage& a, const ServerMessage& b);
};

}  // namespace joviad::protocol
