// What goes into the night (Command) and what comes out (Effect, with the
// GameCommand that one game is told). Plain values; variant order matters
// (the quiet-time rule and the debug log follow it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "joviad/core/state.hpp"
#include "joviad/protocol/party.hpp"
#include "joviad/protocol/playlist.hpp"
#include "joviad/protocol/session.hpp"
#include "joviad/protocol/settings.hpp"
#include "joviad/protocol/vote.hpp"
#include "json/value.hpp"

namespace joviad::core {

using protocol::SettingsMap;

namespace command {
// Expands to a defaulted memberwise comparison. As a friend rather than a constructor it leaves
// each struct an aggregate, so it can still be built with braces. If a field's type has no ==, the
// default is deleted and the error shows up only where two values are compared. The text has no
// final semicolon because each use supplies one.
#define JOVIAD_EQ(T) friend bool operator==(const T&, const T&) = default
struct Participation { GameId game{}; SessionId session{}; bool instant_join = false; JOVIAD_EQ(Participation); };
// Game and session are separate optionals, so either can be missing without the other; test each
// before use.
struct ControllerInput { std::optional<GameId> game{}; std::optional<SessionId> session{}; std::string controller{}; JOVIAD_EQ(ControllerInput); };
struct ControllerJoin { std::string controller{}; JOVIAD_EQ(ControllerJoin); };
// A count of signed nanoseconds, so 1.5 s arrives as 1,500,000,000. Plain chrono addition does not
// saturate, so code that sums ticks has to guard against overflow itself.
struct PresenceTick { Duration elapsed{}; JOVIAD_EQ(PresenceTick); };
struct GameConnected { GameId game{}; JOVIAD_EQ(GameConnected); };
struct GameDisconnected { GameId game{}; JOVIAD_EQ(GameDisconnected); };
struct JoinParty {
  std::string name{};
  // Seat 0 is a real value and differs from no seat, so test whether the optional holds something
  // instead of comparing with 0.
  std::optional<std::uint8_t> seat{};
  std::optional<std::string> color{};
  std::optional<std::string> avatar{};
  std::vector<GameId> library{};
  JOVIAD_EQ(JoinParty);
};
struct LeaveParty { PlayerId player_id{}; JOVIAD_EQ(LeaveParty); };
struct JoinPhonePlayer { std::string name{}; std::optional<std::string> color{}; std::optional<std::string> avatar{}; JOVIAD_EQ(JoinPhonePlayer); };
struct SetPhones { std::vector<PlayerId> players{}; JOVIAD_EQ(SetPhones); };
struct RenamePlayer { PlayerId player_id{}; std::string name{}; JOVIAD_EQ(RenamePlayer); };
struct SetPlayerSkinColor { PlayerId player_id{}; std::string skin_color{}; JOVIAD_EQ(SetPlayerSkinColor); };
struct SetPlayerColor { PlayerId player_id{}; std::string color{}; JOVIAD_EQ(SetPlayerColor); };
struct SetPlayerAvatar { PlayerId player_id{}; std::string avatar{}; JOVIAD_EQ(SetPlayerAvatar); };
// No profile and an empty profile string are different values and compare unequal.
struct SetPlayerProfile { PlayerId player_id{}; std::optional<std::string> profile{}; JOVIAD_EQ(SetPlayerProfile); };
struct SetCouchPosition { PlayerId player_id{}; std::uint8_t position = 0; JOVIAD_EQ(SetCouchPosition); };
struct AssignSeat { std::uint8_t seat = 0; protocol::SeatOccupant occupant{}; JOVIAD_EQ(AssignSeat); };
struct SwapSeats { std::uint8_t a = 0; std::uint8_t b = 0; JOVIAD_EQ(SwapSeats); };
struct BindController { PlayerId player_id{}; std::string controller{}; JOVIAD_EQ(BindController); };
struct SetPlaylist { std::vector<protocol::PlaylistEntry> entries{}; JOVIAD_EQ(SetPlaylist); };
// An index means something only against the list the sender was looking at, so that list travels
// along in the form Playlist::matches accepts. For example, from = 2 in [A, B, C, D] is C, but
// once A has been removed the same index points at D.
struct MovePlaylistEntry { protocol::PlaylistSnapshot expected{}; std::size_t from = 0; std::size_t to = 0; JOVIAD_EQ(MovePlaylistEntry); };
struct RemovePlaylistEntry { protocol::PlaylistSnapshot expected{}; std::size_t index = 0; JOVIAD_EQ(RemovePlaylistEntry); };
struct Next { JOVIAD_EQ(Next); };
struct PlayNext { GameId game{}; JOVIAD_EQ(PlayNext); };
struct QueueNext { GameId game{}; JOVIAD_EQ(QueueNext); };
struct QueueGame { GameId game{}; bool first = false; JOVIAD_EQ(QueueGame); };
// to_game has its own Pause and Resume. These two are commands to the night, those are messages to
// a game; they are unrelated types, so keep the namespace when naming them.
struct Pause { JOVIAD_EQ(Pause); };
struct Resume { JOVIAD_EQ(Resume); };
struct OverlayOpened { JOVIAD_EQ(OverlayOpened); };
struct OverlayClosed { JOVIAD_EQ(OverlayClosed); };
struct RequestStart { GameId game{}; JOVIAD_EQ(RequestStart); };
struct Vote { PlayerId player_id{}; protocol::VoteOption option{}; JOVIAD_EQ(Vote); };
struct SessionReady { SessionId session{}; JOVIAD_EQ(SessionReady); };
struct SessionFinished { SessionId session{}; JOVIAD_EQ(SessionFinished); };
struct Performance { GameId game{}; SessionId session{}; protocol::PerformanceSample sample{}; JOVIAD_EQ(Performance); };
// The percentage and label have the same types as Session::progress and Session::progress_label.
// The type itself admits values up to 255.
struct SessionProgress { SessionId session{}; std::uint8_t percent = 0; std::optional<std::string> label{}; JOVIAD_EQ(SessionProgress); };
struct InstallProgress { protocol::InstallStatus status{}; JOVIAD_EQ(InstallProgress); };
// The field type must stay qualified: inside this struct a bare NowPlaying names the struct
// itself. An empty track is a value of its own, distinct from a track with blank fields.
struct NowPlaying { std::optional<protocol::NowPlaying> track{}; JOVIAD_EQ(NowPlaying); };
struct MediaControl { protocol::MediaAction action{}; JOVIAD_EQ(MediaControl); };
struct DeclareSettings { GameId game{}; std::vector<protocol::SettingSpec> settings{}; JOVIAD_EQ(DeclareSettings); };
struct SetPlayerSetting { std::optional<GameId> game{}; PlayerId player_id{}; std::string key{}; protocol::SettingValue value{}; JOVIAD_EQ(SetPlayerSetting); };
// The document can be any JSON value. Leaving out expected_revision differs from sending revision
// 0.
struct SavePlayerData { GameId game{}; PlayerId player_id{}; json::Value data{}; std::optional<std::uint64_t> expected_revision{}; JOVIAD_EQ(SavePlayerData); };
// Holds whole maps, in the same two types that load_player_settings and load_player_data take:
// owner first, then game.
struct PlayerStoreSynced { protocol::NestedSettingsMap settings{}; PlayerDataMap data{}; JOVIAD_EQ(PlayerStoreSynced); };
struct SetSetting { std::optional<GameId> game{}; std::string key{}; protocol::SettingValue value{}; JOVIAD_EQ(SetSetting); };
// Game and session together are what Session::is checks, which tells a current run from an earlier
// run of the same game. Unlike in SavePlayerData, the expected revision cannot be left out.
// Several keys can travel in one command through values.
struct ControlSettings {
  GameId game{};
  SessionId session{};
  std::uint64_t expected_revision = 0;
  PlayerId player_id{};
  protocol::SettingsAction action{};
  SettingsMap values{};
  JOVIAD_EQ(ControlSettings);
};
}  // namespace command

using CommandVariant = std::variant<
    command::Participation, command::ControllerInput, command::ControllerJoin, command::PresenceTick,
    command::GameConnected, command::GameDisconnected, command::JoinParty, command::LeaveParty,
    command::JoinPhonePlayer, command::SetPhones, command::RenamePlayer, command::SetPlayerSkinColor,
    command::SetPlayerColor, command::SetPlayerAvatar, command::SetPlayerProfile,
    command::SetCouchPosition, command::AssignSeat, command::SwapSeats, command::BindController,
    command::SetPlaylist, command::MovePlaylistEntry, command::RemovePlaylistEntry, command::Next,
    command::PlayNext, command::QueueNext, command::QueueGame, command::Pause, command::Resume,
    command::OverlayOpened, command::OverlayClosed, command::RequestStart, command::Vote,
    command::SessionReady, command::SessionFinished, command::Performance,
    command::SessionProgress, command::InstallProgress, command::NowPlaying, command::MediaControl,
    command::DeclareSettings, command::SetPlayerSetting, command::SavePlayerData,
    command::PlayerStoreSynced, command::SetSetting, command::ControlSettings>;

// One command to the night. A plain value: use it as the std::variant it is.
// Copying, moving, destroying and comparing are compiled once in the library:
// with this many alternatives they are costly to instantiate everywhere.
struct Command : CommandVariant {
  using Variant = CommandVariant;
  using CommandVariant::CommandVariant;
  using CommandVariant::operator=;
  // The inherited constructors cover conversion from an alternative, as in Command c =
  // command::Next{}, but a using-declaration does not bring in the default, copy and move
  // constructors. Declaring the copy constructor also suppresses the implicit default and move
  // ones, so each is declared here.
  Command();
  Command(const Command&);
  // noexcept lets a std::vector of commands move its elements when it grows instead of copying
  // them. It is also a promise: an exception escaping the move would end the program.
  Command(Command&&) noexcept;
  Command& operator=(const Command&);
  Command& operator=(Command&&) noexcept;
  ~Command();
  // An exact, non-template match, so a == b picks this over the std::variant comparison template,
  // which would otherwise be instantiated in each file that compares commands. a != b is rewritten
  // to use it too.
  friend bool operator==(const Command& a, const Command& b);
};

// What a ToGame effect tells one game about one of its sessions.
namespace to_game {
// Seats, players and presence are held by value, so the message stays valid after the night has
// moved on. Prepare carries the same without presence, and PlayersUpdated the players alone.
struct PartyUpdated {
  std::vector<protocol::Seat> seats{};
  std::vector<protocol::Player> players{};
  std::vector<protocol::PlayerPresence> presence{};
  JOVIAD_EQ(PartyUpdated);
};
struct Prepare { std::vector<protocol::Seat> seats{}; std::vector<protocol::Player> players{}; JOVIAD_EQ(Prepare); };
struct PlayersUpdated { std::vector<protocol::Player> players{}; JOVIAD_EQ(PlayersUpdated); };
struct Start { JOVIAD_EQ(Start); };
struct Pause { JOVIAD_EQ(Pause); };
struct Resume { JOVIAD_EQ(Resume); };
struct Dispose { JOVIAD_EQ(Dispose); };
}  // namespace to_game

using GameCommand = std::variant<to_game::PartyUpdated, to_game::Prepare, to_game::PlayersUpdated,
                                 to_game::Start, to_game::Pause, to_game::Resume, to_game::Dispose>;

namespace effect {
// The address sits here, once, which is why Start, Pause, Resume and Dispose need no fields to say
// which session they mean.
struct ToGame { GameId game{}; SessionId session{}; GameCommand command{}; JOVIAD_EQ(ToGame); };
// Carries no state; Joviad::snapshot() gives the current picture.
struct StateChanged { JOVIAD_EQ(StateChanged); };
struct Launch { GameId game{}; JOVIAD_EQ(Launch); };
struct SettingsAccepted { GameId game{}; SessionId session{}; std::uint64_t revision = 0; JOVIAD_EQ(SettingsAccepted); };
struct SettingChanged { GameId game{}; std::string key{}; protocol::SettingValue value{}; JOVIAD_EQ(SettingChanged); };
struct MediaControl { protocol::MediaAction action{}; JOVIAD_EQ(MediaControl); };
// PartyOver and RoomClosed have no fields, so only the active alternative of the variant tells
// them apart.
struct PartyOver { JOVIAD_EQ(PartyOver); };
struct RoomClosed { JOVIAD_EQ(RoomClosed); };
struct LobbyFocus { GameId game{}; bool active = false; JOVIAD_EQ(LobbyFocus); };
struct PlayerSettings { GameId game{}; PlayerId player_id{}; SettingsMap values{}; JOVIAD_EQ(PlayerSettings); };
// Names no owner or game; the complete map comes from Joviad::saved_player_settings().
struct PlayerSettingsStored { JOVIAD_EQ(PlayerSettingsStored); };
// Addressed to a game by player id, whereas PlayerDataStored names the owner string. The revision
// has the type that SavePlayerData::expected_revision takes.
struct PlayerData { GameId game{}; PlayerId player_id{}; json::Value data{}; std::uint64_t revision = 0; JOVIAD_EQ(PlayerData); };
// Holds exactly the two arguments of Joviad::saved_player_data, so the document is looked up there
// and not copied into the effect.
struct PlayerDataStored { std::string owner{}; GameId game{}; JOVIAD_EQ(PlayerDataStored); };
struct Reject { std::string reason{}; JOVIAD_EQ(Reject); };
#undef JOVIAD_EQ
}  // namespace effect

using Effect = std::variant<effect::ToGame, effect::StateChanged, effect::Launch,
                            effect::SettingsAccepted, effect::SettingChanged, effect::MediaControl,
                            effect::PartyOver, effect::RoomClosed, effect::LobbyFocus,
                            effect::PlayerSettings, effect::PlayerSettingsStored,
                            effect::PlayerData, effect::PlayerDataStored, effect::Reject>;

using Effects = std::vector<Effect>;

// Whether a person caused the command (it sets the quiet time back to zero).
bool person_caused(const Command& cmd);

}  // namespace joviad::core
