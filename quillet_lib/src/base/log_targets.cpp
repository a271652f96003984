/*
 * Hands out one logger per target name. Each is a function-local static, built on the first call,
 * which C++ makes thread-safe, so code running during static initialisation can log too. Callers
 * share the returned reference and need not copy it.
 */
#include "base/log_targets.hpp"

namespace quillet::detail {

const logging::Logger& library_log() {
  static const logging::Logger log{"quillet_lib"};
  return log;
}

const logging::Logger& atoms_log() {
  static const logging::Logger log{"quillet_lib::atoms"};
  return log;
}

const logging::Logger& commit_log() {
  static const logging::Logger log{"quillet_lib::commit"};
  return log;
}

const logging::Logger& hierarchy_log() {
  static const logging::Logger log{"quillet_lib::hierarchy"};
  return log;
}

const logging::Logger& db_log() {
  static const logging::Logger log{"quillet_lib::db"};
  return log;
}

const logging::Logger& storelike_log() {
  static const logging::Logger log{"quillet_lib::storelike"};
  return log;
}

const logging::Logger& populate_log() {
  static const logging::Logger log{"quillet_lib::populate"};
  return log;
}

}  // namespace quillet::detail
