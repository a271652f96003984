/*
 * Builds project ids of the form project-name-hash, where the hash comes from the owner, and
 * checks an id against an owner by recomputing that hash.
 */
#include <fmt/format.h>

#include "joviad/protocol/studio/studio.hpp"

namespace joviad::protocol::project {
namespace {

constexpr std::string_view kPrefix = "project-";

// Unsigned arithmetic wraps modulo 2^32 by definition. "ab" gives 97 * 31 + 98 = 3105. The cast
// makes bytes above 0x7F hash alike whether char is signed or not.
std::uint32_t owner_hash(std::string_view owner) {
  std::uint32_t h = 0;
  for (const char c : owner) h = h * 31 + static_cast<unsigned char>(c);
  return h;
}

}  // namespace

GameId game_id(std::string_view owner, std::string_view name) {
  return fmt::format("{}{}-{}", kPrefix, name, owner_hash(owner));
}

bool owned_by(std::string_view id, std::string_view owner) {
  if (!id.starts_with(kPrefix)) return false;
  const std::string digits = fmt::to_string(owner_hash(owner));
  const std::string_view rest = id.substr(kPrefix.size());
  if (!rest.ends_with(digits)) return false;
  const std::string_view head = rest.substr(0, rest.size() - digits.size());
  // The hyphen must sit right before the digits, so a hash of 105 does not match an id ending in
  // -3105. The length of 2 demands a name of at least one character.
  return head.size() >= 2 && head.back() == '-';
}

}  // namespace joviad::protocol::project
