/*
 * Sends a storage message to the library's logger at the chosen level, as a format argument so
 * braces in it stay literal.
 */
#include "kv_log.hpp"

#include "base/log_targets.hpp"

namespace quillet::db::detail {

void kv_log(KvLogLevel level, std::string_view message) {
  const logging::Logger& log = quillet::detail::library_log();
  if (level == KvLogLevel::Warn) {
    log.warn("{}", message);
  } else if (level == KvLogLevel::Debug) {
    log.debug("{}", message);
  } else {
    log.info("{}", message);
  }
}

}  // namespace quillet::db::detail
