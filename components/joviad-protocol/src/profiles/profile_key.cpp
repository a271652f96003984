/*
 * Derives a stable key for a profile within a game by hashing a domain tag, the game and the
 * profile with SHA-256 and returning a shortened digest in hex. Changing the tag, the order or the
 * separators changes the resulting keys.
 */
#include "crypto/sha256.hpp"
#include "encoding/hex.hpp"
#include "joviad/protocol/choices.hpp"
#include "joviad/protocol/profiles/profile_key.hpp"

namespace joviad::protocol {

std::string profile_key(std::string_view game, std::string_view profile) {
  static constexpr char kSeparator[1] = {'\0'};
  crypto::Sha256 hasher;
  hasher.update(choices::kProfileKeyDomainTag);
  hasher.update(std::string_view(kSeparator, 1));
  hasher.update(game);
  // The zero byte marks where game ends. Without it, game "ab" with profile "c" would hash the
  // same bytes as "a" with "bc".
  hasher.update(std::string_view(kSeparator, 1));
  hasher.update(profile);
  const crypto::Sha256Digest digest = hasher.finish();
  // Keeps 16 of the 32 digest bytes, which gives 32 hex digits.
  return encoding::to_hex(std::span(digest).first<16>());
}

}  // namespace joviad::protocol
