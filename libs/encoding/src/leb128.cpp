/*
 * Writes and reads LEB128 integers: seven bits per byte, lowest group first, with the top bit set
 * while more bytes follow. Both readers rely on read_groups for the length and overflow checks and
 * move `pos` only on success. The writers produce the shortest form.
 */
#include "encoding/leb128.hpp"

#include <algorithm>

namespace encoding {

void append_uleb128(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void append_sleb128(Bytes& out, std::int64_t value) {
  for (;;) {
    const auto low = static_cast<std::uint8_t>(value & 0x7f);
    value >>= 7;  // arithmetic shift keeps the sign
    const bool sign_bit = (low & 0x40) != 0;
    // Stops only when bit 0x40 of the last group agrees with the sign. 64 leaves value 0 but has
    // that bit set, so a 0x00 byte follows; without it the reader would return -64.
    if ((value == 0 && !sign_bit) || (value == -1 && sign_bit)) {
      out.push_back(low);
      return;
    }
    out.push_back(low | 0x80);
  }
}

namespace {

constexpr std::size_t kMaxBytes64 = 10;  // ceil(64 / 7)

// Reads the 7-bit groups of one number into `value`. The tenth group holds
// only bit 63: for an unsigned number it may be 0 or 1; for a signed one it
// must be a pure sign extension (0 or 0x7f).
std::expected<std::size_t, Error> read_groups(std::span<const std::uint8_t> in, std::size_t pos,
                                              std::size_t max_bytes, bool is_signed,
                                              std::uint64_t& value, std::uint8_t& last) {
  value = 0;
  // The cap keeps the shift below at 63 or less, whatever limit the caller passes.
  const std::size_t limit = std::min(max_bytes, kMaxBytes64);
  for (std::size_t n = 0;; ++n) {
    // Tested before the end of input, so a number still continuing at the limit is too long, not
    // truncated.
    if (n == limit) return std::unexpected(Error{ErrorKind::invalid_leb128, "LEB128 number too long"});
    if (pos + n >= in.size()) return std::unexpected(Error{ErrorKind::invalid_leb128, "LEB128 number truncated"});
    const std::uint8_t byte = in[pos + n];
    const std::uint64_t bits = byte & 0x7f;
    if (n == kMaxBytes64 - 1) {
      const bool fits = is_signed ? (bits == 0 || bits == 0x7f) : bits <= 1;
      if (!fits) return std::unexpected(Error{ErrorKind::invalid_leb128, "LEB128 number overflows 64 bits"});
    }
    value |= bits << (7 * n);
    last = byte;
    if ((byte & 0x80) == 0) return n + 1;
  }
}

}  // namespace

std::expected<std::uint64_t, Error> read_uleb128(std::span<const std::uint8_t> in, std::size_t& pos,
                                                 std::size_t max_bytes) {
  std::uint64_t value = 0;
  std::uint8_t last = 0;
  auto used = read_groups(in, pos, max_bytes, false, value, last);
  if (!used) return std::unexpected(used.error());
  pos += *used;
  return value;
}

std::expected<std::int64_t, Error> read_sleb128(std::span<const std::uint8_t> in, std::size_t& pos,
                                                std::size_t max_bytes) {
  std::uint64_t value = 0;
  std::uint8_t last = 0;
  auto used = read_groups(in, pos, max_bytes, true, value, last);
  if (!used) return std::unexpected(used.error());
  pos += *used;
  const std::size_t shift = 7 * *used;
  // Fills the bits above the last group with ones: 0x7f alone becomes -1. Ten bytes give a shift
  // of 70, which would be undefined, and have already set bit 63.
  if (shift < 64 && (last & 0x40) != 0) value |= ~std::uint64_t{0} << shift;
  return static_cast<std::int64_t>(value);
}

}  // namespace encoding
