// A connection's hello, messages and departure, under the shared state.
#include <fmt/core.h>

#include "crypto/secrets.hpp"
#include "joviad/core/debug_text.hpp"
#include "joviad/daemon/host/session.hpp"
#include "joviad/daemon/welcome.hpp"
#include "joviad/protocol/messages/rules.hpp"
#include "log_targets.hpp"

namespace joviad::daemon {

namespace {

const logging::Logger& log = daemon_log();
namespace c = protocol::client;
namespace server = protocol::server;
namespace cmd = core::command;

// The store's agent goes to overlays alone; the other welcomes leave it empty.
server::Welcome welcome_of(protocol::PartySnapshot party, std::optional<std::string> store_agent = std::nullopt) {
  return server::Welcome{server::Welcome::kProtocolVersion, std::move(party), server::Welcome::kGodotSdk,
                         std::move(store_agent)};
}

// Tells the client at once and returns both texts, the reply as sent and the error for the caller,
// so a refused hello needs no further answer.
HelloRefusal refuse(const OutboxPtr& outbox, std::string reply, std::string error) {
  send(*outbox, server::Error{reply});
  return HelloRefusal{std::move(reply), std::move(error)};
}

bool is_game(const Registration& from) { return std::holds_alternative<GameRegistration>(from); }
bool is_lobby(const Registration& from) { return std::holds_alternative<LobbyRegistration>(from); }
bool is_overlay(const Registration& from) { return std::holds_alternative<OverlayRegistration>(from); }

// Picks the commands that handle_message logs at info level; the others are dispatched without
// that line.
bool loggable_party_command(const core::Command& command) {
  return std::holds_alternative<cmd::Next>(command) || std::holds_alternative<cmd::PlayNext>(command) ||
         std::holds_alternative<cmd::Pause>(command) || std::holds_alternative<cmd::Resume>(command) ||
         std::holds_alternative<cmd::OverlayOpened>(command) || std::holds_alternative<cmd::OverlayClosed>(command) ||
         std::holds_alternative<cmd::RequestStart>(command);
}

}  // namespace

std::string describe(const Registration& from) {
  if (const auto* game = std::get_if<GameRegistration>(&from)) return fmt::format("game {}", game->game);
  if (const auto* lobby = std::get_if<LobbyRegistration>(&from)) return fmt::format("lobby {}", lobby->game);
  return fmt::format("overlay {}", std::get<OverlayRegistration>(from).number);
}

// Decides who a new connection is. Overlays are numbered and return early; lobbies and games then
// pass a series of checks before the outbox is entered in connections.games, so a refused hello
// does not take the place of a connected game. The returned registration is what handle_message
// and disconnect later go by.
std::expected<Registration, HelloRefusal> register_hello(Shared& shared, const c::Hello& hello,
                                                         const OutboxPtr& outbox) {
  if (hello.role == protocol::Role::Overlay) {
    std::uint64_t n = shared.connections.next_overlay++;
    // With an empty web_secret no overlay gets this flag, whatever token it brings. An overlay
    // without it is still connected and welcomed; the flag decides about player_store_drives and
    // playtests in handle_message.
    bool trusted = !shared.seams.web_secret.empty() && hello.token &&
                   crypto::secrets_equal(*hello.token, shared.seams.web_secret);
    log.debug({{"overlay", n}}, "overlay connected");
    shared.connections.overlays[n] = outbox;
    send(*outbox, welcome_of(shared.snapshot(), shared.store.agent));
    return OverlayRegistration{n, trusted};
  }
  if (!hello.game) {
    return std::unexpected(refuse(outbox, "game hello requires a game id", "game hello without game id"));
  }
  const GameId& game = *hello.game;
  bool as_lobby = hello.role == protocol::Role::Lobby;
  if (shared.lobby.api && shared.lobby.game == game && !as_lobby) {
    return std::unexpected(
        refuse(outbox, "the selected replacement lobby must use the lobby role", "incorrect lobby role"));
  }
  if (as_lobby) {
    std::optional<std::string> expected = shared.lobby.token;
    // The token of a pending launch goes before the stored one. If neither exists, expected stays
    // empty and the lobby is refused.
    if (auto launch = shared.processes.pending.find(game); launch != shared.processes.pending.end()) expected = launch->second.token;
    if (!shared.lobby.game || *shared.lobby.game != game || !expected || !hello.token || *hello.token != *expected) {
      return std::unexpected(
          refuse(outbox, "lobby requires the selected id and its launch token", "unauthorized lobby"));
    }
    // Kept for reconnects: the pending entry is erased further down, and the next hello is then
    // compared with this token.
    shared.lobby.token = hello.token;
  }
  // Checked before the pending launch is claimed, so a second connection cannot take over its
  // child.
  if (shared.connections.games.contains(game)) {
    return std::unexpected(refuse(outbox, fmt::format("a process for game '{}' is already connected", game),
                                  "duplicate game connection"));
  }
  if (auto launch = shared.processes.pending.find(game); launch != shared.processes.pending.end()) {
    if (!hello.token || *hello.token != launch->second.token) {
      return std::unexpected(
          refuse(outbox, fmt::format("a launched process for '{}' is expected; bad or missing launch token", game),
                 "bad launch token"));
    }
    // Moved out before the erase, which destroys the entry and invalidates the iterator.
    shared.processes.children[game] = std::move(launch->second.child);
    shared.processes.pending.erase(launch);
  }
  log.info({{"game", game}, {"launched", shared.processes.children.contains(game)}}, "game connected");
  shared.processes.issues.erase(game);
  shared.processes.held.erase(game);
  shared.connections.games[game] = outbox;
  if (as_lobby) {
    // A lobby is not announced as connected here; GameConnected is dispatched when its LobbyReady
    // arrives.
    send(*outbox, welcome_of(Shared::lobby_snapshot(shared.snapshot())));
    shared.welcome_progress.step(shared.seams.settings.welcome_file, "Setting up the room…", 0.8f);
    shared.connections.lobby_registrations.insert(game);
    shared.lobby_speaks_protocol();
    return LobbyRegistration{game};
  }
  // Sent ahead of the dispatch, so the welcome precedes whatever the command sends to this outbox.
  send(*outbox, welcome_of(shared.game_snapshot(game)));
  shared.dispatch(cmd::GameConnected{game}, outbox);
  return GameRegistration{game};
}

// Handles one message from a registered connection. Without a route it becomes a command and is
// dispatched; with one, a case of the switch does the work. Refusals go to the sender as
// server::Error. In "return refuse(...), after" the comma operator sends the error first and then
// returns after, which stays empty unless a rumble found its controller.
AfterMessage handle_message(Shared& shared, protocol::ClientMessage message, const Registration& from,
                            const OutboxPtr& outbox) {
  AfterMessage after;
  auto refuse = [&](std::string_view text) { send(*outbox, server::Error{std::string(text)}); };
  // Once the night is over the player store has been told to finish: a
  // change carried out now would be answered but never saved, so nothing is.
  if (shared.processes.night_over) return refuse("the night is over"), after;
  // Called on demand, while message is still whole. Several cases dereference the result after
  // their own test of the sender, so role_refusal must have a text for the same pair of role and
  // message; a change to one side needs the other.
  auto role_text = [&]() {
    return protocol::role_refusal(role_of(from), message);
  };
  auto route = host_route(message, from);
  if (!route) {
    // Uses up message, so this branch relies on the command's own error text and does not call
    // role_text.
    auto command = message_to_command(std::move(message), from);
    if (!command) return refuse(command.error().message), after;
    if (loggable_party_command(*command)) {
      log.info({{"from", describe(from)}, {"command", core::debug_text(*command)}}, "party command");
    }
    shared.dispatch(std::move(*command), outbox);
    return after;
  }
  switch (*route) {
    case HostRoute::lobby_ready:
      if (!is_lobby(from)) return refuse(*role_text()), after;
      shared.welcome_progress.done(shared.seams.settings.welcome_file);
      if (shared.updates.host_update) {
        std::error_code ec;
        std::filesystem::remove(shared.updates.host_update->splash_file, ec);
      }
      shared.dispatch(cmd::GameConnected{std::get<LobbyRegistration>(from).game}, outbox);
      break;
    case HostRoute::quit_party:
      if (is_game(from)) return refuse(*role_text()), after;
      if (is_overlay(from)) {
        if (!shared.lobby.recovery) return refuse("quit is only available through the lobby or its recovery screen"), after;
        send(*outbox, server::PartyState{shared.snapshot()});
      }
      shared.request_exit();
      break;
    case HostRoute::retry_lobby:
      if (is_game(from) || !shared.lobby.api || !shared.lobby.recovery) {
        return refuse("only a local party UI can retry a replacement lobby"), after;
      }
      // Launches if the lobby is neither connected nor pending, so asking twice does not start
      // two. The leftovers of the last attempt are cleared first, and the party state is sent back
      // either way.
      if (shared.lobby.game && !shared.connections.games.contains(*shared.lobby.game) &&
          !shared.processes.pending.contains(*shared.lobby.game)) {
        const GameId lobby = *shared.lobby.game;
        shared.lobby.recovery = false;
        shared.lobby.restarts = 0;
        shared.processes.children.erase(lobby);
        shared.processes.held.erase(lobby);
        shared.launch(lobby);
      }
      send(*outbox, server::PartyState{shared.snapshot()});
      break;
    case HostRoute::apply_update:
      if (!is_lobby(from)) return refuse(*role_text()), after;
      if (auto done = shared.restart_for_update(); !done) refuse(done.error().message);
      break;
    case HostRoute::switch_lobby:
      if (is_game(from)) return refuse(*role_text()), after;
      if (auto done = shared.switch_lobby(std::get<c::SwitchLobby>(message).lobby); !done) refuse(done.error().message);
      break;
    case HostRoute::controller_frame: refuse(*role_text()); break;
    case HostRoute::rumble:
      if (const auto* game = std::get_if<GameRegistration>(&from)) {
        const auto& rumble = std::get<c::Rumble>(message);
        // The rumble is handed back to the caller and not carried out here; a sender that is not a
        // game, or a seat without a target, gets no answer.
        if (auto controller = shared.night().rumble_target(game->game, rumble.session, rumble.seat)) {
          after.rumble = Rumble{*controller, rumble.weak, rumble.strong, rumble.ms};
        }
      }
      break;
    case HostRoute::player_store_drives: {
      // Drive hand-over sends players' data to a hub: only this run's own web
      // server and cloud bridge, which present the run's secret, may ask.
      const auto* overlay = std::get_if<OverlayRegistration>(&from);
      if (!overlay || !overlay->trusted) return refuse("only the local web server hands over account drives"), after;
      if (shared.store.player_store) {
        const auto& drives = std::get<c::PlayerStoreDrives>(message);
        log.debug({{"owners", drives.drives.size()}}, "player store drives updated");
        shared.store.player_store->sync_with(drives.url, drives.drives);
      }
      break;
    }
    case HostRoute::playtests: {
      // Playtests install code that runs later: the same trust as drives.
      const auto* overlay = std::get_if<OverlayRegistration>(&from);
      if (!overlay || !overlay->trusted) return refuse("only the local web server reports playtests"), after;
      for (auto& playtest : std::get<c::Playtests>(message).playtests) {
        if (shared.seams.start_playtest) shared.seams.start_playtest(shared, std::move(playtest));
      }
      break;
    }
    case HostRoute::room_log: {
      const auto& note = std::get<c::RoomLog>(message);
      const auto* game = std::get_if<GameRegistration>(&from);
      // The session id must match too, so a late note from an earlier session of the same game is
      // refused.
      bool active = game && shared.night().active && shared.night().active->is(game->game, note.session);
      if (!active) return refuse("only the game being played adds to the room log"), after;
      // note returns false for text it rejects or that comes too soon; the game is not told.
      if (shared.room_log.note(game->game, note.text)) shared.broadcast_party();
      break;
    }
    case HostRoute::companion: shared.companion(message, from, *outbox); break;
    case HostRoute::game_command: shared.game_command(message, from, *outbox); break;
    case HostRoute::previous:
      if (!shared.play_previous()) refuse("no game was played before this one");
      break;
  }
  return after;
}

// Tells whether the host itself brought about this departure. Overlays give false even when the
// night is over. It has to be asked before disconnect, which erases the game's entries in stopped
// and expected_exits.
bool stopped_by_host(const Shared& shared, const Registration& from) {
  if (std::holds_alternative<OverlayRegistration>(from)) return false;
  if (shared.processes.night_over) return true;
  const auto* game = std::get_if<GameRegistration>(&from);
  return game && (shared.processes.stopped.contains(game->game) || shared.processes.expected_exits.contains(game->game));
}

// Undoes what register_hello entered, by kind of sender. For a game it also settles what becomes
// of the process: it has ended, it is stopped, or it is watched on in lingering. Then the
// departure is either dispatched as expected or recorded as an issue.
void disconnect(Shared& shared, const Registration& from) {
  if (const auto* overlay = std::get_if<OverlayRegistration>(&from)) {
    log.debug({{"overlay", overlay->number}}, "overlay disconnected");
    shared.connections.overlays.erase(overlay->number);
    return;
  }
  if (const auto* lobby = std::get_if<LobbyRegistration>(&from)) {
    shared.connections.games.erase(lobby->game);
    shared.connections.lobby_registrations.erase(lobby->game);
    // There is no outbox to answer, since the client is gone. The lobby's child is left in
    // children.
    shared.dispatch(cmd::GameDisconnected{lobby->game}, nullptr);
    return;
  }
  const GameId game = std::get<GameRegistration>(from).game;
  log.info({{"game", game}}, "game disconnected");
  shared.connections.games.erase(game);
  shared.declared.companions.erase(game);
  shared.declared.commands.erase(game);
  shared.declared.actions.erase(game);
  // Stands if there is no child, if it cannot be inspected or if it still runs.
  auto kind = protocol::GameIssueKind::Disconnected;
  if (auto running = shared.processes.children.find(game); running != shared.processes.children.end()) {
    auto child = std::move(running->second);
    shared.processes.children.erase(running);
    auto status = child->try_wait();
    if (!status) {
      log.warn({{"game", game}, {"error", status.error().message}}, "could not inspect game process");
    } else if (*status) {
      log.info({{"game", game}, {"status", (*status)->display()}}, "game process exited");
      kind = (*status)->success() ? protocol::GameIssueKind::Closed : protocol::GameIssueKind::ExitedUnexpectedly;
    } else if (shared.desktop) {
      log.warn({{"game", game}}, "game connection closed before its process exited; stopping the process");
      child->kill();
      shared.reap_game(game, std::move(child));
    } else {
      // A crashing game's socket often closes before its process ends: the
      // process is watched until it does (and how it ended is told then),
      // and stopped if the game is started again meanwhile.
      shared.processes.lingering[game] = std::move(child);
    }
    // Still set after an exit or a failed inspection; the other branches have moved it on.
    if (child) shared.seams.launcher->reap(std::move(child));
  }
  // Erased in a statement of its own: joined to the next test with ||, it would be skipped
  // whenever expected_exits held the game, and the stale entry would make a later departure look
  // expected.
  const bool stopped = shared.processes.stopped.erase(game) > 0;
  if (shared.processes.expected_exits.erase(game) > 0 || stopped) {
    shared.dispatch(cmd::GameDisconnected{game}, nullptr);
  } else {
    shared.record_game_issue(game, kind);
  }
}

}  // namespace joviad::daemon
