#pragma once
// Log lines of the storage layer, under the library's target.

#include <string_view>

namespace quillet::db::detail {

// Debug: what every opening of a sound store says, kept out of the log
// unless asked for.
enum class KvLogLevel { Debug, Info, Warn };

void kv_log(KvLogLevel level, std::string_view message);

}  // namespace quillet::db::detail
