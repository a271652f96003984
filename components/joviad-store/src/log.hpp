#pragma once
// The store's log target.

#include "log/log.hpp"

namespace joviad::store {

// "joviad_store": what the player store writes.
inline const logging::Logger& store_log() {
  static const logging::Logger log{"joviad_store"};
  return log;
}

}  // namespace joviad::store
