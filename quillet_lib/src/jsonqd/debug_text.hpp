#pragma once
// Diagnostic text forms used in the JSON-QD readers' error messages.

#include <string>
#include <string_view>

namespace quillet::parse {

// The text in double quotes with backslash escapes (\" \\ \t \r \n \0, and
// \u{..} for other control characters).
std::string debug_quoted(std::string_view text);

}  // namespace quillet::parse
