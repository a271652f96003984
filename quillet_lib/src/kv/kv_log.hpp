#pragma once
// Log lines of the storage layer, under the library's target.

#include <string_view>

namespace quillet::db::detail {

enum class KvLogLevel { Info, Warn };

void kv_log(KvLogLevel level, std::string_view message);

}  // namespace quillet::db::detail
