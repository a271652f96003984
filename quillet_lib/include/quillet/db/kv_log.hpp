#pragma once
// Log lines of the storage layer (target "quillet_lib"). Until the project's
// logging library is available here they go to standard error; a test can
// divert them to capture exact lines.

#include <functional>
#include <string_view>

namespace quillet::db {

enum class KvLogLevel { Info, Warn };

using KvLogSink = std::function<void(KvLogLevel level, std::string_view message)>;

// Replaces where the lines go; an empty sink restores standard error.
void set_kv_log_sink(KvLogSink sink);

namespace detail {
void kv_log(KvLogLevel level, std::string_view message);
}

}  // namespace quillet::db
