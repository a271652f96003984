#pragma once

// LEB128 variable-length integers (7 bits per byte, lowest group first, high
// bit set on every byte but the last) and the zigzag mapping of signed
// numbers onto unsigned ones.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "encoding/bytes.hpp"

namespace encoding {

void append_uleb128(Bytes& out, std::uint64_t value);
void append_sleb128(Bytes& out, std::int64_t value);

// Reads one unsigned LEB128 number starting at `pos` and moves `pos` past it.
// Fails, leaving `pos` unchanged, when the input ends inside the number, when
// the number runs past `max_bytes` bytes (10 for 64 bits, 5 for 32 bits), or
// when it carries bits beyond 64.
std::expected<std::uint64_t, Error> read_uleb128(std::span<const std::uint8_t> in, std::size_t& pos,
                                                 std::size_t max_bytes = 10);

// Signed LEB128 (two's complement, sign taken from bit 6 of the last byte),
// same failure rules.
std::expected<std::int64_t, Error> read_sleb128(std::span<const std::uint8_t> in, std::size_t& pos,
                                                std::size_t max_bytes = 10);

// Zigzag: 0, -1, 1, -2, ... map to 0, 1, 2, 3, ...
constexpr std::uint64_t zigzag_encode(std::int64_t n) {
  return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}
constexpr std::int64_t zigzag_decode(std::uint64_t z) {
  return static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1);
}
constexpr std::uint32_t zigzag_encode32(std::int32_t n) {
  return (static_cast<std::uint32_t>(n) << 1) ^ static_cast<std::uint32_t>(n >> 31);
}
constexpr std::int32_t zigzag_decode32(std::uint32_t z) {
  return static_cast<std::int32_t>(z >> 1) ^ -static_cast<std::int32_t>(z & 1);
}

}  // namespace encoding
