#pragma once
// UTF-8: appending a code point, reading one back (bad bytes read as U+FFFD)
// and checking a whole text.

#include <cstddef>
#include <string>
#include <string_view>

namespace encoding {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// Reads the code point at `pos` and moves `pos` past it. A byte that does not
// begin a well-formed sequence (overlong forms, surrogates and values beyond
// U+10FFFF included) reads as U+FFFD and is skipped alone.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Whether the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The text with every byte that is not part of a well-formed sequence
// replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace encoding
