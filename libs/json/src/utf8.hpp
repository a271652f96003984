/*
 * Checks a text for well-formed UTF-8 in one pass, letting each lead byte decide how many bytes
 * follow and which range the first of them may have.
 */
#pragma once

#include <string_view>

namespace json {

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
inline bool utf8_valid(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra;
    // These bounds apply to the second byte only: E0 80 80 is overlong and fails on lo = A0, ED A0
    // 80 is a surrogate and fails on hi = 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) extra = 1;
    else if (c == 0xE0) extra = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) extra = 2;
    else if (c == 0xED) extra = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) extra = 2;
    else if (c == 0xF0) extra = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) extra = 3;
    else if (c == 0xF4) extra = 3, hi = 0x8F;
    else return false;
    // n - i includes the lead byte, so 2 bytes left with extra = 2 is a cut-off sequence, refused
    // before reading past the end.
    if (n - i <= static_cast<std::size_t>(extra)) return false;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (int k = 2; k <= extra; ++k) {
      unsigned char ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace json
