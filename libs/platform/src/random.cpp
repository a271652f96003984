/*
 * Turns random bytes into numbers: next_u64 and below are built on fill, so a source only has to
 * supply bytes. OsRandom takes them from the kernel; SeededRandom computes them from its state, so
 * equal seeds and equal calls give equal bytes.
 */
#include "platform/random.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/random.h>

namespace platform {

std::uint64_t RandomSource::next_u64() {
  std::uint8_t bytes[8];
  fill(bytes);
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

std::uint64_t RandomSource::below(std::uint64_t bound) {
  if (bound == 0) return 0;
  // Reject the top partial range so every result is equally likely.
  std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  while (true) {
    std::uint64_t value = next_u64();
    // limit is a multiple of bound: for bound 10, UINT64_MAX % 10 is 5, so the last six values are
    // drawn again.
    if (value < limit) return value % bound;
  }
}

void OsRandom::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without the OS generator nothing that needs randomness can go on safely.
      std::fprintf(stderr, "getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    // getrandom may deliver fewer bytes than asked, so the next call goes on behind them.
    done += static_cast<std::size_t>(got);
  }
}

RandomSource& os_random() {
  static OsRandom source;
  return source;
}

namespace {

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

SeededRandom::SeededRandom(std::uint64_t seed) {
  // splitmix64 advances seed on each call, and distinct states give distinct outputs, so the words
  // cannot all be zero, a state next could never leave.
  for (std::uint64_t& word : s_) word = splitmix64(seed);
}

std::uint64_t SeededRandom::next() {
  std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

void SeededRandom::fill(std::span<std::uint8_t> out) {
  std::size_t i = 0;
  while (i < out.size()) {
    // Each word serves up to eight bytes, low byte first; what is left of the last is dropped, so
    // two fills of 4 differ from one of 8.
    std::uint64_t word = next();
    for (int b = 0; b < 8 && i < out.size(); ++b, ++i) out[i] = static_cast<std::uint8_t>(word >> (8 * b));
  }
}

}  // namespace platform
