// The random source seam: the OS's generator for real use, a seeded
// deterministic generator for tests. Not for key material unless the source
// is `os_random()`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;

  std::uint64_t next_u64();
  // Uniform in [0, bound); 0 when bound is 0. Without modulo bias.
  std::uint64_t below(std::uint64_t bound);
};

// getrandom(2). Thread-safe.
class OsRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

// The process's OS-backed source (one shared instance): the one source of
// keys, secrets, ids and nonces in the tree. If the OS has no randomness to
// give, the process stops rather than hand out predictable values.
RandomSource& os_random();

// `N` bytes from os_random().
template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out;
  os_random().fill(out);
  return out;
}

// The same sequence for the same seed on every machine (xoshiro256**,
// seeded through splitmix64). Not thread-safe: one per test or per thread.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed);
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::uint64_t next();
  std::uint64_t s_[4];
};

}  // namespace platform
