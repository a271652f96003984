#pragma once
// Genesis certificates: the small binary birth certificate of a self-certifying
// resource. The resource's subject is "quillet:" followed by its creator's
// Ed25519 signature over the certificate, so the certificate and the subject
// alone prove who created the resource, when, under which parent and in which
// drive.
//
// Binary form (little-endian, no padding, nothing after the drive):
//   version u8 (1 written; 1 and 2 read) | flags u8 (bit 0: extra follows)
//   | signer_pubkey [32] | created_at u64 | nonce [16] | extra [32] (if flagged)
//   | P u16 | parent [P] | D u16 | drive [D]
// 62 + P + D bytes, or 94 + P + D with extra.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/base/errors.hpp"

namespace quillet {

struct GenesisCert {
  using PublicKey = std::array<std::uint8_t, 32>;
  using Nonce = std::array<std::uint8_t, 16>;
  using Extra = std::array<std::uint8_t, 32>;

  // Longest parent or drive text the 16-bit length field can carry.
  static constexpr std::size_t kMaxTextBytes = 65535;

  std::string parent;  // subject of the parent at creation; empty when none
  std::string drive;   // subject of the drive; empty when none
  PublicKey signer_pubkey{};
  std::uint64_t created_at = 0;  // ms since the Unix epoch; 0 for a personal drive
  Nonce nonce{};
  std::optional<Extra> extra;  // carried through encoding, never interpreted

  // A certificate whose parent and drive are put in the canonical "quillet:"
  // spelling; the other fields as given.
  static GenesisCert new_v2(const PublicKey& signer_pubkey, std::uint64_t created_at, const Nonce& nonce,
                            std::optional<Extra> extra, std::string_view parent, std::string_view drive);

  // The binary form, always as version 1. A parent or drive longer than
  // 65,535 bytes cannot be represented and is refused.
  Result<std::vector<std::uint8_t>> encode() const;

  // Reads a version 1 or 2 certificate; version 2 additionally requires
  // canonical parent and drive spellings. The version is not kept.
  static Result<GenesisCert> decode(std::span<const std::uint8_t> bytes);
  // Reads one from its base64 text, as a resource's genesis property holds it.
  static Result<GenesisCert> decode_text(std::string_view text);

  // Signs encode() with the base64 private key (a 32-byte Ed25519 seed), which
  // must belong to signer_pubkey. Gives the 86-character canonical signature.
  Result<std::string> sign(std::string_view private_key) const;

  // "quillet:" + signature.
  static std::string subject_for_signature(std::string_view signature);

  // Checks a base64 signature over a fresh encode() of this certificate.
  Status verify(std::string_view signature) const;
  // Checks a base64 signature over the bytes as received (use this for a
  // certificate that arrived as version 2 or with other flag bits set).
  Status verify_signed_bytes(std::span<const std::uint8_t> signed_bytes, std::string_view signature) const;

  // The deterministic certificate of an agent's personal drive: empty parent
  // and drive, created_at 0, no extra, and a nonce fixed by the library's
  // personal-drive tag.
  static GenesisCert for_private_drive(const PublicKey& public_key);
  // The personal drive's subject, computed from the private key alone.
  static Result<std::string> private_drive_subject(std::string_view private_key);

  friend bool operator==(const GenesisCert&, const GenesisCert&) = default;
};

}  // namespace quillet
