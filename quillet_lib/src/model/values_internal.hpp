#pragma once
// Helpers shared by the value modules.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/base/errors.hpp"

namespace quillet::detail {

// Decimal signed 64-bit integer: optional sign, ASCII digits, nothing else.
// Errors carry the integer parser's description.
Result<std::int64_t> parse_i64(std::string_view text);

// ["a", "b"]: square brackets, quoted entries, comma and blank between.
std::string list_form(const std::vector<std::string>& items);

// The display text of a Float: shortest digits in plain decimal, never in
// exponent form, no fraction for whole numbers; "-0", "NaN", "inf", "-inf".
std::string float_text(double value);

}  // namespace quillet::detail
