/*
 * Sends store messages to one logger; the "{}" format keeps braces in a message literal.
 */
#include "kv_log.hpp"

#include "log/log.hpp"

namespace quillet::db::detail {

void kv_log(KvLogLevel level, std::string_view message) {
  static const logging::Logger log{"quillet_lib"};
  if (level == KvLogLevel::Warn) {
    log.warn("{}", message);
  } else {
    log.info("{}", message);
  }
}

}  // namespace quillet::db::detail
