// Ending the host with the party saved (host updates, lobby switches), the
// update-ready file, the unattended update and the onboarding error.
#include <chrono>

#include <fmt/core.h>

#include "joviad/core/carry.hpp"
#include "joviad/daemon/host/shared.hpp"
#include "json/read.hpp"
#include "log_targets.hpp"

namespace joviad::daemon {

namespace {
// Both restarts, for an update and for another lobby, check their own conditions and meet in
// restart_with_party, which writes the resume file before asking for the exit.
// refresh_update_ready keeps updates.ready current, reading in the background when a timer and a
// poster exist, and maybe_update_unattended acts on it once the couch has been idle long enough.
// Refusals come back as errors and leave the host running.
const logging::Logger& log = daemon_log();
using namespace std::chrono_literals;

// A request the host cannot carry out now, refused with this text.
std::unexpected<Error> refused(std::string text) {
  return std::unexpected(Error{ErrorKind::invalid_input, std::move(text)});
}
// The party or the lobby choice could not be saved.
std::unexpected<Error> not_saved(std::string text) {
  return std::unexpected(Error{ErrorKind::io, std::move(text)});
}
}  // namespace

void Shared::request_exit() {
  // The flag is set before the tick, so a tick that runs at once already sees it.
  exit_requested = true;
  if (tick_now) tick_now();
}

std::expected<void, Error> Shared::restart_with_party(std::optional<std::string> lobby) {
  if (!updates.host_update) return refused("this host cannot restart itself");
  auto carry = night_.carry();
  // The activity list is taken from room_log, replacing whatever carry() filled in.
  carry.activity = room_log.entries();
  // The carry text is parsed back into a value because Resume embeds the party as a JSON object,
  // not as a quoted string.
  auto party = json::parse(core::write_carry(carry));
  if (!party) return not_saved("could not save the party: " + party.error().display());
  Resume resume{std::move(*party), std::nullopt, std::move(lobby)};
  if (auto written = resume.write(updates.host_update->resume_file); !written) {
    return not_saved("could not save the party: " + written.error().message);
  }
  // Reached only after the file was written; exiting earlier would lose the party when the write
  // fails.
  request_exit();
  return {};
}

std::expected<void, Error> Shared::restart_for_update() {
  if (!updates.host_update) return refused("this host cannot update itself");
  if (!updates.ready) return refused("no update is ready");
  if (!night_.between_games()) return refused("finish the current game before updating");
  if (auto restarted = restart_with_party(std::nullopt); !restarted) return restarted;
  log.info("restarting into a host update; party saved");
  return {};
}

std::expected<void, Error> Shared::switch_lobby(const GameId& chosen) {
  // Brings the choices up to date before the chosen id is looked up in them.
  refresh_lobbies();
  if (!lobby.paths) return refused("this host cannot switch lobbies");
  auto choice = std::find_if(lobby.choices.begin(), lobby.choices.end(), [&](const auto& c) { return c.id == chosen; });
  if (choice == lobby.choices.end()) return refused("that lobby is not installed");
  // Choosing the lobby already in use succeeds without saving or restarting, even in the middle of
  // a game.
  if (choice->current) return {};
  if (!night_.between_games()) return refused("finish the current game before switching lobbies");
  const std::string title = choice->title;
  // Without a catalog the result is false, which is refused below as not installed.
  auto saved = seams.lobby_catalog ? seams.lobby_catalog->save(*lobby.paths, chosen)
                                   : std::expected<bool, Error>(false);
  if (!saved) return not_saved("could not save the lobby: " + saved.error().message);
  if (!*saved) return refused("that lobby is not installed");
  // The choice is already saved by now, so a host that cannot restart itself says when it takes
  // effect.
  if (!updates.host_update) return refused(title + " opens the next time you start Tavelo");
  if (auto restarted = restart_with_party(title); !restarted) return restarted;
  log.info({{"lobby", chosen}}, "restarting into another lobby; party saved");
  return {};
}

void Shared::refresh_update_ready() {
  if (!updates.host_update) return;
  auto t = now();
  if (instants.update_checked && t - *instants.update_checked < 5s) return;
  // Stamped before the read, so a missing file is also looked for at most once in 5 seconds.
  instants.update_checked = t;
  if (!seams.run_later || !poster) return take_update_ready(read_update_ready(updates.host_update->ready_file));
  // Allows one background read at a time; the posted callback clears the flag.
  if (updates.ready_reading) return;
  updates.ready_reading = true;
  // The task copies the path and the poster instead of using this; Shared is changed only in the
  // posted callback.
  seams.run_later(0ms, [file = updates.host_update->ready_file, post = poster] {
    auto version = read_update_ready(file);
    post([version = std::move(version)](Shared& shared) mutable {
      shared.updates.ready_reading = false;
      shared.take_update_ready(std::move(version));
    });
  });
}

void Shared::take_update_ready(std::optional<std::string> version) {
  // An unchanged version causes neither a log line nor a broadcast.
  if (version == updates.ready) return;
  log.info({{"version", version ? fmt::format("Some(\"{}\")", *version) : std::string("None")}},
           "host update readiness changed");
  updates.ready = std::move(version);
  broadcast_party();
}

// Needs 60 unbroken seconds of idleness: a check at 59 seconds returns, one at 60 restarts, and a
// game or a busy couch in between starts the count afresh.
void Shared::maybe_update_unattended() {
  if (!updates.ready || !night_.couch_idle() || !night_.between_games() || exit_requested) {
    instants.unattended_since.reset();
    return;
  }
  auto t = now();
  if (!instants.unattended_since) instants.unattended_since = t;
  if (t - *instants.unattended_since < 60s) return;
  if (auto restarted = restart_for_update(); !restarted) {
    log.warn({{"error", restarted.error().message}}, "unattended update skipped");
    // After a failure the full minute must pass again before the next try.
    instants.unattended_since.reset();
  }
}

// No error also forgets the dismissal, so the same text shows again if it returns later. A
// dismissed text stays hidden, and a different one replaces what is shown. Effects are applied
// only on a visible change.
void Shared::refresh_onboarding_error(std::optional<std::string> error) {
  bool changed = false;
  if (!error) {
    updates.dismissed_onboarding_error.reset();
    changed = updates.onboarding_error.has_value();
    updates.onboarding_error.reset();
  } else if (error == updates.dismissed_onboarding_error) {
    changed = updates.onboarding_error.has_value();
    updates.onboarding_error.reset();
  } else if (error != updates.onboarding_error) {
    updates.onboarding_error = std::move(error);
    changed = true;
  }
  if (changed) apply_effects({core::effect::StateChanged{}}, nullptr);
}

}  // namespace joviad::daemon
