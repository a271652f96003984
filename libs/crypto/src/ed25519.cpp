/*
 * Signs, verifies and derives keys for Ed25519 through OpenSSL's EVP interface, and checks by its
 * own arithmetic whether 32 bytes decode to a curve point. The signing paths meet in sign_with,
 * which gets either the key object held by an Ed25519SigningKey or one built from the seed for a
 * single call. Failures of calls expected to succeed go through check_alloc and throw
 * std::bad_alloc, while a signature or key that does not hold up gives false. The point check runs
 * on Field and remembers recent valid keys separately for each thread.
 */
#include "crypto/ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "platform/random.hpp"
#include "openssl_check.hpp"

namespace crypto {

using detail::check_alloc;

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

Pkey private_key(const Ed25519Seed& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  check_alloc(key != nullptr);  // any 32 bytes are a valid seed
  return key;
}

MdCtx new_md_ctx() {
  MdCtx ctx(EVP_MD_CTX_new());
  check_alloc(ctx != nullptr);
  return ctx;
}

}  // namespace

Ed25519Seed ed25519_generate_seed() { return platform::random_array<32>(); }

namespace {

Ed25519Signature sign_with(EVP_PKEY* key, std::span<const std::uint8_t> message) {
  MdCtx ctx = new_md_ctx();
  // The digest type stays null because Ed25519 does its own hashing; OpenSSL refuses a separate
  // digest for this key type.
  check_alloc(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1);
  Ed25519Signature sig;
  // len is read as the buffer's capacity and overwritten with the length produced, so the check
  // after the call compares it with the full signature size.
  std::size_t len = sig.size();
  check_alloc(EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) == 1 &&
              len == sig.size());
  return sig;
}

}  // namespace

// key_ is built from the seed before the body runs, and the body then reads the public half out of
// that same key object, so the two cannot disagree.
Ed25519SigningKey::Ed25519SigningKey(const Ed25519Seed& seed) : key_(private_key(seed)) {
  std::size_t len = public_key_.size();
  check_alloc(EVP_PKEY_get_raw_public_key(key_.get(), public_key_.data(), &len) == 1 && len == public_key_.size());
}

Ed25519Signature Ed25519SigningKey::sign(std::span<const std::uint8_t> message) const {
  return sign_with(key_.get(), message);
}

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed) { return Ed25519SigningKey(seed).public_key(); }

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::span<const std::uint8_t> message) {
  // The temporary key lives until the end of the whole return expression, so the raw pointer stays
  // valid while sign_with uses it.
  return sign_with(private_key(seed).get(), message);
}

// One key setup yields both results; calling ed25519_sign and ed25519_public_key separately would
// build the key twice.
Ed25519SignedWithKey ed25519_sign_with_public_key(const Ed25519Seed& seed, std::span<const std::uint8_t> message) {
  Ed25519SigningKey key(seed);
  return {key.sign(message), key.public_key()};
}

bool ed25519_verify(const Ed25519PublicKey& public_key, std::span<const std::uint8_t> message,
                    const Ed25519Signature& signature) {
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  // If no key object can be made the signature counts as not verified, whereas a failed context
  // allocation in new_md_ctx throws.
  if (!key) return false;
  MdCtx ctx = new_md_ctx();
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL returns 0 for a mismatch and may return a negative number for other errors; comparing
  // with 1 keeps a negative result from converting to true.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn(BN_ULONG word = 0) {
  Bn b(BN_new());
  check_alloc(b != nullptr && BN_set_word(b.get(), word) == 1);
  return b;
}

// Field arithmetic modulo p = 2^255 - 19 on OpenSSL's big numbers. Speed does
// not matter here (one decompression per check); clarity does.
class Field {
 public:
  Field() : ctx_(BN_CTX_new()), p_(bn(1)) {
    check_alloc(ctx_ != nullptr);
    // Starts from 1, shifts it to 2^255 and subtracts 19 in place.
    check_alloc(BN_lshift(p_.get(), p_.get(), 255) == 1 && BN_sub_word(p_.get(), 19) == 1);
  }
  const BIGNUM* p() const { return p_.get(); }
  // Each operation returns a new number. In nested calls the temporaries live until the full
  // expression ends, so the raw pointers passed along remain valid.
  Bn mul(const BIGNUM* a, const BIGNUM* b) {
    Bn r = bn();
    check_alloc(BN_mod_mul(r.get(), a, b, p_.get(), ctx_.get()) == 1);
    return r;
  }
  Bn add(const BIGNUM* a, const BIGNUM* b) {
    Bn r = bn();
    check_alloc(BN_mod_add(r.get(), a, b, p_.get(), ctx_.get()) == 1);
    return r;
  }
  // A negative difference is brought back into 0 to p - 1, so sub(0, u) is the field's -u and can
  // be compared directly with BN_cmp.
  Bn sub(const BIGNUM* a, const BIGNUM* b) {
    Bn r = bn();
    check_alloc(BN_mod_sub(r.get(), a, b, p_.get(), ctx_.get()) == 1);
    return r;
  }
  Bn pow(const BIGNUM* a, const BIGNUM* e) {
    Bn r = bn();
    check_alloc(BN_mod_exp(r.get(), a, e, p_.get(), ctx_.get()) == 1);
    return r;
  }
  // a must not be a multiple of p: it would have no inverse, and the null result would surface as
  // std::bad_alloc.
  Bn inverse(const BIGNUM* a) {
    Bn r(BN_mod_inverse(nullptr, a, p_.get(), ctx_.get()));
    check_alloc(r != nullptr);
    return r;
  }

 private:
  // Scratch space shared by the operations, so one Field must not be used by two threads at once.
  std::unique_ptr<BN_CTX, BnCtxFree> ctx_;
  Bn p_;
};

}  // namespace

namespace {

bool decodes_as_point(std::span<const std::uint8_t, 32> encoded) {
  Field f;
  std::array<std::uint8_t, 32> y_bytes;
  std::copy(encoded.begin(), encoded.end(), y_bytes.begin());
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  // The encoding is y in little-endian order with the sign of x in the top bit of the last byte.
  // Left in place, that bit would add 2^255 to y and make the range check below refuse the point.
  y_bytes[31] &= 0x7f;
  Bn y(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr));
  check_alloc(y != nullptr);
  if (BN_cmp(y.get(), f.p()) >= 0) return false;  // non-canonical y

  // d = -121665 / 121666
  Bn d = f.sub(bn(0).get(), f.mul(bn(121665).get(), f.inverse(bn(121666).get()).get()).get());
  Bn one = bn(1);
  Bn y2 = f.mul(y.get(), y.get());
  Bn u = f.sub(y2.get(), one.get());                          // y^2 - 1
  // -1 is a square modulo p and d is not, so d y^2 = -1 has no solution and u/v is always defined.
  Bn v = f.add(f.mul(d.get(), y2.get()).get(), one.get());    // d y^2 + 1, never 0

  // Candidate root x = u v^3 (u v^7)^((p-5)/8).
  Bn exponent = bn();
  // p leaves remainder 5 when divided by 8, so the shift by 3 drops no set bits: the exponent is
  // exactly 2^252 - 3.
  check_alloc(BN_sub(exponent.get(), f.p(), bn(5).get()) == 1 && BN_rshift(exponent.get(), exponent.get(), 3) == 1);
  Bn v3 = f.mul(f.mul(v.get(), v.get()).get(), v.get());
  Bn v7 = f.mul(f.mul(v3.get(), v3.get()).get(), v.get());
  Bn x = f.mul(f.mul(u.get(), v3.get()).get(), f.pow(f.mul(u.get(), v7.get()).get(), exponent.get()).get());

  // x^2 = u/v has a root when v x^2 is u, or -u (then x * sqrt(-1) is the root).
  Bn vx2 = f.mul(v.get(), f.mul(x.get(), x.get()).get());
  Bn minus_u = f.sub(bn(0).get(), u.get());
  if (BN_cmp(vx2.get(), u.get()) != 0 && BN_cmp(vx2.get(), minus_u.get()) != 0) return false;
  // x = 0 exactly when u = 0; its negative is itself, so the sign bit must be clear.
  return !(BN_is_zero(u.get()) && x_sign);
}

}  // namespace

bool ed25519_is_valid_point(std::span<const std::uint8_t, 32> encoded) {
  // Only keys found valid are remembered: a stream of bad keys cannot evict
  // more than this handful, and each of them is checked in full.
  constexpr std::size_t kRemembered = 8;
  // A ring of keys that passed decodes_as_point. Being thread_local it needs no lock, and filled
  // keeps the search off slots not yet written.
  thread_local std::array<Ed25519PublicKey, kRemembered> valid{};
  thread_local std::size_t filled = 0, next = 0;
  for (std::size_t i = 0; i < filled; ++i)
    if (std::equal(encoded.begin(), encoded.end(), valid[i].begin())) return true;
  if (!decodes_as_point(encoded)) return false;
  std::copy(encoded.begin(), encoded.end(), valid[next].begin());
  // Wraps from slot 7 to slot 0, so the ninth distinct valid key replaces the first. A hit returns
  // earlier without moving anything, so the order of replacement is that of insertion, not of last
  // use.
  next = (next + 1) % kRemembered;
  filled = std::min(filled + 1, kRemembered);
  return true;
}

}  // namespace crypto
