// The one home of UTF-8 in the tree: checking, decoding, lossy decoding,
// counting, cutting at character boundaries and Unicode white space.
// Positions and lengths are in bytes unless the name says code points.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::utf8 {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Well-formed UTF-8 (RFC 3629: shortest forms only, no surrogates, at most
// U+10FFFF). Runs of ASCII are checked eight bytes at a time.
bool is_valid(std::string_view text);
// The length of the longest well-formed prefix.
std::size_t valid_up_to(std::string_view text);

// Where a text stops being well-formed: the byte offset, the length of the
// ill-formed sequence there (its maximal subpart), and whether the text ends
// inside a sequence that more bytes could still complete.
struct Fault {
  std::size_t offset;
  std::size_t length;
  bool incomplete;
};
std::optional<Fault> first_fault(std::string_view text);

// Decodes the character at the start of `text`: the code point and its byte
// length; none when `text` is empty or starts with an ill-formed sequence.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};
std::optional<Decoded> decode(std::string_view text);

// Reads the code point at `pos` (which must be before the end) and moves
// `pos` past it. An ill-formed sequence reads as one U+FFFD and `pos` moves
// past its maximal subpart: the longest run of bytes that begins some
// well-formed sequence, at least one byte. "\xE2\x82" is one U+FFFD,
// "\xC0\xAF" two.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// The text with each ill-formed sequence (maximal subpart) replaced by one
// U+FFFD; well-formed text comes back unchanged.
std::string lossy(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append(std::string& out, char32_t code_point);

// Whether `index` is 0, the size, or the start of a character.
bool is_char_boundary(std::string_view text, std::size_t index);

// The number of code points; each ill-formed sequence counts as one, as it
// would read after lossy().
std::size_t code_point_count(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that ends at a character boundary.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);
// The prefix of at most `max_code_points` characters (counted as in code_point_count).
std::string_view truncate_code_points(std::string_view text, std::size_t max_code_points);

// Unicode White_Space: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);
// Unicode general category Cc: U+0000-U+001F and U+007F-U+009F.
bool is_control(char32_t c);
// Whether any character of `text` is a control character (Cc).
bool contains_control(std::string_view text);

// `text` without leading and/or trailing White_Space characters; an
// ill-formed sequence stops the trim.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

}  // namespace platform::utf8
