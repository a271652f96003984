#include "joviad/daemon/host/host.hpp"

#include <filesystem>

#include "joviad/daemon/welcome.hpp"
#include "log_targets.hpp"

namespace joviad::daemon {

namespace {

const logging::Logger& log = daemon_log();

// The lobby's process: its pending launch's, else the running one; none
// when there is neither.
struct LobbyProcess {
  ChildProcess* child = nullptr;
  bool pending = false;
};
LobbyProcess lobby_process(Shared& shared, const GameId& lobby) {
  if (auto launch = shared.processes.pending.find(lobby); launch != shared.processes.pending.end()) {
    return {launch->second.child.get(), true};
  }
  if (auto running = shared.processes.children.find(lobby); running != shared.processes.children.end()) {
    return {running->second.get(), false};
  }
  return {};
}

// The one line that tells why the night has no lobby once its restarts are
// spent: what was run, where, how it last ended, and what to look at.
void log_lobby_given_up(Shared& shared, const GameId& lobby, const std::string& ended) {
  std::string command = "(no launch)";
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  if (auto spec = shared.processes.launch_specs.find(lobby); spec != shared.processes.launch_specs.end()) {
    command = command_line(spec->second);
    if (spec->second.cwd) cwd = *spec->second.cwd;
  }
  log.error({{"lobby", lobby}, {"command", command}, {"cwd", cwd}, {"status", ended.empty() ? "did not start" : ended}},
            "the lobby stopped {} times and is given up: nothing shows the room on the TV and no phone is seated. "
            "Check that its command runs in that folder (run it there by hand to see why it stops); a library "
            "file's relative command and cwd are taken from the library file's own folder",
            shared.lobby.restarts + 1);
}

// The lobby watch: ends the host when the party closed the lobby, relaunches
// a lost protocol-speaking lobby up to three times, then opens the room.
std::expected<bool, Error> watch_lobby(Shared& shared, const GameId& lobby, bool web) {
  auto [child, is_pending] = lobby_process(shared, lobby);
  std::string ended;
  if (child) {
    auto status = child->try_wait();
    if (!status) return std::unexpected(Error{ErrorKind::io, status.error().message});
    if (!*status) return false;
    ended = (*status)->display();
    if ((*status)->success() && !is_pending) {
      log.info({{"lobby", lobby}}, "lobby closed; quitting Tavelo");
      shared.kill_all_children();
      return true;
    }
    // A lost lobby whose connection is not closed yet: a relaunch now would
    // be refused as a second connection and still count as an attempt.
    if (shared.connections.games.contains(lobby)) return false;
  }
  if (!shared.lobby.api) {
    shared.kill_all_children();
    return true;
  }
  if (shared.lobby.restarts < 3) {
    ++shared.lobby.restarts;
    log.warn({{"attempt", shared.lobby.restarts}}, "restarting replacement lobby; party retained");
    shared.processes.children.erase(lobby);
    shared.processes.pending.erase(lobby);
    shared.processes.held.erase(lobby);
    shared.launch(lobby);
  } else if (!shared.lobby.recovery) {
    log_lobby_given_up(shared, lobby, ended);
    shared.processes.children.erase(lobby);
    shared.processes.pending.erase(lobby);
    shared.lobby.recovery = true;
    shared.dispatch(core::command::OverlayOpened{}, nullptr);
    if (web) {
      if (auto opened = shared.seams.services->open_recovery(); !opened) {
        log.warn({{"error", opened.error().message}}, "could not open lobby recovery");
      }
    }
  }
  return false;
}

}  // namespace

void start_host(Shared& shared, HostStart start) {
  if (shared.seams.start_music_watch) shared.seams.start_music_watch(shared);
  if (start.known_settings) {
    auto known = KnownSettings::open(*start.known_settings);
    std::vector<std::pair<GameId, std::vector<protocol::SettingSpec>>> list(known.games().begin(),
                                                                           known.games().end());
    shared.dispatch([&](core::Joviad& night) {
      night.load_known_settings(list);
      return core::Effects{};
    });
    shared.known_settings = std::move(known);
  }
  if (start.desktop) {
    shared.welcome_progress.step(shared.seams.settings.welcome_file, "Starting the host…", 0.3f);
    shared.desktop = true;
    shared.updates.host_update = std::move(start.desktop->host_update);
    shared.lobby.paths = std::move(start.host_paths);
    if (start.desktop->party) {
      log.info({{"players", start.desktop->party->players.size()}}, "party restored after update");
      shared.restore_party(std::move(*start.desktop->party));
    }
  }
  if (start.lobby) {
    const GameId& lobby = *start.lobby;
    shared.dispatch([&](core::Joviad& night) {
      night.set_lobby_game(lobby);
      return core::Effects{};
    });
    shared.lobby.game = lobby;
    shared.refresh_lobbies();
    auto spec = shared.processes.launch_specs.find(lobby);
    if (spec != shared.processes.launch_specs.end()) {
      auto api = spec->second.env.find("JOVIAD_LOBBY_API");
      if (api != spec->second.env.end() && api->second == "1") {
        shared.lobby_speaks_protocol();
      }
    }
    shared.launch(lobby);
    if (shared.seams.start_launcher_watch) shared.seams.start_launcher_watch(shared, lobby);
  }
  shared.dispatch([](core::Joviad& night) {
    auto warm = night.ensure_warm();
    if (!warm.empty()) log.info("pre-warming the first game for the shelf");
    return warm;
  });
}

void one_second_tick(Shared& shared, std::chrono::nanoseconds elapsed, const OnboardingStatus* onboarding) {
  shared.dispatch(core::command::PresenceTick{elapsed}, nullptr);
  if (onboarding) shared.refresh_onboarding_error(onboarding->error());
  shared.rewarm_new_builds();
}

std::expected<bool, Error> two_hundred_ms_tick(Shared& shared, const std::optional<GameId>& lobby, bool web) {
  shared.refresh_update_ready();
  shared.maybe_update_unattended();
  if (shared.exit_requested) {
    shared.kill_all_children();
    return true;
  }
  shared.poll_pending_games();
  if (lobby && (shared.desktop || shared.lobby.api)) return watch_lobby(shared, *lobby, web);
  return false;
}

bool short_tick_due(Shared& shared, const std::optional<GameId>& lobby) {
  // A pending launch that ends is heard of; only one whose end cannot be
  // watched is asked on every tick (its start-up time-out needs no more
  // than the 1-second tick).
  for (const auto& [game, launch] : shared.processes.pending) {
    if (launch.child->wait_fd() < 0) return true;
  }
  if (!lobby || !(shared.desktop || shared.lobby.api)) return false;
  auto* child = lobby_process(shared, *lobby).child;
  // No lobby process: the watch relaunches it, unless the recovery is open.
  if (!child) return !shared.lobby.recovery;
  if (child->wait_fd() < 0) return true;
  auto status = child->try_wait();
  // Ended: the watch waits for its connection to close.
  return !status || status->has_value();
}

}  // namespace joviad::daemon
