#pragma once
// The Unicode rules of the query indexes and the search tokenizer, through
// ICU: full lower-casing of a text or of one character, and the word
// characters (Alphabetic or a Number category).

#include <string>
#include <string_view>

namespace quillet::query_unicode {

// Full Unicode lower-casing of the whole text (root locale).
std::string to_lower(std::string_view text);
// Appends the full lower-case mapping of one character, without context rules.
void append_lower(std::string& out, char32_t c);
// Alphabetic, or in Nd, Nl or No.
bool is_word_char(char32_t c);

}  // namespace quillet::query_unicode
