// Everything a connection sends to the host: one struct per message, and
// `ClientMessage`, the set of all of them in declaration order.
//
// A message travels as one compact JSON object whose "type" member, written
// first, is the message's snake_case tag (see `ClientMessage::tag`); the
// struct's members follow in declaration order. Which members are left out
// when empty is part of each message's JSON table (src/messages/).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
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
#include "joviad/protocol/messages/role.hpp"
#include "joviad/protocol/party.hpp"
#include "joviad/protocol/phone.hpp"
#include "joviad/protocol/playlist.hpp"
#include "joviad/protocol/playtest.hpp"
#include "joviad/protocol/session.hpp"
#include "joviad/protocol/settings.hpp"
#include "joviad/protocol/vote.hpp"

namespace joviad::protocol::client {

// --- the lobby's life and host restarts --------------------------------------
struct LobbyReady {
  bool operator==(const LobbyReady&) const = default;
};
struct QuitParty {
  bool operator==(const QuitParty&) const = default;
};
struct RetryLobby {
  bool operator==(const RetryLobby&) const = default;
};
struct ApplyUpdate {
  bool operator==(const ApplyUpdate&) const = default;
};
struct SwitchLobby {
  GameId lobby{};  // a `LobbyChoice` id from the snapshot's lobbies
  bool operator==(const SwitchLobby&) const = default;
};

// --- controllers ---------------------------------------------------------------
// Which players' phones are linked now; replaces the previous list.
struct SetPhones {
  std::vector<PlayerId> players{};
  bool operator==(const SetPhones&) const = default;
};
// Readable so that the host can refuse it: only the host publishes frames.
struct ControllerFrame {
  std::vector<ControllerState> controllers{};
  bool operator==(const ControllerFrame&) const = default;
};
// A game opts into presence updates for one of its sessions.
struct Participation {
  SessionId session{};
  bool instant_join = false;
  bool operator==(const Participation&) const = default;
};
struct Rumble {
  SessionId session{};
  std::uint8_t seat = 0;
  std::uint16_t weak = 0;
  std::uint16_t strong = 0;
  std::uint32_t ms = 0;  // the host shortens it to kMaxRumbleMs
  bool operator==(const Rumble&) const = default;
};
// Real human input on a controller; the lobby reports without a session.
// `session` is written as null when none.
struct ControllerInput {
  std::optional<SessionId> session{};
  std::string controller{};
  bool operator==(const ControllerInput&) const = default;
};

// --- handshake -------------------------------------------------------------------
struct Hello {
  Role role = Role::Game;
  std::optional<GameId> game{};
  std::optional<std::string> token{};  // the launch token from JOVIAD_TOKEN
  bool operator==(const Hello&) const = default;
};

// --- party, players and seats ----------------------------------------------------
struct JoinParty {
  std::string name{};
  std::optional<std::uint8_t> seat{};
  std::optional<std::string> color{};
  std::optional<std::string> avatar{};
  std::vector<GameId> library{};  // left out when empty
  bool operator==(const JoinParty&) const = default;
};
struct JoinPhonePlayer {
  std::string name{};
  std::optional<std::string> color{};
  std::optional<std::string> avatar{};
  bool operator==(const JoinPhonePlayer&) const = default;
};
struct LeaveParty {
  PlayerId player_id{};
  bool operator==(const LeaveParty&) const = default;
};
struct RenamePlayer {
  PlayerId player_id{};
  std::string name{};
  bool operator==(const RenamePlayer&) const = default;
};
struct SetPlayerSkinColor {
  PlayerId player_id{};
  std::string skin_color{};
  bool operator==(const SetPlayerSkinColor&) const = default;
};
struct SetPlayerColor {
  PlayerId player_id{};
  std::string color{};
  bool operator==(const SetPlayerColor&) const = default;
};
struct SetPlayerAvatar {
  PlayerId player_id{};
  std::string avatar{};
  bool operator==(const SetPlayerAvatar&) const = default;
};
// Ties the player to "local:<id>" or "account:<id>", or unties them.
// `profile` is written as null when none.
struct SetPlayerProfile {
  PlayerId player_id{};
  std::optional<std::string> profile{};
  bool operator==(const SetPlayerProfile&) const = default;
};
struct SetCouchPosition {
  PlayerId player_id{};
  std::uint8_t position = 0;  // 0 is the leftmost place
  bool operator==(const SetCouchPosition&) const = default;
};
struct AssignSeat {
  std::uint8_t seat = 0;
  SeatOccupant occupant{};
  bool operator==(const AssignSeat&) const = default;
};
struct SwapSeats {
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  bool operator==(const SwapSeats&) const = default;
};
struct BindController {
  PlayerId player_id{};
  std::string controller{};  // the opaque token, e.g. "ordinal:0"
  bool operator==(const BindController&) const = default;
};

// --- playlist --------------------------------------------------------------------
struct SetPlaylist {
  std::vector<PlaylistEntry> entries{};
  bool operator==(const SetPlaylist&) const = default;
};
// `expected` is the playlist as the sender last saw it; positions count from 0.
struct MovePlaylistEntry {
  PlaylistSnapshot expected{};
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool operator==(const MovePlaylistEntry&) const = default;
};
struct RemovePlaylistEntry {
  PlaylistSnapshot expected{};
  std::uint64_t index = 0;
  bool operator==(const RemovePlaylistEntry&) const = default;
};
struct Next {
  bool operator==(const Next&) const = default;
};
struct Previous {
  bool operator==(const Previous&) const = default;
};
struct PlayNext {
  GameId game{};
  bool operator==(const PlayNext&) const = default;
};
struct QueueNext {
  GameId game{};
  bool operator==(const QueueNext&) const = default;
};
struct QueueGame {
  GameId game{};
  bool first = false;  // head of the players' queue, else behind their picks
  bool operator==(const QueueGame&) const = default;
};

// --- flow ------------------------------------------------------------------------
struct Pause {
  bool operator==(const Pause&) const = default;
};
struct Resume {
  bool operator==(const Resume&) const = default;
};
struct OpenOverlay {
  bool operator==(const OpenOverlay&) const = default;
};
struct CloseOverlay {
  bool operator==(const CloseOverlay&) const = default;
};
struct Vote {
  PlayerId player_id{};
  VoteOption option = VoteOption::Replay;
  bool operator==(const Vote&) const = default;
};
struct MediaControl {
  MediaAction action = MediaAction::PlayPause;
  bool operator==(const MediaControl&) const = default;
};

// --- settings and saved data -----------------------------------------------------
// Without `game`, the active session's game; a game's own messages always
// change its own game.
struct SetSetting {
  std::optional<GameId> game{};
  std::string key{};
  SettingValue value{};
  bool operator==(const SetSetting&) const = default;
};
struct SetPlayerSetting {
  std::optional<GameId> game{};
  PlayerId player_id{};
  std::string key{};
  SettingValue value{};
  bool operator==(const SetPlayerSetting&) const = default;
};
// `data` is any JSON value, null included; without `expected_revision` the
// save overwrites whatever is stored.
struct SavePlayerData {
  PlayerId player_id{};
  json::Value data{};
  std::optional<std::uint64_t> expected_revision{};
  bool operator==(const SavePlayerData&) const = default;
};
// The nil session stands for "neither active nor warm".
struct ControlSettings {
  GameId game{};
  SessionId session{};
  std::uint64_t expected_revision = 0;
  PlayerId player_id{};
  SettingsAction action = SettingsAction::Set;
  SettingsMap values{};  // always written, {} when empty
  bool operator==(const ControlSettings&) const = default;
};

// --- handed over by the cloud bridge ---------------------------------------------
struct PlayerStoreDrives {
  std::string url{};                          // the sync hub's WebSocket address
  std::map<std::string, std::string> drives{};
  bool operator==(const PlayerStoreDrives&) const = default;
};
struct Playtests {
  std::vector<Playtest> playtests{};
  bool operator==(const Playtests&) const = default;
};

// --- game session reports --------------------------------------------------------
struct Ready {
  SessionId session{};
  bool operator==(const Ready&) const = default;
};
struct Finished {
  SessionId session{};
  bool operator==(const Finished&) const = default;
};
struct RoomLog {
  SessionId session{};
  std::string text{};  // cleaned by room_log_line before it reaches the log
  bool operator==(const RoomLog&) const = default;
};
struct Performance {
  SessionId session{};
  PerformanceSample sample{};
  bool operator==(const Performance&) const = default;
};
struct Progress {
  SessionId session{};
  std::uint8_t percent = 0;  // above 100 is read as it is
  std::optional<std::string> label{};
  bool operator==(const Progress&) const = default;
};
struct RequestOverlay {
  bool operator==(const RequestOverlay&) const = default;
};
struct RequestStart {
  bool operator==(const RequestStart&) const = default;
};

// --- declarations and phone traffic ----------------------------------------------
struct DeclareSettings {
  std::vector<SettingSpec> settings{};  // empty: the game declares none
  bool operator==(const DeclareSettings&) const = default;
};
// Note the member order: `root` before `entry`, unlike `CompanionScreen`.
struct DeclareCompanion {
  std::optional<std::string> root{};
  std::optional<std::string> entry{};
  std::optional<CompanionApp> app{};
  bool operator==(const DeclareCompanion&) const = default;
};
// From a game `game` is ignored and `player_id` picks the phones (none: all);
// from the web server both name the phone screen that sent `data`.
struct CompanionMessage {
  std::optional<GameId> game{};
  std::optional<PlayerId> player_id{};
  json::Value data{};
  bool operator==(const CompanionMessage&) const = default;
};
struct DeclareCommands {
  std::string description{};
  std::vector<std::string> examples{};  // left out when empty
  std::optional<std::string> mcp{};     // path of the game's tool token file
  bool operator==(const DeclareCommands&) const = default;
};
struct GameCommand {
  GameId game{};
  PlayerId player_id{};
  std::string id{};  // chosen by the requester, echoed by the answer
  std::string text{};
  bool operator==(const GameCommand&) const = default;
};
struct CommandResult {
  std::string id{};
  bool ok = false;
  std::string message{};
  bool operator==(const CommandResult&) const = default;
};
// An empty list removes the game's buttons; always written.
struct DeclareActions {
  std::vector<GameAction> actions{};
  bool operator==(const DeclareActions&) const = default;
};
struct TriggerAction {
  GameId game{};
  PlayerId player_id{};
  std::string key{};
  bool operator==(const TriggerAction&) const = default;
};
struct CompanionPresence {
  GameId game{};
  PlayerId player_id{};
  bool connected = false;
  bool operator==(const CompanionPresence&) const = default;
};

}  // namespace joviad::protocol::client

namespace joviad::protocol {

// The alternatives in declaration order: the index of an alternative is the
// index of its tag in `ClientMessage::tags()`.
using ClientVariant = std::variant<
    client::LobbyReady, client::QuitParty, client::RetryLobby, client::ApplyUpdate,
    client::SwitchLobby, client::SetPhones, client::ControllerFrame, client::Participation,
    client::Rumble, client::ControllerInput, client::Hello, client::JoinParty,
    client::JoinPhonePlayer, client::LeaveParty, client::RenamePlayer,
    client::SetPlayerSkinColor, client::SetPlayerColor, client::SetPlayerAvatar,
    client::SetPlayerProfile, client::SetCouchPosition, client::AssignSeat, client::SwapSeats,
    client::BindController, client::SetPlaylist, client::MovePlaylistEntry,
    client::RemovePlaylistEntry, client::Next, client::Previous, client::PlayNext,
    client::QueueNext, client::QueueGame, client::Pause, client::Resume, client::OpenOverlay,
    client::CloseOverlay, client::Vote, client::MediaControl, client::SetSetting,
    client::SetPlayerSetting, client::SavePlayerData, client::ControlSettings,
    client::PlayerStoreDrives, client::Playtests, client::Ready, client::Finished,
    client::RoomLog, client::Performance, client::Progress, client::RequestOverlay,
    client::RequestStart, client::DeclareSettings, client::DeclareCompanion,
    client::CompanionMessage, client::DeclareCommands, client::GameCommand,
    client::CommandResult, client::DeclareActions, client::TriggerAction,
    client::CompanionPresence>;

// One message from a connection to the host. A plain value: use it as the
// std::variant it is (std::visit, std::get_if, holds_alternative).
struct ClientMessage : ClientVariant {
  using Variant = ClientVariant;
  using ClientVariant::ClientVariant;
  using ClientVariant::operator=;

  // The 59 tags in declaration order.
  static std::span<const std::string_view> tags();
  std::string_view tag() const { return tags()[index()]; }

  // Reads exactly one message from the whole text. The error's display text
  // is what the host puts after "bad message: ".
  static std::expected<ClientMessage, json::Error> from_json(std::string_view text);
  // One compact JSON object, "type" first; never fails.
  std::string to_json() const;

  // Copying, moving, destroying and comparing are compiled once in the
  // library: with this many alternatives they are costly to instantiate in
  // every file that handles messages.
  ClientMessage();
  ClientMessage(const ClientMessage&);
  ClientMessage(ClientMessage&&) noexcept;
  ClientMessage& operator=(const ClientMessage&);
  ClientMessage& operator=(ClientMessage&&) noexcept;
  ~ClientMessage();
  friend bool operator==(const ClientMessage& a, const ClientMessage& b);
};

}  // namespace joviad::protocol
