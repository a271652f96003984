/*
 * Hex helpers for the crypto tests; unhex throws on malformed text, so a mistyped vector fails its
 * test.
 */
#pragma once

#include <string>
#include <string_view>

#include "encoding/hex.hpp"

namespace crypto::test {

inline encoding::Bytes unhex(std::string_view text) { return encoding::from_hex(text).value(); }

template <typename Digest>
std::string hex(const Digest& d) {
  return encoding::to_hex(d);
}

}  // namespace crypto::test
