// The launcher watch: Back on any pad while the lobby is not connected
// starts the lobby again. Its thread has an instance of the gamepads of its
// own and runs whether or not controller input does.
#pragma once

#include <thread>

#include "joviad/daemon/controllers/gamepads.hpp"
#include "joviad/daemon/host/shared.hpp"

namespace joviad::daemon {

// Starts the "joviad-launcher-watch" thread; each Back press it sees is
// posted as `lobby_back_pressed`. Returns at once; never fails (none when
// the thread cannot start or there is no poster). Destroying the returned
// thread stops its wait for the gamepads and joins it.
[[nodiscard]] std::jthread spawn_launcher_watch(SharedPoster post, GameId lobby, GamepadOpener open);

// One Back press: launches the lobby (held or not) unless it is connected.
void lobby_back_pressed(Shared& shared, const GameId& lobby);

}  // namespace joviad::daemon
