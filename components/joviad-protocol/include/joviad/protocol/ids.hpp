// Ids shared by every record: the game id (plain text) and the two random
// UUID ids, PlayerId and SessionId.
#pragma once

#include <compare>
#include <expected>
#include <string>
#include <string_view>

#include "encoding/uuid.hpp"

namespace joviad::protocol {

// A game's id: text with no structure and no check. Two ids are the same
// game when their bytes are equal; the display form is the text itself.
using GameId = std::string;

// Strongly typed so a session id cannot be passed where a player is named.
// Equality and order compare the 16 bytes, which is also the order of the
// lower-case hyphenated texts.
template <class Tag>
struct TypedUuid {
  encoding::Uuid uuid{};

  // A fresh random version-4 id (the records' `new`, a keyword here). When
  // the random source fails the process stops: see choices::kOnRandomFailure.
  static TypedUuid new_id() { return TypedUuid{encoding::Uuid::new_v4()}; }
  // Any standard text form in either case; the error is the UUID parser's.
  static std::expected<TypedUuid, encoding::UuidError> parse(std::string_view text) {
    auto parsed = encoding::Uuid::parse(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return TypedUuid{*parsed};
  }
  std::string to_string() const { return uuid.to_string(); }
  friend constexpr auto operator<=>(const TypedUuid&, const TypedUuid&) = default;
};

struct PlayerIdTag;
struct SessionIdTag;
using PlayerId = TypedUuid<PlayerIdTag>;
using SessionId = TypedUuid<SessionIdTag>;

}  // namespace joviad::protocol
