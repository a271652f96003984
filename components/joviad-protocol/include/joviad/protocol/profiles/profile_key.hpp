// Per-game profile keys.
#pragma once

#include <string>
#include <string_view>

#include "joviad/protocol/ids.hpp"

namespace joviad::protocol {

// 32 lower-case hex characters: the first 16 bytes of SHA-256 over the domain
// tag, a zero byte, the game id, a zero byte and the profile id. Stable
// across runs and hosts, different per game, not reversible.
std::string profile_key(std::string_view game, std::string_view profile);

}  // namespace joviad::protocol
