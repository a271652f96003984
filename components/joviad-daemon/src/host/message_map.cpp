// Client messages to night commands: who may say what, and the mapping.
#include <type_traits>

#include "joviad/daemon/host/message_map.hpp"
#include "joviad/protocol/messages/rules.hpp"

namespace joviad::daemon {

namespace {

namespace c = protocol::client;
namespace cmd = core::command;

// A lobby's registration carries a game id too, but it is not returned: an empty result means a
// lobby or an overlay. message_to_command uses the result to fill in the sender's own id and to
// decide whether a game named in a message counts.
std::optional<GameId> sender_game(const Registration& from) {
  if (const auto* game = std::get_if<GameRegistration>(&from)) return game->game;
  return std::nullopt;
}

// The refusal of a message that the session hands to its own handlers.
std::string_view routed_refusal(HostRoute route) {
  // The switch has no default, so a compiler that checks enum coverage can point out a route added
  // without a text. Routes that share a text are stacked: lobby_ready, quit_party and switch_lobby
  // read the same.
  switch (route) {
    case HostRoute::lobby_ready:
    case HostRoute::quit_party:
    case HostRoute::retry_lobby:
    case HostRoute::apply_update:
    case HostRoute::switch_lobby: return "lobby lifecycle requires dedicated routing";
    case HostRoute::controller_frame: return "controller frames require lobby routing";
    case HostRoute::rumble: return "rumble requires input routing";
    case HostRoute::room_log: return "room log lines require dedicated routing";
    case HostRoute::player_store_drives:
    case HostRoute::playtests: return "refused without a command";
    case HostRoute::companion: return "phone screens require dedicated routing";
    case HostRoute::game_command: return "game commands require dedicated routing";
    case HostRoute::previous: break;
  }
  return "games cannot send party commands";
}

// A message refused with this text.
std::unexpected<Error> refusal(std::string_view text) {
  return std::unexpected(Error{ErrorKind::invalid_input, std::string(text)});
}

}  // namespace

// Sorts a message by its type: a route means the session has a handler of its own for it, nothing
// means message_to_command has to turn it into a command or refuse it. handle_message asks this
// first and branches on the answer. The message is read by const reference and stays whole, so it
// can still be moved on afterwards.
std::optional<HostRoute> host_route(const protocol::ClientMessage& message, const Registration& from) {
  // Matters for Previous alone. From a lobby or an overlay that gives HostRoute::previous, and the
  // session calls play_previous; from a game it gives nothing, and message_to_command then refuses
  // it.
  const bool game = std::holds_alternative<GameRegistration>(from);
  return std::visit(
      [&](const auto& m) -> std::optional<HostRoute> {
        using T = std::decay_t<decltype(m)>;
        // The branch is chosen at compile time from the message type. A type that matches none of
        // them gets no route, so it needs a branch in message_to_command: the final branch there
        // dereferences the route and relies on it being set. A new route also needs a case in the
        // session's switch and in routed_refusal.
        if constexpr (std::is_same_v<T, c::LobbyReady>) return HostRoute::lobby_ready;
        else if constexpr (std::is_same_v<T, c::QuitParty>) return HostRoute::quit_party;
        else if constexpr (std::is_same_v<T, c::RetryLobby>) return HostRoute::retry_lobby;
        else if constexpr (std::is_same_v<T, c::ApplyUpdate>) return HostRoute::apply_update;
        else if constexpr (std::is_same_v<T, c::SwitchLobby>) return HostRoute::switch_lobby;
        else if constexpr (std::is_same_v<T, c::ControllerFrame>) return HostRoute::controller_frame;
        else if constexpr (std::is_same_v<T, c::Rumble>) return HostRoute::rumble;
        else if constexpr (std::is_same_v<T, c::PlayerStoreDrives>) return HostRoute::player_store_drives;
        else if constexpr (std::is_same_v<T, c::Playtests>) return HostRoute::playtests;
        else if constexpr (std::is_same_v<T, c::RoomLog>) return HostRoute::room_log;
        else if constexpr (std::is_same_v<T, c::DeclareCompanion> || std::is_same_v<T, c::CompanionMessage> ||
                           std::is_same_v<T, c::CompanionPresence>)
          return HostRoute::companion;
        else if constexpr (std::is_same_v<T, c::DeclareCommands> || std::is_same_v<T, c::GameCommand> ||
                           std::is_same_v<T, c::CommandResult> || std::is_same_v<T, c::DeclareActions> ||
                           std::is_same_v<T, c::TriggerAction>)
          return HostRoute::game_command;
        else if constexpr (std::is_same_v<T, c::Previous>)
          return game ? std::nullopt : std::optional(HostRoute::previous);
        else
          return std::nullopt;
      },
      static_cast<const protocol::ClientVariant&>(message));
}

// Works in three steps whose order counts: routed messages are refused by type, then the sender's
// role is checked, then the fields are moved into a command. The message is taken by value because
// the last step empties it. No shared state is touched; the caller dispatches the command or
// passes the error's text on, as handle_message does.
std::expected<core::Command, Error> message_to_command(protocol::ClientMessage message, const Registration& from) {
  using Result = std::expected<core::Command, Error>;
  // Messages the session routes elsewhere are refused with their own text
  // whoever sends them; the sender's role decides the rest.
  // Previous is refused below whoever sends it (the session handles the
  // lobby's and the overlays').
  if (auto route = host_route(message, from); route && *route != HostRoute::previous) {
    return refusal(routed_refusal(*route));
  }
  // Has to stand before the visit for two reasons. It reads the message while the fields are still
  // in place, and the branches for Participation, Performance, RequestStart, DeclareSettings and
  // SavePlayerData dereference own without a test, so they count on senders that are not games
  // having been turned away here.
  if (auto refused = protocol::role_refusal(role_of(from), message)) return refusal(*refused);
  // Set when a game is the sender. With own "a", a SetSetting that names "b" still targets "a";
  // from a lobby the same message targets "b", and one that names no game passes the empty id on.
  // ControllerInput carries own as it is, so its command may hold no game.
  const std::optional<GameId> own = sender_game(from);
  // For set_setting and set_player_setting: a game changes its own game only.
  auto target = [&](std::optional<GameId> named) { return own ? own : std::move(named); };
  // Visits a mutable reference, so strings and lists are moved rather than copied. The lambda's
  // stated return type lets the branches return different command types and refusals.
  return std::visit(
      [&](auto& m) -> Result {
        using T = std::decay_t<decltype(m)>;
        // Commands are filled by position, so a reordered field in a cmd type changes what
        // arrives, silently where the types still fit. OpenOverlay and RequestOverlay become the
        // same OverlayOpened, so the difference is lost from here on. The playlist indices are not
        // compared with the playlist's length here; expected travels with them to whoever carries
        // the command out.
        if constexpr (std::is_same_v<T, c::SetPhones>) return cmd::SetPhones{std::move(m.players)};
        else if constexpr (std::is_same_v<T, c::JoinParty>)
          return cmd::JoinParty{std::move(m.name), m.seat, std::move(m.color), std::move(m.avatar), std::move(m.library)};
        else if constexpr (std::is_same_v<T, c::JoinPhonePlayer>)
          return cmd::JoinPhonePlayer{std::move(m.name), std::move(m.color), std::move(m.avatar)};
        else if constexpr (std::is_same_v<T, c::LeaveParty>) return cmd::LeaveParty{m.player_id};
        else if constexpr (std::is_same_v<T, c::RenamePlayer>) return cmd::RenamePlayer{m.player_id, std::move(m.name)};
        else if constexpr (std::is_same_v<T, c::SetPlayerSkinColor>)
          return cmd::SetPlayerSkinColor{m.player_id, std::move(m.skin_color)};
        else if constexpr (std::is_same_v<T, c::SetPlayerColor>) return cmd::SetPlayerColor{m.player_id, std::move(m.color)};
        else if constexpr (std::is_same_v<T, c::SetPlayerAvatar>)
          return cmd::SetPlayerAvatar{m.player_id, std::move(m.avatar)};
        else if constexpr (std::is_same_v<T, c::SetPlayerProfile>)
          return cmd::SetPlayerProfile{m.player_id, std::move(m.profile)};
        else if constexpr (std::is_same_v<T, c::SetCouchPosition>) return cmd::SetCouchPosition{m.player_id, m.position};
        else if constexpr (std::is_same_v<T, c::AssignSeat>) return cmd::AssignSeat{m.seat, std::move(m.occupant)};
        else if constexpr (std::is_same_v<T, c::SwapSeats>) return cmd::SwapSeats{m.a, m.b};
        else if constexpr (std::is_same_v<T, c::BindController>)
          return cmd::BindController{m.player_id, std::move(m.controller)};
        else if constexpr (std::is_same_v<T, c::SetPlaylist>) return cmd::SetPlaylist{std::move(m.entries)};
        else if constexpr (std::is_same_v<T, c::MovePlaylistEntry>)
          return cmd::MovePlaylistEntry{std::move(m.expected), static_cast<std::size_t>(m.from), static_cast<std::size_t>(m.to)};
        else if constexpr (std::is_same_v<T, c::RemovePlaylistEntry>)
          return cmd::RemovePlaylistEntry{std::move(m.expected), static_cast<std::size_t>(m.index)};
        else if constexpr (std::is_same_v<T, c::Next>) return cmd::Next{};
        else if constexpr (std::is_same_v<T, c::PlayNext>) return cmd::PlayNext{std::move(m.game)};
        else if constexpr (std::is_same_v<T, c::QueueNext>) return cmd::QueueNext{std::move(m.game)};
        else if constexpr (std::is_same_v<T, c::QueueGame>) return cmd::QueueGame{std::move(m.game), m.first};
        else if constexpr (std::is_same_v<T, c::Pause>) return cmd::Pause{};
        else if constexpr (std::is_same_v<T, c::Resume>) return cmd::Resume{};
        else if constexpr (std::is_same_v<T, c::OpenOverlay> || std::is_same_v<T, c::RequestOverlay>)
          return cmd::OverlayOpened{};
        else if constexpr (std::is_same_v<T, c::CloseOverlay>) return cmd::OverlayClosed{};
        else if constexpr (std::is_same_v<T, c::Vote>) return cmd::Vote{m.player_id, m.option};
        else if constexpr (std::is_same_v<T, c::MediaControl>) return cmd::MediaControl{m.action};
        else if constexpr (std::is_same_v<T, c::ControlSettings>)
          return cmd::ControlSettings{std::move(m.game), m.session, m.expected_revision, m.player_id, m.action,
                                      std::move(m.values)};
        else if constexpr (std::is_same_v<T, c::Participation>) return cmd::Participation{*own, m.session, m.instant_join};
        else if constexpr (std::is_same_v<T, c::Ready>) return cmd::SessionReady{m.session};
        else if constexpr (std::is_same_v<T, c::Finished>) return cmd::SessionFinished{m.session};
        else if constexpr (std::is_same_v<T, c::Progress>)
          return cmd::SessionProgress{m.session, m.percent, std::move(m.label)};
        else if constexpr (std::is_same_v<T, c::Performance>) return cmd::Performance{*own, m.session, m.sample};
        else if constexpr (std::is_same_v<T, c::RequestStart>) return cmd::RequestStart{*own};
        else if constexpr (std::is_same_v<T, c::DeclareSettings>) return cmd::DeclareSettings{*own, std::move(m.settings)};
        else if constexpr (std::is_same_v<T, c::SavePlayerData>)
          return cmd::SavePlayerData{*own, m.player_id, std::move(m.data), m.expected_revision};
        else if constexpr (std::is_same_v<T, c::ControllerInput>)
          return cmd::ControllerInput{own, m.session, std::move(m.controller)};
        else if constexpr (std::is_same_v<T, c::SetSetting>)
          return cmd::SetSetting{target(std::move(m.game)), std::move(m.key), std::move(m.value)};
        else if constexpr (std::is_same_v<T, c::SetPlayerSetting>)
          return cmd::SetPlayerSetting{target(std::move(m.game)), m.player_id, std::move(m.key), std::move(m.value)};
        else if constexpr (std::is_same_v<T, c::Hello>) return refusal("already said hello");
        else if constexpr (std::is_same_v<T, c::Previous>) return refusal("games cannot send party commands");
        else
          // Routed messages were refused above.
          return refusal(routed_refusal(*host_route(message, from)));
      },
      static_cast<protocol::ClientVariant&>(message));
}

}  // namespace joviad::daemon
