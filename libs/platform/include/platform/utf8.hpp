// UTF-8 helpers over byte strings. Positions and lengths are in bytes unless
// the name says code points.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::utf8 {

// Well-formed UTF-8 (RFC 3629: shortest forms only, no surrogates, at most U+10FFFF).
bool is_valid(std::string_view text);
// The length of the longest valid prefix.
std::size_t valid_up_to(std::string_view text);

// Decodes the character at the start of `text`: the code point and its byte
// length; none when `text` is empty or starts with an ill-formed sequence.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};
std::optional<Decoded> decode(std::string_view text);

// Whether `index` is 0, the size, or the start of a character.
bool is_char_boundary(std::string_view text, std::size_t index);

// The number of code points. Each byte of an ill-formed sequence counts as one.
std::size_t code_point_count(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that ends at a character boundary.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);
// The prefix of at most `max_code_points` characters (ill-formed bytes count
// as one each, as in code_point_count).
std::string_view truncate_code_points(std::string_view text, std::size_t max_code_points);

// Unicode White_Space: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);
// Unicode general category Cc: U+0000-U+001F and U+007F-U+009F.
bool is_control(char32_t c);
// Whether any character of `text` is a control character (Cc).
bool contains_control(std::string_view text);

// `text` without leading and/or trailing White_Space characters.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

}  // namespace platform::utf8
