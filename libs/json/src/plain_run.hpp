// The runs of a JSON string's characters that stand for themselves: every
// byte but a control character, '"' and '\\'. The writer copies such runs
// whole and the text reader crosses them, both 8 bytes at a time: strings
// are mostly long plain runs (a game's artwork is a data URL of kilobytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace json::detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether any of the 8 bytes of `word` is a control character, '"' or '\\'.
// (x - n) & ~x & high marks a byte below n; a byte equal to c is a zero byte of
// x ^ c. Bytes of 0x80 and above never match.
inline bool word_needs_escape(std::uint64_t word) {
  const std::uint64_t control = (word - 0x20 * kOnes) & ~word;
  const std::uint64_t quote = word ^ ('"' * kOnes);
  const std::uint64_t backslash = word ^ ('\\' * kOnes);
  return ((control | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighBits) != 0;
}

inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The length of the plain run from `from` on.
inline std::size_t plain_run(std::string_view s, std::size_t from) {
  std::size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word_needs_escape(word)) break;
  }
  while (i < s.size() && !needs_escape(static_cast<unsigned char>(s[i]))) ++i;
  return i - from;
}

}  // namespace json::detail
