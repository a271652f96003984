#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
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

namespace crypto {

// Whether two secrets are equal, in time that depends on their lengths only,
// so a peer cannot learn a secret byte by byte from how fast it is refused.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace crypto
