// The daemon program's body.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "joviad/daemon/host/processes.hpp"

namespace joviad::daemon {

// The program after its arguments were read: start-up, the night, and the
// exit status (1 after "Error: " and the diagnostic on standard error).
// `launcher` starts the games and the lobby.
int daemon_main(const std::vector<std::string>& args, std::shared_ptr<ProcessLauncher> launcher);

}  // namespace joviad::daemon
