#pragma once
// Checks on the keys with which requests and commits are signed.

#include <string_view>

namespace quillet::authentication {

// True when the two texts name the same public key: equal texts, or texts
// that both decode as base64 to the same bytes (any accepted spelling).
bool public_keys_match(std::string_view a, std::string_view b);

}  // namespace quillet::authentication
