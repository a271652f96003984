#pragma once
// The cloud bridge's log target. The bridge writes under the web server's
// target, "joviad_local_web", as it did when it was a part of it: operators'
// filters and the log lines stay as they were.

#include "log/log.hpp"

namespace joviad::local_web::cloud {

inline const logging::Logger& web_log() {
  static const logging::Logger log{"joviad_local_web"};
  return log;
}

}  // namespace joviad::local_web::cloud
