#pragma once
// The log targets of the installer, one place for all its source files.

#include "log/log.hpp"

namespace joviad::installer::detail {

// "joviad_installer": the install queue and pre-warming.
inline const logging::Logger& installer_log() {
  static const logging::Logger log{"joviad_installer"};
  return log;
}

// "joviad_daemon": the published catalog's refresh, which the host reports
// under its own target.
inline const logging::Logger& host_log() {
  static const logging::Logger log{"joviad_daemon"};
  return log;
}

}  // namespace joviad::installer::detail
