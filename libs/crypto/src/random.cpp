#include "crypto/random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace crypto {

void random_bytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int count; fill in chunks so any span size works.
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      std::fputs("fatal: no secure random source (RAND_bytes failed)\n", stderr);
      std::abort();
    }
    done += chunk;
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  random_bytes(out);
  return out;
}

}  // namespace crypto
