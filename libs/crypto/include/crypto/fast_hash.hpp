#pragma once

// Non-cryptographic hashes with fixed, portable outputs.

#include <cstdint>
#include <span>
#include <string_view>

namespace crypto {

// 64-bit FNV-1a: offset basis 0xcbf29ce484222325, prime 0x100000001b3.
class Fnv1a64 {
 public:
  void update(std::span<const std::uint8_t> data) {
    for (std::uint8_t b : data) {
      state_ ^= b;
      state_ *= 0x100000001b3ULL;
    }
  }
  std::uint64_t finish() const { return state_; }

 private:
  std::uint64_t state_ = 0xcbf29ce484222325ULL;
};

std::uint64_t fnv1a64(std::span<const std::uint8_t> data);
std::uint64_t fnv1a64(std::string_view data);

// SipHash-1-3 (1 compression round, 3 finalization rounds), 64-bit output.
std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace crypto
