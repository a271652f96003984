// The launcher over real child processes.
#pragma once

#include <memory>

#include "joviad/daemon/host/processes.hpp"

namespace joviad::daemon {

// The launcher over real child processes. Each child leads a process group
// of its own, so a game run through a script, and any helper it starts,
// goes with it: stopping or dropping a child sends its group SIGTERM, and
// SIGKILL to whatever is left two seconds later; what left the group but
// carries the start's mark is stopped the same way. Every end is collected
// on a reaper thread, the group's included. `finish`, or the last owner
// letting the launcher go, stops the children still being reaped in the
// same way and waits for them, so none outlives it. Children are started
// from one thread of the launcher's own and die with it (the kernel's
// parent-death signal), so a killed daemon takes their leaders along; with
// `record_in`, each start is written down for the next daemon.
std::shared_ptr<ProcessLauncher> posix_launcher();

}  // namespace joviad::daemon
