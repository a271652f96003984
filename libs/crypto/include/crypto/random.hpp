#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace crypto {

// Fills `out` from OpenSSL's CSPRNG (seeded from the operating system).
// Never fails: if no secure randomness can be had, the process stops with a
// message on stderr, because continuing would hand out predictable keys and ids.
void random_bytes(std::span<std::uint8_t> out);

std::vector<std::uint8_t> random_bytes(std::size_t count);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out;
  random_bytes(out);
  return out;
}

}  // namespace crypto
