// The shared state's construction, restore, lobby list and held games, and
// the party snapshots with their broadcast.
#include <algorithm>

#include "files.hpp"
#include "joviad/daemon/host/shared.hpp"
#include "log_targets.hpp"

namespace joviad::daemon {

namespace fs = std::filesystem;

namespace {

const logging::Logger& log = daemon_log();

// With a local shelf the shelf holds only games launched from outside the
// games install folder.
std::vector<protocol::GameMeta> local_shelf(std::vector<protocol::GameMeta> library, const HostSettings& settings) {
  // Without the setting the library passes through untouched. With it, a game that has a launch
  // but no working folder stays, since there is no folder to test against the install folder.
  if (!settings.local_shelf) return library;
  std::erase_if(library, [&](const protocol::GameMeta& game) {
    return !game.launch || (game.launch->cwd && path_within(*game.launch->cwd, settings.install_dir));
  });
  return library;
}

}  // namespace

// Serialises on each call. Where one message goes to many outboxes, turn it into text once and
// push that text instead, as game_command does for the overlays.
void send(Outbox& outbox, const protocol::ServerMessage& message) { outbox.push(message.to_json()); }

protocol::Role role_of(const Registration& from) {
  // The last branch catches whatever is neither a game nor a lobby, so a registration type added
  // later would count as an overlay until it gets its own branch here.
  return std::visit(
      [](const auto& registration) {
        using T = std::decay_t<decltype(registration)>;
        if constexpr (std::is_same_v<T, GameRegistration>) return protocol::Role::Game;
        else if constexpr (std::is_same_v<T, LobbyRegistration>) return protocol::Role::Lobby;
        else return protocol::Role::Overlay;
      },
      from);
}

// Members are initialised in the order the class declares them, whatever this list says. room_log
// reads host_seams.clock, so it has to be declared ahead of seams, whose initialiser moves
// host_seams away.
Shared::Shared(std::vector<protocol::GameMeta> library, std::string addr_text,
               std::optional<installer::PrewarmHandle> prewarm_handle, HostSeams host_seams)
    : prewarm(std::move(prewarm_handle)), room_log(*host_seams.clock), addr(std::move(addr_text)),
      seams(std::move(host_seams)) {
  // Launched games are told the one listen address the host has.
  seams.launch_context.addr = addr;
  // Filter before the loop below, so that a game dropped from the shelf gets no launch spec
  // either. The settings are read from seams because host_seams has already been moved from.
  library = local_shelf(std::move(library), seams.settings);
  for (const auto& game : library) {
    if (game.launch) processes.launch_specs[game.id] = *game.launch;
  }
  night_.set_library(std::move(library));
  room_log.settle(night_.snapshot());
}

Shared::~Shared() = default;

void Shared::restore_party(core::PartyCarry carry) {
  // The activity is taken out first and leaves an empty list behind, because the rest of the carry
  // is moved into the night below.
  room_log.restore(std::exchange(carry.activity, {}));
  dispatch([&](core::Joviad& night) {
    auto effects = night.restore(std::move(carry));
    // Settled on the restored night before the effects are returned: applying them can broadcast,
    // and by then the room log must already know this state.
    room_log.settle(night.snapshot());
    return effects;
  });
}

void Shared::refresh_lobbies() {
  if (!lobby.paths || !seams.lobby_catalog) return;
  auto choices = seams.lobby_catalog->list(*lobby.paths);
  // Marked before the comparison with the stored list, so that a switch of the current lobby alone
  // counts as a change and is broadcast.
  for (auto& choice : choices) choice.current = lobby.game && choice.id == *lobby.game;
  // A single lobby leaves nothing to choose, so the list becomes empty. Going from two lobbies to
  // one differs from the stored two and broadcasts; a later refresh that still finds one compares
  // empty with empty and stays quiet.
  if (choices.size() == 1) choices.clear();
  if (choices == lobby.choices) return;
  lobby.choices = std::move(choices);
  broadcast_party();
}

// Can be called repeatedly. The night is told every time, but lobby.api lets the controller input
// start on the first call only; it is set before the hook gets this object, so a nested call would
// not start it twice.
void Shared::lobby_speaks_protocol() {
  dispatch([](core::Joviad& night) {
    night.keep_party_on_lobby_exits();
    return core::Effects{};
  });
  if (lobby.api) return;
  lobby.api = true;
  if (seams.start_controller_input) seams.start_controller_input(*this);
}

// Applies its effects directly instead of through dispatch. follow_through calls this method on
// both sides of an operation, so dispatching from here would recurse without end.
void Shared::sync_held_games() {
  auto effects = night_.set_held_games(processes.held);
  if (!effects.empty()) apply_effects(std::move(effects), nullptr);
}

protocol::PartySnapshot Shared::snapshot() const { return with_host_state(night_.snapshot()); }

// Lays the host's own state over the night's snapshot. The lists are cleared before they are
// filled, so the result holds the host's entries alone, whatever the snapshot arrived with.
protocol::PartySnapshot Shared::with_host_state(protocol::PartySnapshot party) const {
  party.onboarding_error = updates.onboarding_error;
  party.back_menu = lobby.back_menu;
  party.game_issues.clear();
  for (const auto& [game, kind] : processes.issues) party.game_issues.push_back({game, kind});
  party.companions.clear();
  for (const auto& [game, screen] : declared.companions) party.companions.push_back(screen);
  party.commands.clear();
  for (const auto& [game, list] : declared.commands) party.commands.push_back(list);
  party.actions.clear();
  for (const auto& [game, buttons] : declared.actions) party.actions.push_back({game, buttons});
  party.update_ready = updates.ready;
  party.lobbies = lobby.choices;
  party.activity = room_log.entries();
  return party;
}

// Works on its own copy and removes launch details, companion root folders and the activity list,
// so lobbies receive less than overlays do.
protocol::PartySnapshot Shared::lobby_snapshot(protocol::PartySnapshot full) {
  for (auto& game : full.library) game.launch.reset();
  for (auto& screen : full.companions) screen.root.reset();
  full.activity.clear();
  return full;
}

// Profile keys are looked up for this one game, so the result belongs to it alone and can't be
// shared between games the way the overlay text is.
protocol::PartySnapshot Shared::game_snapshot(const GameId& game) const {
  auto party = snapshot();
  for (auto& entry : party.library) {
    entry.cover.reset();
    entry.icon.reset();
    entry.screenshot.reset();
  }
  party.companions.clear();
  party.activity.clear();
  for (auto& player : party.players) player.profile_key = night_.profile_key(game, player.id);
  return party;
}

void Shared::broadcast_party() {
  // One snapshot of the night serves the room log, the overlays and the lobby.
  auto night = night_.snapshot();
  // The room log observes first because with_host_state copies its entries; the other way round,
  // the broadcast would carry the list as it stood before this snapshot.
  room_log.observe(night);
  auto party = with_host_state(std::move(night));
  night_log.observe(party);
  bool any_lobby = false;
  // A lobby registration counts only while a connection exists under the same id. Without one, the
  // second, trimmed text is not built at all.
  for (const auto& id : connections.lobby_registrations) any_lobby = any_lobby || connections.games.contains(id);
  if (!connections.overlays.empty()) {
    auto text = std::make_shared<const std::string>(party_text_.text(party));
    for (const auto& [number, outbox] : connections.overlays) outbox->push_party_state(text);
  }
  if (!any_lobby) return;
  // party may be moved here because the overlay text is already finished. The shared string lets
  // the lobbies hold one text between them.
  auto text = std::make_shared<const std::string>(party_text_.text(lobby_snapshot(std::move(party))));
  for (const auto& id : connections.lobby_registrations) {
    auto found = connections.games.find(id);
    if (found != connections.games.end()) found->second->push_party_state(text);
  }
}

// Drops the message silently when the game has no connection. Callers that must report this have
// to check connections.games themselves.
void Shared::send_to_game(const GameId& game, const protocol::ServerMessage& message) {
  auto found = connections.games.find(game);
  if (found != connections.games.end()) send(*found->second, message);
}

}  // namespace joviad::daemon
