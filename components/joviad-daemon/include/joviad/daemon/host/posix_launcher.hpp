// The launcher over real child processes.
#pragma once

#include <memory>

#include "joviad/daemon/host/processes.hpp"

namespace joviad::daemon {

// The launcher over real child processes. Each child leads a process group
// of its own, so a game run through a script, and any helper it starts,
// goes with it: stopping or dropping a child sends its group SIGTERM, and
// SIGKILL to whatever is left two seconds later. Every end is collected on
// a reaper thread, the group's included. `finish`, or the last owner letting
// the launcher go, stops the children still being reaped in the same way
// and waits for them, so none outlives it.
std::shared_ptr<ProcessLauncher> posix_launcher();

}  // namespace joviad::daemon
