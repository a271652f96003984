// Ending the host with the party saved (host updates, lobby switches), the
// update-ready file, the unattended update and the onboarding error.
#include <chrono>

#include <fmt/core.h>

#include "joviad/core/carry.hpp"
#include "joviad/daemon/shared.hpp"
#include "json/read.hpp"
#include "log/log.hpp"

namespace joviad::daemon {

namespace {
// Saves the party and flags the exit for updates and lobby switches, with refusals returned as
// plain text. restart_for_update and switch_lobby check their conditions and then share
// restart_with_party. refresh_update_ready reads the ready file directly and stores the version
// that maybe_update_unattended later acts on.
const logging::Logger log{"joviad_daemon"};
using namespace std::chrono_literals;
}  // namespace

std::expected<void, std::string> Shared::restart_with_party(std::optional<std::string> lobby) {
  if (!host_update) return std::unexpected("this host cannot restart itself");
  auto carry = night.carry();
  // The carry takes its activity from the room log, so the entries survive the restart with the
  // party.
  carry.activity = room_log.entries();
  // Resume stores the party as a JSON value, hence the round trip through text.
  auto party = json::parse(core::write_carry(carry));
  if (!party) return std::unexpected("could not save the party: " + party.error().display());
  Resume resume{std::move(*party), std::nullopt, std::move(lobby)};
  if (auto written = resume.write(host_update->resume_file); !written) {
    return std::unexpected("could not save the party: " + written.error().message);
  }
  // Set last, so a failed save leaves the host running with its party.
  exit_requested = true;
  return {};
}

std::expected<void, std::string> Shared::restart_for_update() {
  if (!host_update) return std::unexpected("this host cannot update itself");
  if (!update_ready) return std::unexpected("no update is ready");
  // A restart in the middle of a game would cut it off, so it waits for a gap between games.
  if (!night.between_games()) return std::unexpected("finish the current game before updating");
  if (auto restarted = restart_with_party(std::nullopt); !restarted) return restarted;
  log.info("restarting into a host update; party saved");
  return {};
}

std::expected<void, std::string> Shared::switch_lobby(const GameId& lobby) {
  // The list must be fresh before the search, both for what is installed and for which lobby is
  // current.
  refresh_lobbies();
  if (!host_paths) return std::unexpected("this host cannot switch lobbies");
  auto choice = std::find_if(lobbies.begin(), lobbies.end(), [&](const auto& c) { return c.id == lobby; });
  if (choice == lobbies.end()) return std::unexpected("that lobby is not installed");
  // Nothing to do for the current lobby, so this succeeds before the check for a running game.
  if (choice->current) return {};
  if (!night.between_games()) return std::unexpected("finish the current game before switching lobbies");
  // Copied out of the list entry, as the title is still needed after the save and becomes part of
  // the resume file.
  const std::string title = choice->title;
  auto saved = seams.lobby_catalog ? seams.lobby_catalog->save(*host_paths, lobby)
                                   : std::expected<bool, std::string>(false);
  if (!saved) return std::unexpected("could not save the lobby: " + saved.error());
  if (!*saved) return std::unexpected("that lobby is not installed");
  // The new choice has been stored at this point; only the restart is not possible.
  if (!host_update) return std::unexpected(title + " opens the next time you start Tavelo");
  if (auto restarted = restart_with_party(title); !restarted) return restarted;
  log.info({{"lobby", lobby}}, "restarting into another lobby; party saved");
  return {};
}

void Shared::refresh_update_ready() {
  if (!host_update) return;
  auto t = now();
  // Reads the file at most once every 5 seconds, however often this is called.
  if (update_checked_at && t - *update_checked_at < 5s) return;
  update_checked_at = t;
  auto version = read_update_ready(host_update->ready_file);
  // Broadcasts only when the version appears, changes or disappears.
  if (version == update_ready) return;
  log.info({{"version", version ? fmt::format("Some(\"{}\")", *version) : std::string("None")}},
           "host update readiness changed");
  update_ready = std::move(version);
  broadcast_party();
}

void Shared::maybe_update_unattended() {
  // exit_requested is part of the test so that a restart already under way is not started twice.
  if (!update_ready || !night.couch_idle() || !night.between_games() || exit_requested) {
    unattended_since.reset();
    return;
  }
  auto t = now();
  if (!unattended_since) unattended_since = t;
  // With idleness first seen at second 10, the restart is tried from second 70 on.
  if (t - *unattended_since < 60s) return;
  if (auto restarted = restart_for_update(); !restarted) {
    log.warn({{"error", restarted.error()}}, "unattended update skipped");
    unattended_since.reset();
  }
}

void Shared::refresh_onboarding_error(const std::filesystem::path& path) {
  auto error = read_onboarding_error(path);
  bool changed = false;
  if (!error) {
    dismissed_onboarding_error.reset();
    changed = onboarding_error.has_value();
    onboarding_error.reset();
  } else if (error == dismissed_onboarding_error) {
    changed = onboarding_error.has_value();
    onboarding_error.reset();
  } else if (error != onboarding_error) {
    onboarding_error = std::move(error);
    changed = true;
  }
  if (changed) apply_effects({core::effect::StateChanged{}}, nullptr);
}

}  // namespace joviad::daemon
