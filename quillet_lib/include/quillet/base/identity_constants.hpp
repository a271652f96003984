#pragma once
// Fixed texts that identity derivations mix in. Every store that must agree on
// property identifiers, personal-drive subjects or the defaults fingerprint
// has to use the same values, so these never change once released.

#include <string_view>

namespace quillet::identity_constants {

// BLAKE3 derive-key context of content-addressed property identifiers (27 bytes).
inline constexpr std::string_view kPropertyIdentityContext = "quillet property-identity 1";

// BLAKE3 derive-key context of content-addressed lens identifiers (23 bytes).
inline constexpr std::string_view kLensIdentityContext = "quillet lens-identity 1";

// Hashed with SHA-256; its first 16 bytes are the nonce of every agent's
// personal-drive certificate (24 bytes).
inline constexpr std::string_view kPersonalDriveNonceTag = "quillet personal drive 1";

// Fed first into the defaults fingerprint: 30 ASCII characters and a zero byte
// (31 bytes; the view includes the zero).
inline constexpr std::string_view kDefaultsFingerprintTag{"quillet defaults fingerprint 1\0", 31};

static_assert(kPropertyIdentityContext.size() == 27);
static_assert(kLensIdentityContext.size() == 23);
static_assert(kPersonalDriveNonceTag.size() == 24);
static_assert(kDefaultsFingerprintTag.size() == 31 && kDefaultsFingerprintTag.back() == '\0');

}  // namespace quillet::identity_constants
