#pragma once
// Key decoding shared by agents and genesis certificates (private to the library).

#include <string_view>

#include "crypto/ed25519.hpp"
#include "quillet/base/errors.hpp"

namespace quillet::agents {

// Decodes a base64 private key (any accepted form) into a 32-byte Ed25519
// seed; "Ed25519 private key must be 32 bytes" for any other length.
Result<crypto::Ed25519Seed> decode_seed(std::string_view private_key);

}  // namespace quillet::agents
