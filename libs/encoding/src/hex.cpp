/*
 * Writes bytes as lower-case hex and reads hex of either case, reporting the length or the first
 * bad character when the text is refused.
 */
#include "encoding/hex.hpp"

#include <fmt/format.h>

namespace encoding {
namespace {

// Returns -1 for a non-digit, which from_hex tests before combining the two halves.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::expected<Bytes, Error> from_hex(std::string_view text) {
  // Checked first, so that text[i + 1] below stays in range.
  if (text.size() % 2 != 0) {
    return std::unexpected(Error{ErrorKind::invalid_hex, fmt::format("invalid hex length {}", text.size())});
  }
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit_value(text[i]);
    const int lo = digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // The high digit comes first in the text, so it is named when both are bad.
      const std::size_t at = hi < 0 ? i : i + 1;
      return std::unexpected(Error{ErrorKind::invalid_hex, fmt::format("invalid hex character `{}` at {}", text[at], at)});
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace encoding
