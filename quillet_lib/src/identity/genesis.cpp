/*
 * Encodes, decodes, signs and verifies genesis certificates, and derives subjects from their
 * signatures. The binary layout is version, flags, signer key, little-endian time, nonce, an
 * optional extra block, then the parent and drive texts, each behind a 16-bit length. Signatures
 * cover these exact bytes, so encode and decode must change together, and a changed layout
 * invalidates existing signatures. LeWriter and LeReader handle the byte order and bounds.
 */
#include "quillet/identity/genesis.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "identity/agent_keys.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/sha256.hpp"
#include "encoding/bytes.hpp"
#include "platform/utf8.hpp"
#include "quillet/identity/agents.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/base/identity_constants.hpp"
#include "quillet/base/utils.hpp"

namespace quillet {
namespace {

constexpr std::uint8_t kWrittenVersion = 1;
constexpr std::uint8_t kFlagExtra = 0x01;
// The sum is 1 + 1 + 32 + 8 + 16 bytes; the text lengths and the extra block are not included.
constexpr std::size_t kFixedPart = 58;  // version, flags, key, time, nonce

const char* const kTruncated = "Genesis certificate is truncated";

// Appends little-endian integers and raw bytes to a byte vector.
class LeWriter {
 public:
  explicit LeWriter(std::size_t reserve) { out_.reserve(reserve); }
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { uint(v, 2); }
  void u64(std::uint64_t v) { uint(v, 8); }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void text(std::string_view t) {
    bytes({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
  }
  // Moves the buffer out, so the writer is finished after this call.
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  // Emits the lowest byte first: 300 with width 2 becomes 0x2C, 0x01.
  void uint(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> out_;
};

// Reads little-endian fields from the front of a byte span; every read checks
// that the field lies wholly inside the input.
class LeReader {
 public:
  explicit LeReader(std::span<const std::uint8_t> in) : in_(in) {}
  std::size_t remaining() const { return in_.size() - pos_; }
  std::optional<std::uint64_t> uint(int width) {
    auto b = take(static_cast<std::size_t>(width));
    if (!b) return std::nullopt;
    std::uint64_t v = 0;
    // Starts from the last byte, the most significant one, so 0x2C, 0x01 gives 1 and then 1 * 256
    // + 44 = 300.
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | (*b)[static_cast<std::size_t>(i)];
    return v;
  }
  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    // Comparing with what remains, rather than adding n to pos_, cannot overflow and keeps pos_
    // within the input. A failed read consumes nothing.
    if (remaining() < n) return std::nullopt;
    auto out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  template <std::size_t N>
  void copy_to(std::array<std::uint8_t, N>& dst) {  // caller has checked the length
    auto b = *take(N);
    std::copy(b.begin(), b.end(), dst.begin());
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// Reads one length-prefixed UTF-8 text; `what` names it in the error.
Result<std::string> read_text(LeReader& r, std::string_view what) {
  // The prefix counts bytes, not characters; zero is valid and gives an empty text.
  auto len = r.uint(2);
  if (!len) return fail(kTruncated);
  auto bytes = r.take(*len);
  if (!bytes) return fail(kTruncated);
  if (auto fault = utils::utf8_fault(encoding::to_string(*bytes))) {
    return fail(fmt::format("Genesis {} is not valid UTF-8: {}", what, *fault));
  }
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace

// Both texts pass through canonicalize_scheme, the function that decode compares against for
// version 2 input.
GenesisCert GenesisCert::new_v2(const PublicKey& signer_pubkey, std::uint64_t created_at, const Nonce& nonce,
                                std::optional<Extra> extra, std::string_view parent, std::string_view drive) {
  GenesisCert cert;
  cert.parent = identifiers::canonicalize_scheme(parent);
  cert.drive = identifiers::canonicalize_scheme(drive);
  cert.signer_pubkey = signer_pubkey;
  cert.created_at = created_at;
  cert.nonce = nonce;
  cert.extra = extra;
  return cert;
}

Result<std::vector<std::uint8_t>> GenesisCert::encode() const {
  // The length fields are 16 bits wide; a longer text would wrap and produce a
  // certificate that decodes to something else, so it is refused.
  if (parent.size() > kMaxTextBytes) return fail("genesis parent subject exceeds 65535 bytes");
  if (drive.size() > kMaxTextBytes) return fail("genesis drive subject exceeds 65535 bytes");
  // Only a capacity hint: the fixed 58 bytes, two 2-byte lengths and 32 for the extra block make
  // 94.
  LeWriter w(parent.size() + drive.size() + 94);
  w.u8(kWrittenVersion);
  // This bit is how decode knows that an extra block sits between the nonce and the parent length.
  w.u8(extra ? kFlagExtra : 0);
  w.bytes(signer_pubkey);
  w.u64(created_at);
  w.bytes(nonce);
  if (extra) w.bytes(*extra);
  w.u16(static_cast<std::uint16_t>(parent.size()));
  w.text(parent);
  w.u16(static_cast<std::uint16_t>(drive.size()));
  w.text(drive);
  return w.take();
}

Result<GenesisCert> GenesisCert::decode_text(std::string_view text) {
  auto bytes = agents::decode_base64(text);
  if (!bytes) return std::unexpected(bytes.error());
  return decode(*bytes);
}

// The version is judged before the full length, so a short input with an unknown version reports
// the version and not truncation.
Result<GenesisCert> GenesisCert::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return fail(kTruncated);
  const std::uint8_t version = bytes[0];
  if (version != 1 && version != 2) {
    return fail(fmt::format("Unsupported genesis certificate version {}", version));
  }
  if (bytes.size() < kFixedPart) return fail(kTruncated);
  const bool has_extra = (bytes[1] & kFlagExtra) != 0;
  // Together with the check above, this covers the unchecked dereferences and copy_to calls below.
  // A new fixed field must be added to these sizes first.
  if (has_extra && bytes.size() < kFixedPart + std::tuple_size_v<Extra>) return fail(kTruncated);

  LeReader r(bytes.subspan(2));
  GenesisCert cert;
  r.copy_to(cert.signer_pubkey);
  cert.created_at = *r.uint(8);
  r.copy_to(cert.nonce);
  if (has_extra) r.copy_to(cert.extra.emplace());

  auto parent = read_text(r, "parent");
  if (!parent) return std::unexpected(parent.error());
  cert.parent = std::move(*parent);
  auto drive = read_text(r, "drive");
  if (!drive) return std::unexpected(drive.error());
  cert.drive = std::move(*drive);
  // Leftover bytes are refused, so a certificate cannot carry data that the fields do not show.
  if (r.remaining() != 0) return fail("Genesis certificate has trailing bytes");

  if (version == 2) {
    // The pairs hold pointers so that the loop reads the certificate's own strings. Version 1
    // input skips this test and may keep older scheme texts.
    for (auto [what, text] : {std::pair{"parent", &cert.parent}, std::pair{"drive", &cert.drive}}) {
      if (identifiers::canonicalize_scheme(*text) != *text) {
        return fail(fmt::format("Genesis certificate v2 {} must use the quillet: scheme, got {}", what, *text));
      }
    }
  }
  return cert;
}

Result<std::string> GenesisCert::sign(std::string_view private_key) const {
  auto seed = agents::decode_seed(private_key);
  if (!seed) return std::unexpected(seed.error());
  // Without this check a wrong key would still produce a signature, one that fails verification
  // against signer_pubkey.
  if (crypto::ed25519_public_key(*seed) != signer_pubkey) {
    return fail("Genesis signer pubkey does not match the signing key");
  }
  auto bytes = encode();
  if (!bytes) return std::unexpected(bytes.error());
  return agents::encode_base64(crypto::ed25519_sign(*seed, *bytes));
}

Status GenesisCert::verify(std::string_view signature) const {
  auto bytes = encode();
  if (!bytes) return std::unexpected(bytes.error());
  return verify_signed_bytes(*bytes, signature);
}

// Of this certificate only signer_pubkey is used; the bytes are not compared with the other
// fields, so the caller must pass the bytes this certificate was decoded from or encodes to.
Status GenesisCert::verify_signed_bytes(std::span<const std::uint8_t> signed_bytes,
                                        std::string_view signature) const {
  if (!crypto::ed25519_is_valid_point(signer_pubkey)) {
    return fail("Invalid genesis signer pubkey: not a valid compressed Ed25519 point");
  }
  auto raw = agents::decode_base64(signature);
  if (!raw) return std::unexpected(raw.error());
  crypto::Ed25519Signature sig;
  // The copy below fills a fixed array, so the size has to match first.
  if (raw->size() != sig.size()) return fail("Ed25519 signature must be 64 bytes");
  std::copy(raw->begin(), raw->end(), sig.begin());
  if (!crypto::ed25519_verify(signer_pubkey, signed_bytes, sig)) {
    return fail("Genesis certificate signature is invalid");
  }
  return {};
}

GenesisCert GenesisCert::for_private_drive(const PublicKey& public_key) {
  // The nonce is the leading part of a hash over a constant tag, so it is the same for every key;
  // the signer key is what sets one such certificate apart from another.
  const auto digest = crypto::sha256(identity_constants::kPersonalDriveNonceTag);
  Nonce nonce;
  std::copy_n(digest.begin(), nonce.size(), nonce.begin());
  GenesisCert cert;
  cert.signer_pubkey = public_key;
  cert.nonce = nonce;
  return cert;
}

// Uses neither clock nor randomness, and Ed25519 signing is deterministic, so a key can find its
// drive subject again without stored state. A change to the tag, the encoding or the unset fields'
// defaults would move existing drives to new subjects.
Result<std::string> GenesisCert::private_drive_subject(std::string_view private_key) {
  auto seed = agents::decode_seed(private_key);
  if (!seed) return std::unexpected(seed.error());
  auto signature = for_private_drive(crypto::ed25519_public_key(*seed)).sign(private_key);
  if (!signature) return std::unexpected(signature.error());
  return subject_for_signature(*signature);
}

std::string GenesisCert::subject_for_signature(std::string_view signature) {
  return identifiers::resource_subject(signature);
}

}  // namespace quillet
