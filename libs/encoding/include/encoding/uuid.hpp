#pragma once

// 128-bit UUIDs: random version 4 from the operating system, the four text
// forms readers accept, and the lower-case hyphenated form every writer uses.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace encoding {

struct UuidError {
  enum class Kind {
    invalid_character,    // a character that is no hex digit (or misplaced hyphen/brace)
    invalid_group_count,  // hyphenated text with other than 5 groups
    invalid_group_length, // a group of the wrong length
    invalid_length,       // neither 32 digits nor any of the other forms
  };
  Kind kind;
  // The parser's reason, one of
  //   "invalid character: found `{c}` at {index}"
  //   "invalid group count: expected 5, found {n}"
  //   "invalid group length in group {g}: expected {e}, found {n}"
  //   "invalid length: found {n}"
  // Positions and group numbers count from kUuidPositionBase; lengths and
  // positions count characters of the whole text (prefix and braces included).
  std::string message;
  std::string found;       // invalid_character: the character as written (UTF-8)
  std::size_t index = 0;   // invalid_character: its position; invalid_group_length: the group
  std::size_t expected = 0;  // invalid_group_count / invalid_group_length: what was expected
  std::size_t count = 0;   // what was found (groups, group length, or text length)
};

// Character positions and group numbers in parse errors count from 1.
inline constexpr std::size_t kUuidPositionBase = 1;

class Uuid {
 public:
  constexpr Uuid() = default;  // the nil UUID
  constexpr explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random version-4 UUID (RFC 9562) from the operating system's random source.
  static Uuid new_v4();

  // Accepts, with hex digits of either case:
  //   67e5504410b1426f9247bb680e5fe0c8                 (32 digits)
  //   67e55044-10b1-426f-9247-bb680e5fe0c8             (hyphenated)
  //   {67e55044-10b1-426f-9247-bb680e5fe0c8}           (braced)
  //   urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8    (URN; prefix in either case)
  static std::expected<Uuid, UuidError> parse(std::string_view text);

  // The 36-character lower-case hyphenated form.
  std::string to_string() const;
  // The 32-digit lower-case form without hyphens.
  std::string to_simple_string() const;

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool is_nil() const { return *this == Uuid{}; }

  // Byte order, which is also the order of the lower-case texts.
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace encoding

template <>
struct std::hash<encoding::Uuid> {
  std::size_t operator()(const encoding::Uuid& id) const noexcept;
};
