/*
 * Lower-cases text and decides which characters belong to a word, and so shapes the terms of the
 * search index. ASCII is handled directly; everything else is converted to UTF-16, passed to ICU
 * and written back as UTF-8.
 */
#include "query/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

#include "platform/utf8.hpp"

namespace quillet::query_unicode {

namespace {

// The text in UTF-16, lower-cased by ICU and written back as UTF-8.
std::string lower_utf16(const std::u16string& in) {
  std::vector<char16_t> out(in.size() * 3 + 8);
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(out.data(), static_cast<int32_t>(out.size()), in.data(), static_cast<int32_t>(in.size()),
                           "", &status);
  // On overflow ICU returns the length it needs. The status must be reset before the retry, since
  // ICU functions do nothing when handed a failure code.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(n) + 1);
    status = U_ZERO_ERROR;
    n = u_strToLower(out.data(), static_cast<int32_t>(out.size()), in.data(), static_cast<int32_t>(in.size()), "",
                     &status);
  }
  if (U_FAILURE(status)) return {};
  std::string result;
  result.reserve(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    // Joins surrogate pairs and advances i itself, which is why the loop has no increment.
    U16_NEXT(out.data(), i, n, c);
    platform::utf8::append(result, static_cast<char32_t>(c));
  }
  return result;
}

void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    // U+1F600 leaves 0xf600, which splits into d83d and de00.
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xd800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xdc00 + (c & 0x3ff)));
  }
}

}  // namespace

std::string to_lower(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::u16string wide;
  std::size_t pos = 0;
  while (pos < text.size()) append_utf16(wide, platform::utf8::next_code_point(text, pos));
  return lower_utf16(wide);
}

// Sees one character without its neighbours, so a final Greek capital sigma becomes σ here but ς
// in to_lower. One character may also become several.
void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return;
  }
  std::u16string wide;
  append_utf16(wide, c);
  out += lower_utf16(wide);
}

bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  auto uc = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
  // Letter-like and other numbers count too, so "²" is a word character.
  auto mask = U_GET_GC_MASK(uc);
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

}  // namespace quillet::query_unicode
