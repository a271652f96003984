#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "encoding/bytes.hpp"

namespace encoding {

// Lower-case hexadecimal, two digits per byte, most significant digit first.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Reads hexadecimal digits of either case. Fails on an odd length
// ("invalid hex length {n}") or a non-digit ("invalid hex character `{c}` at {i}",
// i counted from 0).
std::expected<Bytes, Error> from_hex(std::string_view text);

}  // namespace encoding
