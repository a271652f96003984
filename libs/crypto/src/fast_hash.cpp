/*
 * Computes two 64-bit hashes of byte spans: FNV-1a through the Fnv1a64 hasher, and SipHash-1-3
 * keyed by two words. The latter mixes the keys into a SipState, absorbs little-endian blocks of
 * eight bytes and folds the state after the finishing rounds.
 */
#include "crypto/fast_hash.hpp"

#include <bit>
#include <cstring>

#include "encoding/bytes.hpp"

namespace crypto {

std::uint64_t fnv1a64(std::span<const std::uint8_t> data) {
  Fnv1a64 h;
  h.update(data);
  return h.finish();
}

std::uint64_t fnv1a64(std::string_view data) { return fnv1a64(encoding::as_bytes(data)); }

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();  // c = 1
    v0 ^= m;
  }
};

// n must be at most 8, or the shift would reach 64 bits. Building the word byte by byte gives the
// same value on any host byte order, and n = 0 gives 0.
std::uint64_t load_le64(const std::uint8_t* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{p[i]} << (8 * i);
  return m;
}

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0, std::uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  // For 20 bytes full is 16: two whole blocks, then a last one with four bytes and the length 20
  // on top. At most seven bytes remain, so they never overlap the length.
  const std::size_t full = data.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) s.compress(load_le64(data.data() + i, 8));
  // Last block: the remaining bytes, with the length's low byte on top.
  s.compress(load_le64(data.data() + full, data.size() - full) |
             (static_cast<std::uint64_t>(data.size() & 0xff) << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();  // d = 3
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace crypto
