/*
 * Computes SHA-256 through OpenSSL, in one call or piece by piece. The incremental hasher keeps
 * its context in State; update feeds it, and finish returns the digest and restarts it.
 */
#include "crypto/sha256.hpp"

#include <openssl/evp.h>

#include "encoding/bytes.hpp"
#include "openssl_check.hpp"

namespace crypto {

using detail::check_alloc;

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out;
  check_alloc(EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr) == 1);
  return out;
}

Sha256Digest sha256(std::string_view data) { return sha256(encoding::as_bytes(data)); }

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // state_ already owns the context slot, so if a check below throws, ~State still frees it.
  state_->ctx = EVP_MD_CTX_new();
  check_alloc(state_->ctx != nullptr);
  check_alloc(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) == 1);
}

Sha256::~Sha256() = default;
// A moved-from hasher has no State left, so it may only be destroyed or assigned to; update or
// finish would dereference null.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  check_alloc(EVP_DigestUpdate(state_->ctx, data.data(), data.size()) == 1);
}

void Sha256::update(std::string_view data) { update(encoding::as_bytes(data)); }

Sha256Digest Sha256::finish() {
  Sha256Digest out;
  check_alloc(EVP_DigestFinal_ex(state_->ctx, out.data(), nullptr) == 1);
  // A finalised context accepts no more data until it is initialised again.
  check_alloc(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) == 1);
  return out;
}

}  // namespace crypto
