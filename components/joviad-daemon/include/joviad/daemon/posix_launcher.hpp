// The launcher over real child processes.
#pragma once

#include <memory>

#include "joviad/daemon/processes.hpp"

namespace joviad::daemon {

// The launcher over real child processes. Dropping one of its children
// kills it; every end is collected on a reaper thread. When the last owner
// of the launcher lets it go, children still being reaped are killed and
// waited for, so none outlives it.
std::shared_ptr<ProcessLauncher> posix_launcher();

}  // namespace joviad::daemon
