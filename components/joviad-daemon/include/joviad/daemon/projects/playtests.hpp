// Playtests: preview builds of catalog games that the cloud offers this
// host. An accepted offer is installed in the background under
// <install folder>/.playtests, its progress shown like any install, and
// then put on the shelf under the game's own id, marked as a test build.
#pragma once

#include <functional>

#include "joviad/daemon/host/shared.hpp"
#include "joviad/installer/queue.hpp"
#include "joviad/protocol/playtest.hpp"

namespace joviad::daemon {

// Hands an install to the install queue, which runs it on its thread.
using PlaytestInstaller = std::function<void(installer::InstallPlaytest)>;

// Whether this machine registers the game itself: its launch command has no
// working folder, or one outside the install folder.
bool registered_locally(const Shared& shared, const GameId& game);

// Takes one offer (the shared state held): checks it, consults the ledger
// and hands its install to `install`. Returns at once; never fails.
void start_playtest(Shared& shared, protocol::Playtest playtest, const PlaytestInstaller& install);

}  // namespace joviad::daemon
