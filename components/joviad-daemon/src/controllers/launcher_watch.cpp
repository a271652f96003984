/*
 * Waits on a thread of its own for the gamepad's Back button and turns a press into a lobby launch
 * when the lobby is neither running nor starting. The thread does not touch the shared state
 * itself: it posts a closure, and lobby_back_pressed makes its checks and launches on the Shared
 * handed to it there.
 */
#include "joviad/daemon/controllers/launcher_watch.hpp"

#include <system_error>

#include "log_targets.hpp"
#include "platform/thread.hpp"

namespace joviad::daemon {

namespace {

const logging::Logger& log = daemon_log();

void watch(std::stop_token stop, const SharedPoster& post, const GameId& lobby, const GamepadOpener& open) {
  auto backend = open();
  if (!backend) {
    log.warn("launcher-watch: could not start {} (gamepad backend): {}", kGamepadLibrary, backend.error().message);
    return;
  }
  while (!stop.stop_requested()) {
    // The thread sleeps in the backend's wait; only Back presses go on.
    if ((*backend)->wait_event(stop) != PadButton::Back) continue;
    // The id is captured by value, so the posted work does not depend on this thread's arguments
    // still being alive.
    post([lobby](Shared& shared) { lobby_back_pressed(shared, lobby); });
  }
}

}  // namespace

std::jthread spawn_launcher_watch(SharedPoster post, GameId lobby, GamepadOpener open) {
  if (!post) return {};  // a host core without a runtime
  try {
    return platform::start_named_thread("joviad-launcher-watch", watch, std::move(post), std::move(lobby),
                                        std::move(open));
  } catch (const std::system_error& e) {
    log.warn("launcher-watch: could not spawn thread: {}", e.what());
    return {};
  }
}

void lobby_back_pressed(Shared& shared, const GameId& lobby) {
  if (shared.connections.games.contains(lobby)) {
    log.debug({{"lobby_game", lobby}}, "back pressed while the lobby runs; nothing to launch");
    return;
  }
  // Covers the time between launch and connection, when a second press would otherwise start the
  // lobby twice.
  if (shared.processes.pending.contains(lobby)) {
    log.info({{"lobby_game", lobby}}, "back pressed while the lobby is starting — not launching it again");
    return;
  }
  log.info({{"lobby_game", lobby}}, "back pressed with nothing running — launching the lobby");
  // The hold is removed and synced first, so launch already finds the lobby not held.
  shared.processes.held.erase(lobby);
  shared.sync_held_games();
  shared.launch(lobby);
}

}  // namespace joviad::daemon
