/*
 * Keeps one logger per log target, built on its first call and shared afterwards.
 */
#include "log_targets.hpp"

namespace quillet::detail {

const logging::Logger& library_log() {
  static const logging::Logger log{"quillet_lib"};
  return log;
}

const logging::Logger& atoms_log() {
  static const logging::Logger log{"quillet_lib::atoms"};
  return log;
}

}  // namespace quillet::detail
