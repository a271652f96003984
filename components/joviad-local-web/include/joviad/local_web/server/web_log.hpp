#pragma once
// The web server's log target, one logger for all of its source files and
// the cloud bridge's, which writes under the same target.

#include "log/log.hpp"

namespace joviad::local_web {

// "joviad_local_web": everything the local web server writes.
inline const logging::Logger& web_log() {
  static const logging::Logger log{"joviad_local_web"};
  return log;
}

}  // namespace joviad::local_web
