// The decisions this module makes where the record formats leave a choice
// open. Each one is written here once and pinned by a test
// (tests/choices_test.cpp); change none of them casually.
#pragma once

#include <cstdint>
#include <string_view>

#include "encoding/uuid.hpp"

namespace joviad::protocol::choices {

// Domain tag fed into SHA-256 ahead of the game id and the profile id when a
// per-game profile key is made. Games store players' saved data under those
// keys, so this text can NEVER change: a new tag would lose every save.
inline constexpr std::string_view kProfileKeyDomainTag = "joviad per-game key v1.0";
static_assert(kProfileKeyDomainTag.size() == 24, "the profile-key tag is 24 ASCII bytes");

// Base of the character position in a UUID reading error ("invalid
// character: found `x` at N"). The UUID parser of libs/encoding owns those
// texts; the records reuse its errors unchanged, so they adopt its base.
inline constexpr std::size_t kUuidErrorIndexBase = encoding::kUuidPositionBase;

// When the operating system's random source cannot deliver the 16 bytes of a
// new player or session id, no id can be made: the process stops with a
// message on stderr (libs/encoding's UUID generator does so). A predictable
// fallback id would be worse, since launch tokens are compared as secrets.
enum class RandomFailure { Abort };
inline constexpr RandomFailure kOnRandomFailure = RandomFailure::Abort;

// Port of the local web server; fixed, phones and QR codes rely on it.
inline constexpr std::uint16_t kLocalWebPort = 7913;

}  // namespace joviad::protocol::choices
