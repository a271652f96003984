/*
 * Checks the byte layout, decoding errors and signatures of genesis certificates, and the drive
 * subject derived from a private key. Certificates are built by two sample functions, one with
 * counting bytes for layout checks and one whose signer matches kSeed for signing. The decoding
 * tests start from an encoded sample and change, cut or extend its bytes. Encoding writes version
 * 1 while decoding also takes version 2, which is why verification exists both over a fresh
 * encoding and over the bytes received.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "quillet/identity/agents.hpp"
#include "quillet/identity/genesis.hpp"

namespace quillet {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The key runs from 1 to 32, the nonce from 0xA0 to 0xAF, and the time has eight different bytes,
// so a field that is shifted or reversed shows up at once.
GenesisCert sample(std::string parent = "", std::string drive = "") {
  GenesisCert::PublicKey key;
  std::iota(key.begin(), key.end(), std::uint8_t{1});
  GenesisCert::Nonce nonce;
  std::iota(nonce.begin(), nonce.end(), std::uint8_t{0xA0});
  return GenesisCert::new_v2(key, 0x0102030405060708ULL, nonce, std::nullopt, parent, drive);
}

// value() throws when encoding fails, so use this only for certificates that must encode.
Bytes encoded(const GenesisCert& cert) { return cert.encode().value(); }

// Gives "decoded" on success, so accepted inputs can stand in the same table as refused ones.
// Along the way it checks that each error has the general kind and names no subject.
std::string decode_error(const Bytes& bytes) {
  auto r = GenesisCert::decode(bytes);
  if (r) return "decoded";
  EXPECT_EQ(r.error().kind, QuilletErrorType::OtherError);
  EXPECT_FALSE(r.error().subject.has_value());
  return r.error().message;
}

TEST(IdentityGenesis, LayoutIsLittleEndianAndVersionOne) {
  const Bytes b = encoded(sample("p", "dd"));
  // The 62 bytes are version 1, flags 1, key 32, time 8, nonce 16 and two text lengths of 2 each;
  // "p" and "dd" add 1 and 2.
  ASSERT_EQ(b.size(), 62u + 1 + 2);
  EXPECT_EQ(b[0], 1);  // version 1 even for new_v2
  EXPECT_EQ(b[1], 0);  // no extra
  EXPECT_EQ(b[2], 1);
  EXPECT_EQ(b[33], 32);
  // The time starts at offset 34, after 2 leading bytes and 32 key bytes, with its lowest byte
  // 0x08 first.
  EXPECT_EQ(Bytes(b.begin() + 34, b.begin() + 42), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(b[42], 0xA0);
  EXPECT_EQ(b[57], 0xAF);
  // Each text follows its own two-byte length, low byte first: 1, 0 before "p" and 2, 0 before
  // "dd".
  EXPECT_EQ(Bytes(b.begin() + 58, b.end()), (Bytes{1, 0, 'p', 2, 0, 'd', 'd'}));
}

TEST(IdentityGenesis, RoundTripWithAndWithoutExtra) {
  // The drive ends in a character of two UTF-8 bytes, so lengths must be counted in bytes.
  GenesisCert plain = sample("quillet:parent", "https://h/drive/\xC3\xA9");
  GenesisCert with_extra = plain;
  with_extra.extra.emplace().fill(0x5A);
  // The longest text allowed has 65535 bytes, the largest number a two-byte length can hold.
  GenesisCert longest = sample(std::string(GenesisCert::kMaxTextBytes, 'p'), "");
  for (const auto& cert : {plain, with_extra, longest}) {
    const Bytes b = encoded(cert);
    // The optional extra block adds 32 bytes, which takes 62 to 94.
    EXPECT_EQ(b.size(), (cert.extra ? 94u : 62u) + cert.parent.size() + cert.drive.size());
    EXPECT_EQ(GenesisCert::decode(b), cert);
  }
  EXPECT_EQ(encoded(with_extra)[1], 1);
  EXPECT_EQ(encoded(sample()).size(), 62u);
}

TEST(IdentityGenesis, OverlongTextsAreRefusedNotWrapped) {
  // A length of 65536 would become 0 in two bytes, and the text would then be read as whatever
  // field comes next.
  const std::string too_long(GenesisCert::kMaxTextBytes + 1, 'x');
  EXPECT_EQ(sample(too_long, "").encode().error().message, "genesis parent subject exceeds 65535 bytes");
  EXPECT_EQ(sample("", too_long).encode().error().message, "genesis drive subject exceeds 65535 bytes");
}

TEST(IdentityGenesis, NewV2CanonicalisesParentAndDrive) {
  // Only the scheme prefix is rewritten; the rest, query included, is kept. Other schemes pass
  // through unchanged.
  auto cert = sample("did:qd:abc?drive=x", "did:qd:drive");
  EXPECT_EQ(cert.parent, "quillet:abc?drive=x");
  EXPECT_EQ(cert.drive, "quillet:drive");
  EXPECT_EQ(sample("https://h/x").parent, "https://h/x");
}

TEST(IdentityGenesis, DecodeErrorTable) {
  const Bytes empty = encoded(sample());
  // The helpers take their bytes by value or build new ones, so the shared sample stays as it is
  // from case to case.
  auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  auto prefix = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); };
  auto appended = [](Bytes b, Bytes tail) {
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // Fixed part followed by raw parent and drive fields.
  auto raw = [&](std::uint8_t version, Bytes tail) { return appended(with(prefix(empty, 58), 0, version), tail); };

  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  // The cases also fix the order of checks. A single byte is truncated whatever its value, while
  // two bytes are enough for the version to be refused before any length is looked at. With the
  // extra flag set on the 62-byte sample, 32 bytes are wanted at offset 58 and only 4 are there.
  // Version 2 refuses the old scheme in parent and drive; version 1 accepts it.
  const Case cases[] = {
      {"empty input", {}, "Genesis certificate is truncated"},
      {"one byte, even a bad version", {7}, "Genesis certificate is truncated"},
      {"version 0", {0, 0}, "Unsupported genesis certificate version 0"},
      {"version 3", with(empty, 0, 3), "Unsupported genesis certificate version 3"},
      {"fixed part incomplete", prefix(empty, 57), "Genesis certificate is truncated"},
      {"one byte short", prefix(empty, 61), "Genesis certificate is truncated"},
      {"one byte appended", appended(empty, {0}), "Genesis certificate has trailing bytes"},
      {"extra flagged but missing", with(empty, 1, 0x01), "Genesis certificate is truncated"},
      {"parent longer than input", raw(1, {5, 0, 'a', 0, 0}), "Genesis certificate is truncated"},
      {"drive length cut", raw(1, {0, 0, 1}), "Genesis certificate is truncated"},
      {"parent not UTF-8", raw(1, {1, 0, 0xFF, 0, 0}),
       "Genesis parent is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"drive ends inside a sequence", raw(1, {0, 0, 3, 0, 'a', 0xE2, 0x82}),
       "Genesis drive is not valid UTF-8: incomplete utf-8 byte sequence from index 1"},
      {"surrogate in drive", raw(1, {0, 0, 3, 0, 0xED, 0xA0, 0x80}),
       "Genesis drive is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"v2 legacy parent", raw(2, {8, 0, 'd', 'i', 'd', ':', 'q', 'd', ':', 'x', 0, 0}),
       "Genesis certificate v2 parent must use the quillet: scheme, got did:qd:x"},
      {"v2 legacy drive", raw(2, {0, 0, 7, 0, 'd', 'i', 'd', ':', 'q', 'd', ':'}),
       "Genesis certificate v2 drive must use the quillet: scheme, got did:qd:"},
      {"v1 legacy parent is fine", raw(1, {8, 0, 'd', 'i', 'd', ':', 'q', 'd', ':', 'x', 0, 0}), "decoded"},
      {"v2 empty texts are fine", with(empty, 0, 2), "decoded"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), c.error) << c.name;
}

TEST(IdentityGenesis, OnlyFlagBitZeroCounts) {
  Bytes b = encoded(sample());
  // An unknown flag bit is ignored and does not announce an extra block.
  b[1] = 0x02;
  auto no_extra = GenesisCert::decode(b);
  ASSERT_TRUE(no_extra);
  EXPECT_FALSE(no_extra->extra);

  b[1] = 0x03;
  // The extra block sits at offset 58, between the nonce and the parent length.
  b.insert(b.begin() + 58, 32, 0x11);
  auto with_extra = GenesisCert::decode(b);
  ASSERT_TRUE(with_extra);
  ASSERT_TRUE(with_extra->extra);
  EXPECT_EQ((*with_extra->extra)[31], 0x11);
  // Unknown flag bits are not kept, so encoding a decoded certificate may give other bytes than
  // those received.
  EXPECT_EQ(encoded(*with_extra)[1], 0x01);
}

// RFC 8032 test 1 seed; any valid key would do.
constexpr std::string_view kSeed = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";

// The copy has no bound of its own; it relies on the public key decoding to the 32 bytes that the
// array holds.
GenesisCert::PublicKey public_key_of(std::string_view seed) {
  const Bytes raw = agents::decode_base64(agents::generate_public_key(seed)->public_key).value();
  GenesisCert::PublicKey key;
  std::copy(raw.begin(), raw.end(), key.begin());
  return key;
}

// The signer is the public key of kSeed, because sign refuses a key that does not belong to the
// certificate. The nonce bytes after the first three are zero.
GenesisCert signed_sample() {
  return GenesisCert::new_v2(public_key_of(kSeed), 1700000000123, GenesisCert::Nonce{9, 8, 7}, std::nullopt,
                             "quillet:parent", "quillet:drive");
}

std::string status_text(const Status& s) { return s ? "ok" : s.error().message; }

// The same bytes in the standard alphabet with padding.
std::string standard_padded(std::string_view canonical) {
  // A 43-character key gets one "=" and an 86-character signature gets two.
  std::string s{canonical};
  std::replace(s.begin(), s.end(), '-', '+');
  std::replace(s.begin(), s.end(), '_', '/');
  while (s.size() % 4 != 0) s += '=';
  return s;
}

TEST(IdentityGenesis, SignAndVerify) {
  const GenesisCert cert = signed_sample();
  const std::string signature = cert.sign(kSeed).value();
  EXPECT_EQ(signature.size(), 86u);
  EXPECT_EQ(cert.sign(standard_padded(kSeed)), signature);  // deterministic, any key spelling
  EXPECT_EQ(status_text(cert.verify(signature)), "ok");
  EXPECT_EQ(status_text(cert.verify(standard_padded(signature))), "ok");
  // For a certificate encoded here, verifying over its own encoding must agree with verify.
  EXPECT_EQ(status_text(cert.verify_signed_bytes(cert.encode().value(), signature)), "ok");

  // A change of one millisecond or any other unit in the time alters the encoded bytes, so the old
  // signature no longer fits.
  GenesisCert later = cert;
  later.created_at += 1;
  GenesisCert bad_point = cert;
  bad_point.signer_pubkey.fill(0xFF);  // y >= p: no curve point
  const std::string short_signature = agents::encode_base64(Bytes(63, 1));
  struct Case {
    const char* name;
    Status status;
    std::string error;
  };
  // Every status is computed while the table is built. The cases separate failures of the
  // signature's form, of the signer's key and of the signature itself.
  const Case cases[] = {
      {"changed field", later.verify(signature), "Genesis certificate signature is invalid"},
      {"63-byte signature", cert.verify(short_signature), "Ed25519 signature must be 64 bytes"},
      {"signature not base64", cert.verify("a b"), "Invalid key. Not valid Base64. Invalid symbol 32, offset 1."},
      {"signer no curve point", bad_point.verify(signature),
       "Invalid genesis signer pubkey: not a valid compressed Ed25519 point"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.error) << c.name;
}

TEST(IdentityGenesis, SignRefusals) {
  const GenesisCert cert = signed_sample();
  // The string is copied out of the temporary agent and must outlive the table, which holds only
  // views of it.
  const std::string other_key = *Agent::generate().private_key;
  const std::string short_key = agents::encode_base64(Bytes(31, 1));
  const std::pair<std::string_view, std::string_view> cases[] = {
      {other_key, "Genesis signer pubkey does not match the signing key"},
      {short_key, "Ed25519 private key must be 32 bytes"},
      {"!", "Invalid key. Not valid Base64. Invalid symbol 33, offset 0."},
  };
  for (const auto& [key, error] : cases) EXPECT_EQ(cert.sign(key).error().message, error) << key;

  // A certificate that cannot be encoded cannot be signed either, and the encoding error is passed
  // on.
  GenesisCert too_long = cert;
  too_long.drive.assign(GenesisCert::kMaxTextBytes + 1, 'd');
  EXPECT_EQ(too_long.sign(kSeed).error().message, "genesis drive subject exceeds 65535 bytes");
}

TEST(IdentityGenesis, VersionTwoVerifiesOnlyOverReceivedBytes) {
  const GenesisCert cert = signed_sample();
  Bytes received = cert.encode().value();
  // Only the version byte changes; the rest of the layout is the same for both versions.
  received[0] = 2;
  // Signed over the v2 bytes, as a writer of version 2 would.
  const std::string signature = agents::sign_message(std::string(received.begin(), received.end()), kSeed).value();
  const GenesisCert decoded = GenesisCert::decode(received).value();
  EXPECT_EQ(status_text(decoded.verify_signed_bytes(received, signature)), "ok");
  // verify encodes the certificate again, which puts 1 in the first byte, so a signature made over
  // version 2 bytes cannot match there.
  EXPECT_EQ(status_text(decoded.verify(signature)), "Genesis certificate signature is invalid");
}

TEST(IdentityGenesis, PersonalDriveFollowsFromThePrivateKey) {
  // Time, texts and extra are fixed, so the certificate depends on the public key alone. Signing
  // is deterministic too, which means the same private key leads to the same drive each time.
  const GenesisCert drive = GenesisCert::for_private_drive(public_key_of(kSeed));
  EXPECT_EQ(drive.encode().value().size(), 62u);
  EXPECT_EQ(drive.created_at, 0u);
  EXPECT_TRUE(drive.parent.empty() && drive.drive.empty() && !drive.extra);

  const std::string subject = GenesisCert::private_drive_subject(kSeed).value();
  // The prefix "quillet:" has 8 characters and the signature 86.
  EXPECT_EQ(subject.size(), 94u);
  EXPECT_EQ(GenesisCert::private_drive_subject(standard_padded(kSeed)), subject);
  // The subject is made from the signature of the drive certificate, so computing the two steps by
  // hand must give the same text.
  EXPECT_EQ(subject, GenesisCert::subject_for_signature(drive.sign(kSeed).value()));
  // Pins the personal-drive nonce tag: changing it would lose every agent's
  // drive. Cross-checked once with python's hashlib and `openssl pkeyutl -sign`.
  EXPECT_EQ(subject, "quillet:xaGEfEcTH6WQlDXVtAOQKqS-aFJ9gUpJtUNNjR_KWsrEEXPJSSqHRU1mCR8bXzFG6GMfcC1jwFDsimJSzb3FAw");
  EXPECT_EQ(GenesisCert::private_drive_subject("").error().message, "Ed25519 private key must be 32 bytes");
}

}  // namespace
}  // namespace quillet
