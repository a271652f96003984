#pragma once
// The daemon's log target, one logger for all of its source files.

#include "log/log.hpp"

namespace joviad::daemon {

// "joviad_daemon": everything the host writes.
inline const logging::Logger& daemon_log() {
  static const logging::Logger log{"joviad_daemon"};
  return log;
}

}  // namespace joviad::daemon
