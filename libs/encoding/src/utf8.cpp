/*
 * Encodes and decodes UTF-8 and builds validation, repair and trimming on one decoder.
 * next_code_point turns a malformed sequence into the replacement character and steps over a
 * single byte, so the loops here always advance and look again at the bytes that follow.
 */
#include "encoding/utf8.hpp"

namespace encoding {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Needs pos < s.size(), since the first byte is read unchecked.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  // Stray continuation bytes and bytes from 0xF8 up get 0, which marks them as no valid start.
  int extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
  if (extra == 0 || pos + extra >= s.size()) {
    ++pos;
    return kReplacementCharacter;
  }
  // Keeps the payload of the lead byte: five, four or three bits for one, two or three
  // continuation bytes.
  char32_t cp = c & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    auto b = static_cast<unsigned char>(s[pos + k]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacementCharacter;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms: C0 80 would decode to 0, below the 0x80 that two bytes must reach.
  static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kReplacementCharacter;
  }
  pos += extra + 1;
  return cp;
}

namespace {

// Whether the code point read from [start, end) is a real one, not a
// replacement for a bad byte.
bool well_formed(std::string_view s, std::size_t start, std::size_t end, char32_t cp) {
  return cp != kReplacementCharacter || s.substr(start, end - start) == "\xEF\xBF\xBD";
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t cp = next_code_point(s, i);
    if (!well_formed(s, start, i, cp)) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  // Only a first guess: each bad byte becomes three bytes, so the result can outgrow the input.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t cp = next_code_point(s, i);
    if (well_formed(s, start, i, cp))
      out.append(s.substr(start, i - start));
    else
      append_utf8(out, kReplacementCharacter);
  }
  return out;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    // Reads through `next`, so `start` stays on the character that ends the loop.
    if (!is_white_space(next_code_point(s, next))) break;
    start = next;
  }
  // `end` follows the last character that is not white space, so inner gaps survive and blank text
  // gives an empty view.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();)
    if (!is_white_space(next_code_point(s, i))) end = i;
  return s.substr(start, end - start);
}

}  // namespace encoding
