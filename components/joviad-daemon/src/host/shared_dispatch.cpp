// Dispatch: the host's own decisions around the night's reducer.
#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "joviad/core/debug_text.hpp"
#include "joviad/daemon/controllers/lobby_input.hpp"
#include "joviad/daemon/host/shared.hpp"
#include "log_targets.hpp"

namespace joviad::daemon {

namespace {

const logging::Logger& log = daemon_log();
namespace cmd = core::command;
using namespace std::chrono_literals;

template <class... T>
bool is_one_of(const core::Command& command) {
  return (std::holds_alternative<T>(command) || ...);
}

// The game a command asks for, for the commands that carry one.
std::optional<GameId> asked_game(const core::Command& command) {
  // Next carries no game and falls through to nullopt; dispatch and note_start_request work out
  // its target from the night instead.
  if (auto* c = std::get_if<cmd::PlayNext>(&command)) return c->game;
  if (auto* c = std::get_if<cmd::QueueNext>(&command)) return c->game;
  if (auto* c = std::get_if<cmd::QueueGame>(&command)) return c->game;
  if (auto* c = std::get_if<cmd::RequestStart>(&command)) return c->game;
  return std::nullopt;
}

const char* phase_name(protocol::SessionPhase phase) {
  switch (phase) {
    case protocol::SessionPhase::Created: return "Created";
    case protocol::SessionPhase::Preparing: return "Preparing";
    case protocol::SessionPhase::Ready: return "Ready";
    case protocol::SessionPhase::Running: return "Running";
    case protocol::SessionPhase::Paused: return "Paused";
    case protocol::SessionPhase::Finished: return "Finished";
    case protocol::SessionPhase::Disposed: return "Disposed";
  }
  // Reached only by a value outside the listed phases. The switch has no default label, so
  // compilers that check enum switches can point out a phase added later.
  return "?";
}

}  // namespace

// The host's checks and bookkeeping run before the night sees the command, and several of them may
// drop it or change what the night is told. They all read the command, so it is moved only in the
// last step.
void Shared::dispatch(core::Command command, const OutboxPtr& connection) {
  if (log.enabled(logging::Level::debug)) log.debug({{"command", core::debug_text(command)}}, "dispatch");

  // A connection asking for the room: the controller router decides while it runs.
  if (connection && std::holds_alternative<cmd::OverlayOpened>(command)) {
    auto t = now();
    // A request 200 ms after the last routed input is kept back here, while one after exactly 250
    // ms goes on to the chord check. The first request's time is kept; later ones inside the
    // window don't overwrite it.
    if (instants.routed && t - *instants.routed < 250ms) {
      if (lobby.back_held) {
        log.info("ignoring a game's request_overlay: Back is held, the room comes on its release");
      } else if (!instants.lobby_request) {
        instants.lobby_request = t;
      }
      return;
    }
    // play_previous sets last_chord too. A request 500 ms after the chord is dropped, one after
    // 700 ms goes through.
    if (instants.last_chord && t - *instants.last_chord < 600ms) {
      log.info("ignoring a game's request_overlay: that Back was part of Back+RB");
      return;
    }
  }

  if (is_one_of<cmd::Next, cmd::PlayNext, cmd::QueueNext, cmd::QueueGame, cmd::RequestStart>(command) &&
      updates.onboarding_error) {
    // Asking for a game dismisses the error. It moves to dismissed_onboarding_error, and the
    // StateChanged below broadcasts its absence before the command itself is handled.
    updates.dismissed_onboarding_error = std::exchange(updates.onboarding_error, std::nullopt);
    apply_effects({core::effect::StateChanged{}}, nullptr);
  }

  // Here declared is the command and hides the member of the same name. The settings are
  // remembered before the night has judged the declaration.
  if (auto* declared = std::get_if<cmd::DeclareSettings>(&command); declared && known_settings) {
    known_settings->remember(declared->game, declared->settings);
  }

  // Must run before the night handles the command, while night_.active still describes the session
  // that ends. A finish reported for another session is not logged as a round.
  if (auto* finished = std::get_if<cmd::SessionFinished>(&command);
      finished && night_.active && night_.active->id == finished->session) {
    room_log.round_over(finished->session, night_.active->game,
                        core::activity::title(night_.snapshot(), night_.active->game));
  }

  auto about_to_start = [&]() -> std::optional<GameId> {
    if (night_.warm) return night_.warm->game;
    auto party = night_.snapshot();
    if (party.warming) return party.warming->game;
    return std::nullopt;
  };
  if (auto game = asked_game(command)) {
    // Asking for a game by name clears its issue and its hold. This has to precede follow_through,
    // which first passes the held games to the night.
    processes.issues.erase(*game);
    if (processes.held.erase(*game) > 0) log.info({{"game", *game}}, "the party asked for it again — it may start");
  } else if (std::holds_alternative<cmd::Next>(command) && !processes.held.empty()) {
    // Next names no game, so only the one about to start is released: the warm game, or else the
    // one the snapshot shows as warming. Other held games stay held.
    if (auto next = about_to_start()) {
      processes.held.erase(*next);
      processes.issues.erase(*next);
    }
  }

  if (is_one_of<cmd::PlayNext, cmd::QueueNext, cmd::QueueGame>(command)) {
    // The dereference relies on these three commands each having a branch in asked_game. A type
    // added to the list above needs one there as well.
    const GameId game = *asked_game(command);
    if (!processes.launch_specs.contains(game) && prewarm) {
      log.info({{"game", game}}, "playing an uninstalled catalogue game — bumping the prewarm queue");
      prewarm->prioritize(game);
    }
  }

  // Noted before the night acts, for two reasons: the description reads what is warm now, and a
  // Start among the resulting effects consumes the note in carry_out_to_game.
  note_start_request(command);

  follow_through([&](core::Joviad& night) { return night.handle(std::move(command)); }, connection);
}

void Shared::dispatch(const NightOperation& operation) { follow_through(operation, nullptr); }

// Both dispatch forms end here. The night learns the held games before the operation, and again
// afterwards in case carrying out the effects changed them.
void Shared::follow_through(const NightOperation& operation, const OutboxPtr& connection) {
  auto music_before = night_.now_playing;

  sync_held_games();
  apply_effects(operation(night_), connection);
  sync_held_games();

  // Compared with the copy taken at the top, so games hear about music only when it changed. Each
  // gets its own snapshot because of the profile keys; lobbies are skipped, as broadcast_party
  // serves them.
  if (night_.now_playing != music_before) {
    for (const auto& [game, outbox] : connections.games) {
      if (connections.lobby_registrations.contains(game)) continue;
      send(*outbox, protocol::server::PartyState{game_snapshot(game)});
    }
  }

  if (prewarm) {
    // Capped because the count is passed on in eight bits: 300 players become 255, where a bare
    // cast would give 44.
    auto players = std::min<std::size_t>(snapshot().players.size(), 255);
    if (prewarm_players != players) {
      prewarm_players = static_cast<std::uint8_t>(players);
      prewarm->set_players(static_cast<std::uint8_t>(players));
    }
  }
}

// Remembers what was asked for, when, and how ready it was, so that carry_out_to_game can log the
// wait once a game starts. Queueing commands leave no note, since they don't ask for a start.
void Shared::note_start_request(const core::Command& command) {
  std::optional<GameId> wanted;
  if (auto* c = std::get_if<cmd::RequestStart>(&command)) wanted = c->game;
  if (auto* c = std::get_if<cmd::PlayNext>(&command)) wanted = c->game;
  if (std::holds_alternative<cmd::Next>(command)) {
    if (night_.warm) {
      wanted = night_.warm->game;
    } else if (auto warming = night_.snapshot().warming) {
      wanted = warming->game;
    }
  }
  if (!wanted) return;
  std::string was;
  // The order of the cases matters. A warm game may also be connected, and must be described by
  // its loading state before the connection test calls it running.
  if (night_.warm && night_.warm->game == *wanted) {
    if (night_.warm->phase == protocol::SessionPhase::Ready) {
      was = "warm and ready";
    } else {
      // With 40 percent known the text reads "still loading (Preparing, 40%)"; without progress it
      // is "still loading (Preparing)".
      std::string progress = night_.warm->progress ? fmt::format(", {}%", *night_.warm->progress) : "";
      was = fmt::format("still loading ({}{})", phase_name(night_.warm->phase), progress);
    }
  } else if (connections.games.contains(*wanted)) {
    was = "running, not prepared";
  } else if (processes.pending.contains(*wanted)) {
    was = "cold: process starting";
  } else if (processes.held.contains(*wanted)) {
    was = "cold: held after it went away";
  } else if (night_.warm) {
    was = fmt::format("cold: {} was warm instead", night_.warm->game);
  } else {
    was = "cold: nothing warm";
  }
  log.info({{"game", *wanted}, {"was", was}}, "start requested");
  // Replaces an unanswered earlier request, so the wait is measured from the latest one.
  processes.start_request = StartRequest{*wanted, now(), std::move(was)};
}

bool Shared::play_previous() {
  auto game = lobby_input::previous_game(night_.snapshot());
  if (!game) return false;
  log.info({{"game", *game}}, "back to the previous game");
  // Starts the 600 ms window in which dispatch ignores a game's request for the room, so the Back
  // of this chord doesn't open it as well.
  instants.last_chord = now();
  // Queue first, then advance, so that Next finds the wanted game waiting. With no connection
  // passed, a rejection is logged but answered to nobody.
  dispatch(cmd::QueueNext{*game}, nullptr);
  dispatch(cmd::Next{}, nullptr);
  return true;
}

}  // namespace joviad::daemon
