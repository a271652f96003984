// Starting, watching, retiring and killing game and lobby processes, and
// recording why a game left the night; re-warming held games whose build
// changed.
#include <chrono>

#include <fmt/core.h>

#include "joviad/daemon/host/shared.hpp"
#include "joviad/daemon/welcome.hpp"
#include "log_targets.hpp"

namespace joviad::daemon {

namespace {

// Carries game processes from spawn to reaping. launch starts a child and files it under
// processes.pending, poll_pending_games gives up on entries that exit or wait too long, and
// retire_idle_games and kill_all_children stop the rest. A child is moved out of its map and
// handed to the launcher's reaper. Failures go through record_game_issue, which puts the game in
// processes.held together with a stamp of its build; launch then refuses it until
// new_build_since_quit sees a different stamp, and rewarm_new_builds releases such games in one
// go.
const logging::Logger& log = daemon_log();

// Measured from launched_at; a game that has waited exactly 600 seconds still gets another poll.
constexpr auto kStartupTimeout = std::chrono::seconds(600);
constexpr auto kFirstGiveBack = std::chrono::milliseconds(400);
constexpr auto kSecondGiveBack = std::chrono::milliseconds(1500);

// The lobby watch looks after the lobby of a desktop host or one that speaks
// the lobby protocol. Any other lobby that ends before connecting is reaped
// here and no longer counts as launching, so the next Back starts it again.
void forget_lost_plain_lobby(Shared& shared) {
  if (!shared.lobby.game || shared.desktop || shared.lobby.api) return;
  auto launch = shared.processes.pending.find(*shared.lobby.game);
  if (launch == shared.processes.pending.end()) return;
  auto status = launch->second.child->try_wait();
  // A process that is still running, or whose status could not be read, stays pending for the next
  // poll.
  if (!status || !*status) return;
  log.warn({{"game", *shared.lobby.game}, {"status", (*status)->display()}}, "game exited before connecting");
  // The child is moved out first, because erasing the entry destroys whatever it still owns.
  auto child = std::move(launch->second.child);
  shared.processes.pending.erase(launch);
  shared.seams.launcher->reap(std::move(child));
}

}  // namespace

// A starting game tends to take the screen: the application that had it gets
// it back after 400 ms, and once more 1,500 ms later.
void Shared::give_screen_back(int pid) {
  if (!seams.run_later) return;
  // The callbacks hold their own copies of the services handle and the timer and never touch
  // Shared. The second timer starts inside the first, so the second give-back comes about 1,900 ms
  // after the launch.
  seams.run_later(kFirstGiveBack, [services = seams.services, later = seams.run_later, pid] {
    services->restore_frontmost(pid);
    later(kSecondGiveBack, [services, pid] { services->restore_frontmost(pid); });
  });
}

// Starts a process for the game unless the night is over, the game is already connected or
// pending, or it is being held back. Returning without a word to the caller is normal; on success
// the game is found in processes.pending.
void Shared::launch(const GameId& game) {
  if (processes.night_over) return;
  if (connections.games.contains(game) || processes.pending.contains(game)) return;
  // record_game_issue sets quitting while it dispatches the disconnect, so a launch asked for
  // during that dispatch cannot bring the same game straight back.
  if (processes.quitting == game) {
    log.info({{"game", game}}, "not respawning a game that just quit");
    return;
  }
  if (processes.held.contains(game)) {
    if (!new_build_since_quit(game)) {
      log.info({{"game", game}}, "leaving a game the party closed alone until they ask for it");
      return;
    }
    log.info({{"game", game}}, "a new build of a game that went away — it may warm again");
    processes.held.erase(game);
    processes.issues.erase(game);
  }
  auto spec = processes.launch_specs.find(game);
  if (spec == processes.launch_specs.end()) {
    if (prewarm) {
      log.info({{"game", game}}, "no launch spec yet — bumping the background prewarm queue");
      prewarm->prioritize(game);
    }
    return;
  }
  // The old copy is stopped before the new one is spawned, so the two are not left running side by
  // side on purpose.
  if (auto lingering = processes.lingering.find(game); lingering != processes.lingering.end()) {
    log.info({{"game", game}}, "stopping the copy of the game still running from before");
    auto child = std::move(lingering->second);
    processes.lingering.erase(lingering);
    child->kill();
    reap_game(game, std::move(child));
  }
  // One token goes into the environment, the spawn request and the pending entry; all three must
  // carry the same value.
  std::string token = encoding::Uuid::new_v4().to_string();
  bool is_lobby = lobby.game == game;
  if (is_lobby) welcome_progress.step(seams.settings.welcome_file, "Opening the lobby…", 0.5f);
  SpawnSpec request{spec->second.command, spec->second.args, spec->second.cwd,
                    launch_environment(seams.launch_context, spec->second, game, is_lobby, token),
                    "JOVIAD_TOKEN=" + token};
  // Asked before the spawn, since afterwards the new game may already be the frontmost
  // application.
  auto front = seams.services->frontmost_pid();
  auto child = seams.launcher->spawn(request);
  if (!child) {
    log.warn({{"game", game}, {"command", command_line(spec->second)}, {"error", child.error().message}},
             "failed to launch: check that the command exists and may be run, and that its cwd is a folder (a "
             "library file's relative command and cwd are taken from the library file's own folder)");
    // No child exists here, so nothing is added to pending; the recorded issue also holds the
    // game, which stops later calls from retrying the same build.
    record_game_issue(game, protocol::GameIssueKind::FailedToStart);
    return;
  }
  log.info({{"game", game}, {"command", command_line(spec->second)}}, "launched game process");
  // Takes back the mark that retire_idle_games left when it stopped this game earlier.
  processes.stopped.erase(game);
  if (front) give_screen_back(*front);
  processes.pending[game] = PendingLaunch{std::move(*child), std::move(token), now()};
}

// Hands a game's process to the launcher's reaper, which tells how it ended.
void Shared::reap_game(const GameId& game, std::unique_ptr<ChildProcess> child) {
  // The callback keeps its own copy of the id, because the process may end long after the caller's
  // reference is gone.
  seams.launcher->reap(std::move(child), [game](const ExitStatus& end) {
    log.info({{"game", game}, {"status", end.display()}}, "game process exited");
  });
}

void Shared::poll_pending_games() {
  forget_lost_plain_lobby(*this);
  for (auto lingering = processes.lingering.begin(); lingering != processes.lingering.end();) {
    auto status = lingering->second->try_wait();
    // Only a clear answer that the process still runs keeps the entry. A failed inspection falls
    // through and goes to the reaper like an exit.
    if (status && !*status) {
      ++lingering;
      continue;
    }
    // The id is read from the map entry, so the entry may be erased only after this call.
    reap_game(lingering->first, std::move(lingering->second));
    lingering = processes.lingering.erase(lingering);
  }
  // Problems are collected first and handled after the loop, because removing entries and
  // dispatching while walking the map could invalidate the iteration.
  std::vector<std::pair<GameId, protocol::GameIssueKind>> noted;
  for (auto& [game, launch] : processes.pending) {
    // A lobby's early exit is not recorded as a game issue; a plain lobby was already dealt with
    // by forget_lost_plain_lobby above.
    if (lobby.game == game) continue;
    auto status = launch.child->try_wait();
    if (!status) {
      log.warn({{"game", game}, {"error", status.error().message}}, "could not inspect game process");
    } else if (*status) {
      log.warn({{"game", game}, {"status", (*status)->display()}}, "game exited before connecting");
      noted.emplace_back(game, protocol::GameIssueKind::FailedToStart);
    } else if (now() - launch.launched_at > kStartupTimeout) {
      noted.emplace_back(game, protocol::GameIssueKind::StartupTimeout);
    }
  }
  for (const auto& [game, kind] : noted) {
    // The entry leaves pending before the issue is recorded, so the dispatch inside
    // record_game_issue no longer sees the game as launching.
    auto launch = std::move(processes.pending.extract(game).mapped());
    launch.child->kill();
    seams.launcher->reap(std::move(launch.child));
    record_game_issue(game, kind);
  }
}

// Stops each running or starting game that is neither the lobby nor in the night's wanted list.
// The ids are gathered first because the second half erases from the same maps.
void Shared::retire_idle_games() {
  auto wanted = night_.wanted_games();
  auto keep = [&](const GameId& game) {
    return lobby.game == game || std::find(wanted.begin(), wanted.end(), game) != wanted.end();
  };
  std::vector<GameId> idle;
  for (const auto& [game, child] : processes.children) {
    if (!keep(game)) idle.push_back(game);
  }
  for (const auto& [game, launch] : processes.pending) {
    // A game present in both maps is listed once, through its children entry.
    if (!keep(game) && !processes.children.contains(game)) idle.push_back(game);
  }
  for (const auto& game : idle) {
    std::unique_ptr<ChildProcess> child;
    if (auto running = processes.children.find(game); running != processes.children.end()) {
      child = std::move(running->second);
      processes.children.erase(running);
    } else {
      child = std::move(processes.pending.extract(game).mapped().child);
    }
    log.info({{"game", game}}, "stopping a game the night no longer needs");
    // The marks are set before the kill, so whoever notices the process ending finds them in
    // place. An expected exit is noted only for a game that has a connection to lose.
    if (connections.games.contains(game)) processes.expected_exits.insert(game);
    processes.stopped.insert(game);
    child->kill();
    seams.launcher->reap(std::move(child));
  }
}

void Shared::kill_all_children() {
  // Swapping in an empty map first means the shared state no longer lists these children while
  // they are being killed.
  auto all = std::exchange(processes.pending, {});
  for (auto& [game, launch] : all) {
    launch.child->kill();
    seams.launcher->reap(std::move(launch.child));
  }
  for (auto* group : {&processes.children, &processes.lingering}) {
    auto running = std::exchange(*group, {});
    for (auto& [game, child] : running) {
      child->kill();
      seams.launcher->reap(std::move(child));
    }
  }
}

// Holds the game, remembers the build that failed and the kind of failure, then tells the core
// that the game is gone. The records come before the dispatch so that anything it triggers already
// sees them.
void Shared::record_game_issue(const GameId& game, protocol::GameIssueKind kind) {
  processes.held.insert(game);
  auto spec = processes.launch_specs.find(game);
  // Without a launch spec the stamp is empty, and new_build_since_quit then answers false, so the
  // game stays held.
  processes.quit_builds[game] = spec == processes.launch_specs.end() ? std::nullopt : BuildStamp::of(spec->second);
  processes.issues[game] = kind;
  processes.quitting = game;
  dispatch(core::command::GameDisconnected{game}, nullptr);
  processes.quitting.reset();
}

// True only when both the stamp taken at the failure and a fresh one exist and differ. An unknown
// stamp on either side counts as no new build.
bool Shared::new_build_since_quit(const GameId& game) {
  auto quit = processes.quit_builds.find(game);
  if (quit == processes.quit_builds.end() || !quit->second) return false;
  auto spec = processes.launch_specs.find(game);
  if (spec == processes.launch_specs.end()) return false;
  auto fresh = BuildStamp::of(spec->second);
  return fresh && *fresh != *quit->second;
}

void Shared::rewarm_new_builds() {
  // Ids are copied out because the loop below erases from held, which must not happen while
  // walking it.
  std::vector<GameId> rebuilt;
  for (const auto& game : processes.held) {
    if (new_build_since_quit(game)) rebuilt.push_back(game);
  }
  if (rebuilt.empty()) return;
  for (const auto& game : rebuilt) {
    log.info({{"game", game}}, "a new build of a game that went away — it may warm again");
    processes.held.erase(game);
    processes.quit_builds.erase(game);
    processes.issues.erase(game);
  }
  dispatch([](core::Joviad& night) {
    auto effects = night.ensure_warm();
    // Added even if ensure_warm returns no effects, because the cleared issues are a change of
    // state in themselves.
    effects.push_back(core::effect::StateChanged{});
    return effects;
  });
}

}  // namespace joviad::daemon
