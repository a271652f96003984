#pragma once

// Ed25519 as RFC 8032 defines it (pure scheme: no prehash, no context) over
// OpenSSL 3. The private key is the 32-byte seed. Verification is OpenSSL's,
// with no extra weak-key rejection on top.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

struct evp_pkey_st;

namespace crypto {

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// A fresh seed from the OS random source.
Ed25519Seed ed25519_generate_seed();

// The public key RFC 8032 derives from the seed.
Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed);

// Signs the message bytes unchanged.
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::span<const std::uint8_t> message);

// A seed's key, set up once for any number of signatures: the setup derives
// the public key, which costs about as much as signing. Copies share the key.
class Ed25519SigningKey {
 public:
  explicit Ed25519SigningKey(const Ed25519Seed& seed);
  Ed25519Signature sign(std::span<const std::uint8_t> message) const;
  const Ed25519PublicKey& public_key() const { return public_key_; }

 private:
  std::shared_ptr<evp_pkey_st> key_;
  Ed25519PublicKey public_key_{};
};

// The signature and the seed's public key, from one key setup.
struct Ed25519SignedWithKey {
  Ed25519Signature signature;
  Ed25519PublicKey public_key;
};
Ed25519SignedWithKey ed25519_sign_with_public_key(const Ed25519Seed& seed, std::span<const std::uint8_t> message);

// True when the signature is valid for the message under the key. A key that
// is no curve point, or a malformed signature, gives false.
bool ed25519_verify(const Ed25519PublicKey& public_key, std::span<const std::uint8_t> message,
                    const Ed25519Signature& signature);

// True when the 32 bytes decode as a compressed Edwards point per RFC 8032
// section 5.1.3: y below 2^255-19, a square root for x exists, and the sign
// bit is not set for x = 0. Small-order points count as valid points.
// The last few keys found valid are remembered per thread, so a signer seen
// again costs nothing.
bool ed25519_is_valid_point(std::span<const std::uint8_t, 32> encoded);

}  // namespace crypto
