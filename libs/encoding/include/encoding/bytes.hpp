#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace encoding {

using Bytes = std::vector<std::uint8_t>;

// The bytes of a text, viewed without copying (for hashing or encoding text).
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The bytes as a text, byte for byte (no validation).
inline std::string to_string(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The error of the small readers of this library (hex, LEB128).
enum class ErrorKind {
  invalid_hex,     // an odd length or a character that is no hex digit
  invalid_leb128,  // a number that is truncated, too long or past 64 bits
};

struct Error {
  ErrorKind kind;
  std::string message;
};

}  // namespace encoding
