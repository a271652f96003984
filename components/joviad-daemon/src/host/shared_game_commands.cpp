// Plain-text requests, phone buttons and phone screens: declarations kept
// for the snapshot, and the traffic relayed between games and overlays.
#include "joviad/daemon/host/shared.hpp"
#include "joviad/protocol/codecs/json.hpp"
#include "joviad/protocol/messages/rules.hpp"
#include "log_targets.hpp"

namespace joviad::daemon {

namespace {

const logging::Logger& log = daemon_log();
namespace c = protocol::client;
namespace server = protocol::server;

// The game id comes from the registration, not from the message, so a declaration is filed under
// the connection that sent it. An overlay has no game and gets an empty id.
protocol::Sender sender_of(const Registration& from) {
  if (const auto* game = std::get_if<GameRegistration>(&from)) return {role_of(from), game->game};
  if (const auto* lobby = std::get_if<LobbyRegistration>(&from)) return {role_of(from), lobby->game};
  return {role_of(from), {}};
}

void refuse(Outbox& reply, std::string text) { send(reply, server::Error{std::move(text)}); }

}  // namespace

// Each branch validates through a protocol helper before anything is stored or relayed. A refusal
// goes back to the sender alone and leaves the declarations as they were.
void Shared::game_command(const protocol::ClientMessage& message, const Registration& from, Outbox& reply) {
  const protocol::Sender sender = sender_of(from);
  if (auto refusal = protocol::role_refusal(sender.role, message)) return refuse(reply, std::string(*refusal));
  // Serialises once and pushes the same text to each overlay.
  auto to_overlays = [&](const protocol::ServerMessage& out) {
    std::string text = out.to_json();
    for (const auto& [number, outbox] : connections.overlays) outbox->push(text);
  };
  if (const auto* declaration = std::get_if<c::DeclareCommands>(&message)) {
    auto accepted = protocol::game_commands(sender.game, *declaration);
    if (!accepted) return refuse(reply, accepted.error().message);
    log.info({{"game", sender.game}}, "game accepts plain-text requests");
    // Keyed by game, so a repeated declaration replaces the earlier one. Broadcast at once, since
    // overlays learn the commands from the snapshot.
    declared.commands[sender.game] = std::move(*accepted);
    broadcast_party();
  } else if (const auto* request = std::get_if<c::GameCommand>(&message)) {
    // Needs the full snapshot() rather than the night's own, because with_host_state is what adds
    // the declared commands.
    auto routed = protocol::route_game_command(*request, snapshot());
    if (!routed) return refuse(reply, routed.error().message);
    send_to_game(request->game, *routed);
  } else if (const auto* result = std::get_if<c::CommandResult>(&message)) {
    // Goes to every connected overlay, not just the one that asked.
    to_overlays(protocol::route_command_result(sender.game, *result));
  } else if (const auto* buttons = std::get_if<c::DeclareActions>(&message)) {
    auto accepted = protocol::game_actions(sender.game, *buttons);
    if (!accepted) return refuse(reply, accepted.error().message);
    // An empty list withdraws the buttons. The entry is erased because with_host_state lists each
    // one it finds, and would otherwise send the game with no buttons.
    if (accepted->actions.empty()) {
      declared.actions.erase(sender.game);
    } else {
      declared.actions[sender.game] = std::move(accepted->actions);
    }
    broadcast_party();
  } else if (const auto* press = std::get_if<c::TriggerAction>(&message)) {
    // Whether the game is connected is passed in here because send_to_game would drop the press
    // without a word, and the sender would get no answer.
    auto pressed = protocol::press_action(*press, snapshot(), connections.games.contains(press->game));
    if (!pressed) return refuse(reply, pressed.error().message);
    send_to_game(press->game, pressed->message);
    // Logged only after the press was accepted and sent, and before the broadcast, so that the
    // overlays' activity list includes it.
    room_log.push({std::move(pressed->log_line), press->game, std::nullopt, protocol::ActivityKind::Action});
    broadcast_party();
  }
}

// Handles phone screens in the same way: the role check comes first, declarations are kept for the
// snapshot, and messages are relayed without being stored.
void Shared::companion(const protocol::ClientMessage& message, const Registration& from, Outbox& reply) {
  const protocol::Sender sender = sender_of(from);
  if (auto refusal = protocol::role_refusal(sender.role, message)) return refuse(reply, std::string(*refusal));
  if (const auto* declaration = std::get_if<c::DeclareCompanion>(&message)) {
    auto screen = protocol::companion_screen(sender.game, *declaration);
    if (!screen) return refuse(reply, screen.error().message);
    // Logged before the screen is moved into the map on the next line.
    log.info({{"game", sender.game}, {"screen", protocol::write_json(*screen)}}, "game declared a phone screen");
    declared.companions[sender.game] = std::move(*screen);
    broadcast_party();
  } else if (const auto* relayed = std::get_if<c::CompanionMessage>(&message)) {
    auto routed = protocol::route_companion_message(sender, *relayed);
    if (!routed) return refuse(reply, routed.error().message);
    // The sender's role decides the direction. What a game sends goes to all overlays; anything
    // else goes to the one game named in the routed message, and is dropped if that game isn't
    // connected.
    if (sender.role == protocol::Role::Game) {
      std::string text = protocol::ServerMessage(*routed).to_json();
      for (const auto& [number, outbox] : connections.overlays) outbox->push(text);
    } else {
      send_to_game(routed->game, *routed);
    }
  } else if (const auto* presence = std::get_if<c::CompanionPresence>(&message)) {
    // The game id serves only to pick the connection and is not repeated in the message. No
    // broadcast follows, as nothing in the snapshot changes.
    send_to_game(presence->game, server::CompanionPresence{presence->player_id, presence->connected});
  }
}

}  // namespace joviad::daemon
