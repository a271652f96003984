/*
 * Compares texts of equal length in time that does not depend on where they differ; unequal
 * lengths return at once.
 */
#include "crypto/secrets.hpp"

#include <openssl/crypto.h>

namespace crypto {

bool secrets_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace crypto
