#include "joviad/local_web/server/tls.hpp"

#include <mutex>

#include <openssl/provider.h>
#include <openssl/ssl.h>

namespace joviad::local_web {

void install_tls_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // Loaded for the life of the process: the handle is never unloaded.
    if (!OSSL_PROVIDER_available(nullptr, "default")) OSSL_PROVIDER_try_load(nullptr, "default", 1);
  });
}

}  // namespace joviad::local_web
