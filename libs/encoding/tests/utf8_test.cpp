/*
 * Exercises UTF-8 encoding, decoding, lossy repair and trimming on literal inputs. Code points go
 * out through append_utf8 and come back through next_code_point, and bad sequences are compared
 * with their repaired text.
 */
#include "encoding/utf8.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, CodePointsRoundTrip) {
  // The samples take one, two, three, four and three bytes. U+FFFD is among them because reading a
  // real one must not look like a failure.
  for (char32_t cp : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'\uFFFD'}) {
    std::string text;
    encoding::append_utf8(text, cp);
    std::size_t pos = 0;
    EXPECT_EQ(encoding::next_code_point(text, pos), cp);
    EXPECT_EQ(pos, text.size());
    EXPECT_TRUE(encoding::is_valid_utf8(text));
  }
}

TEST(Utf8, BadBytesReadAsReplacementOneAtATime) {
  struct Case {
    std::string_view text;
    const char* lossy;
  };
  const Case cases[] = {
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xc3", "\xEF\xBF\xBD"},                             // cut short
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                     // a real U+FFFD is kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoding::lossy_utf8(c.text), c.lossy);
    // The last case is the one valid input; a lossy result alone could not tell it from a repaired
    // one.
    EXPECT_EQ(encoding::is_valid_utf8(c.text), c.text == "\xEF\xBF\xBD");
  }
  std::size_t pos = 0;
  // 0xC3 needs a continuation byte and '(' is none, so one byte is consumed and '(' stays to be
  // read next.
  EXPECT_EQ(encoding::next_code_point("\xc3(", pos), encoding::kReplacementCharacter);
  EXPECT_EQ(pos, 1u);
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(encoding::trim_white_space("\u3000\t a b\u00a0\n\u2029"), "a b");
  EXPECT_EQ(encoding::trim_white_space(" \u200b "), "\u200b");  // a zero-width space is no white space
  EXPECT_EQ(encoding::trim_white_space("  "), "");
}

}  // namespace
