#pragma once

#include <new>

namespace crypto::detail {

// OpenSSL calls that can only fail when memory runs out (context and key
// allocation, digests and signatures over valid keys) are checked with this:
// such a failure is reported the way the standard library reports exhausted
// memory.
inline void check_alloc(bool ok) {
  if (!ok) throw std::bad_alloc();
}

}  // namespace crypto::detail
