/*
 * Checks Ed25519 signing, verification and point decoding against published vectors, altered
 * inputs and chosen edge encodings. The kRfc8032 table supplies both the signing test and the
 * refusal test, with array_of turning its hex into fixed-size arrays. Freshly generated keys then
 * exercise the point check beyond the fixed list.
 */
#include "crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "test_util.hpp"

namespace crypto {
namespace {

using test::hex;
using test::unhex;

// The text must decode to at least N bytes, because copy_n reads N of them without looking at the
// size; further bytes are ignored. Malformed hex throws in unhex.
template <std::size_t N>
std::array<std::uint8_t, N> array_of(std::string_view text) {
  const auto bytes = unhex(text);
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

// All fields are hex text. They must be lower case where they are compared with the output of
// hex(); the message "72" stands for the single byte 0x72.
struct Rfc8032Case {
  std::string_view seed, public_key, message, signature;
};

// RFC 8032 section 7.1, tests 1 and 2.
constexpr Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
};

// Ed25519 signatures are deterministic, so the seed, the combined and the prepared-key ways of
// signing can all be compared with the same exact bytes.
TEST(Ed25519, SignsRfc8032VectorsToTheirPublishedSignatures) {
  for (const auto& c : kRfc8032) {
    const auto seed = array_of<32>(c.seed);
    const auto message = unhex(c.message);
    EXPECT_EQ(hex(ed25519_public_key(seed)), c.public_key);
    const Ed25519Signature sig = ed25519_sign(seed, message);
    EXPECT_EQ(hex(sig), c.signature);
    const auto both = ed25519_sign_with_public_key(seed, message);
    EXPECT_EQ(hex(both.signature), c.signature);
    EXPECT_EQ(hex(both.public_key), c.public_key);
    EXPECT_TRUE(ed25519_verify(array_of<32>(c.public_key), message, sig));
  }
  // Keys set up once, side by side, sign each of their messages again and
  // again to its published signature.
  std::vector<Ed25519SigningKey> keys;
  // Without a reserve the vector may relocate earlier keys as it grows, so the loop below also
  // shows that a relocated key still signs correctly.
  for (const auto& c : kRfc8032) keys.emplace_back(array_of<32>(c.seed));
  // Alternating between the keys for two rounds would expose state left behind by one signature in
  // the next.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(hex(keys[i].public_key()), kRfc8032[i].public_key);
      EXPECT_EQ(hex(keys[i].sign(unhex(kRfc8032[i].message))), kRfc8032[i].signature);
    }
  }
}

// Starts from a valid key, message and signature and changes one of them at a time, so each
// refusal has a single cause.
TEST(Ed25519, VerifyRefusesTamperingAndNonPoints) {
  const auto& c = kRfc8032[1];
  const auto key = array_of<32>(c.public_key);
  const auto sig = array_of<64>(c.signature);
  const auto message = unhex(c.message);
  EXPECT_FALSE(ed25519_verify(key, unhex("73"), sig));
  auto bad_sig = sig;
  // Byte 10 lies in the first half of the signature, the encoded point R; one flipped bit there is
  // enough.
  bad_sig[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(key, message, bad_sig));
  // This key is a genuine one, so the refusal comes from the mismatch and not from a key that
  // fails to decode.
  auto other_key = ed25519_public_key(array_of<32>(kRfc8032[0].seed));
  EXPECT_FALSE(ed25519_verify(other_key, message, sig));
  // y = 2 has no x on the curve.
  EXPECT_FALSE(ed25519_verify(array_of<32>("02" + std::string(62, '0')), message, sig));
}

TEST(Ed25519, ValidPointCheck) {
  // The encodings are little-endian, lowest byte first. p = 2^255 - 19 has the low byte 0xed, so
  // "ec...7f" is p - 1, that is -1, and a final byte with 0x80 added sets the sign of x.
  struct Case {
    std::string_view encoded;
    bool valid;
  };
  const std::string zeros(62, '0');
  // The second pass meets the valid keys again, now remembered.
  for (int pass = 0; pass < 2; ++pass)
  for (const Case& c : {
           Case{"5866666666666666666666666666666666666666666666666666666666666666", true},  // base point
           Case{"0100000000000000000000000000000000000000000000000000000000000000", true},  // identity
           Case{"0000000000000000000000000000000000000000000000000000000000000000", true},  // order 4
           Case{"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},  // y = -1, order 2
           Case{"0300000000000000000000000000000000000000000000000000000000000000", true},
           Case{"0200000000000000000000000000000000000000000000000000000000000000", false},  // no square root
           Case{"0700000000000000000000000000000000000000000000000000000000000000", false},
           Case{"0b00000000000000000000000000000000000000000000000000000000000000", false},
           Case{"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p
           Case{"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p + 1
           Case{"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
           Case{"0100000000000000000000000000000000000000000000000000000000000080", false},  // x = 0, sign set
           Case{"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},  // x = 0, sign set
       }) {
    // The five valid encodings fit in the eight remembered slots, so the second pass finds them
    // there. The invalid ones are never stored and go through the full check both times.
    EXPECT_EQ(ed25519_is_valid_point(array_of<32>(c.encoded)), c.valid) << c.encoded << " pass " << pass;
  }
  // Eight new keys take all eight slots in turn, so the write position wraps and the keys
  // remembered before are replaced.
  for (int i = 0; i < 8; ++i) {
    const auto key = ed25519_public_key(ed25519_generate_seed());
    EXPECT_TRUE(ed25519_is_valid_point(key)) << hex(key);
  }
}

TEST(Ed25519, FreshSeedsDiffer) {
  // Two equal draws of 32 random bytes are practically impossible, so equality here would mean a
  // broken source.
  EXPECT_NE(ed25519_generate_seed(), ed25519_generate_seed());
}

}  // namespace
}  // namespace crypto
