#include "platform/utf8.hpp"

#include <gtest/gtest.h>

namespace platform::utf8 {
namespace {

TEST(Utf8, Validation) {
  struct Case {
    std::string_view text;
    std::size_t valid_prefix;
  };
  const Case cases[] = {
      {"", 0},
      {"plain", 5},
      {"\xC3\xA9", 2},                  // é
      {"\xF0\x9F\x98\x80", 4},          // U+1F600
      {"\xF4\x8F\xBF\xBF", 4},          // U+10FFFF, the last code point
      {"a\xC0\x80", 1},                 // overlong NUL
      {"a\xE0\x80\xAF", 1},             // overlong '/'
      {"a\xED\xA0\x80", 1},             // surrogate U+D800
      {"a\xF4\x90\x80\x80", 1},         // past U+10FFFF
      {"a\xE2\x82", 1},                 // cut short
      {"a\x80", 1},                     // lone continuation byte
      {"a\xFF", 1},
      {std::string_view("a\0b", 3), 3},  // NUL is a valid character
      // Long ASCII runs, with the first non-ASCII byte on and off eight-byte steps.
      {"abcdefghij\x80", 10},
      {"abcdefgh\xC3\xA9ijklmnopq", 19},
      {"0123456789abcdef\xFF", 16},
      {"0123456789abcde\xE2\x82\xACxyz", 21},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_up_to(c.text), c.valid_prefix) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(is_valid(c.text), c.valid_prefix == c.text.size());
  }
  EXPECT_FALSE(first_fault("caf\xC3\xA9").has_value());
  struct Fault {
    std::string_view text;
    std::size_t offset, length;
    bool incomplete;
  };
  const Fault faults[] = {
      {"ab\xE2\x82", 2, 2, true},       // ends inside a sequence
      {"ab\xE2\x82x", 2, 2, false},
      {"\xFF", 0, 1, false},
      {"a\xF0\x9F\x98", 1, 3, true},
      {"a\xED\xA0\x80", 1, 1, false},  // a surrogate is never complete
  };
  for (const auto& f : faults) {
    auto got = first_fault(f.text);
    ASSERT_TRUE(got.has_value()) << testing::PrintToString(std::string(f.text));
    EXPECT_EQ(got->offset, f.offset);
    EXPECT_EQ(got->length, f.length);
    EXPECT_EQ(got->incomplete, f.incomplete);
  }
  auto d = decode("\xE2\x82\xAC!");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->code_point, U'\u20AC');
  EXPECT_EQ(d->length, 3u);
}

TEST(Utf8, CountsAndCutsAtCharacterBoundaries) {
  const std::string_view text = "a\xC3\xA9\xF0\x9F\x98\x80" "b";  // a é 😀 b: 8 bytes, 4 characters
  EXPECT_EQ(code_point_count(text), 4u);
  EXPECT_EQ(code_point_count("\xFF\xFE" "a"), 3u);  // each bad byte counts once

  struct Cut {
    std::size_t limit;
    std::string_view by_bytes;
    std::string_view by_code_points;
  };
  const Cut cuts[] = {
      {0, "", ""},
      {1, "a", "a"},
      {2, "a", "a\xC3\xA9"},
      {3, "a\xC3\xA9", "a\xC3\xA9\xF0\x9F\x98\x80"},
      {6, "a\xC3\xA9", text},
      {7, "a\xC3\xA9\xF0\x9F\x98\x80", text},
      {100, text, text},
  };
  for (const auto& c : cuts) {
    EXPECT_EQ(truncate_bytes(text, c.limit), c.by_bytes) << c.limit;
    EXPECT_EQ(truncate_code_points(text, c.limit), c.by_code_points) << c.limit;
  }
  EXPECT_TRUE(is_char_boundary(text, 3));
  EXPECT_FALSE(is_char_boundary(text, 4));
  EXPECT_FALSE(is_char_boundary(text, 99));
}

TEST(Utf8, CodePointsRoundTrip) {
  for (char32_t cp : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'\uFFFD'}) {
    std::string text;
    append(text, cp);
    std::size_t pos = 0;
    EXPECT_EQ(next_code_point(text, pos), cp);
    EXPECT_EQ(pos, text.size());
    EXPECT_TRUE(is_valid(text));
  }
}

// Each ill-formed sequence reads as one U+FFFD: the maximal subpart (the bytes
// that could still begin a well-formed sequence) goes together, any other
// byte alone.
TEST(Utf8, LossyReadsOneReplacementPerIllFormedSequence) {
  struct Case {
    std::string_view text;
    std::string_view lossy;
    std::size_t first_step;  // bytes next_code_point moves over from the start
  };
  const Case cases[] = {
      {"a\xff" "b", "a\xEF\xBF\xBD" "b", 1},
      {"\xc3", "\xEF\xBF\xBD", 1},                                        // cut short
      {"\xc3(", "\xEF\xBF\xBD(", 1},
      {"\xE2\x82", "\xEF\xBF\xBD", 2},                                    // cut short: one for both
      {"\xE2\x82" "a", "\xEF\xBF\xBD" "a", 2},
      {"\xF0\x9F\x98" "x\xF0\x9F", "\xEF\xBF\xBD" "x\xEF\xBF\xBD", 3},
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD", 1},                      // overlong: C0 begins nothing
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 1},        // overlong three bytes
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 1},        // surrogate
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 1},  // beyond U+10FFFF
      {"\xF1\x80\x80\xE1\x80\xC2", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},  // the Unicode example
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD", 3},                                // a real U+FFFD is kept
      {"caf\xC3\xA9", "caf\xC3\xA9", 1},
  };
  for (const auto& c : cases) {
    const std::string shown = testing::PrintToString(std::string(c.text));
    EXPECT_EQ(lossy(c.text), c.lossy) << shown;
    EXPECT_EQ(is_valid(c.text), c.text == c.lossy) << shown;
    EXPECT_EQ(code_point_count(c.text), code_point_count(c.lossy)) << shown;
    std::size_t pos = 0;
    next_code_point(c.text, pos);
    EXPECT_EQ(pos, c.first_step) << shown;
  }
}

TEST(Utf8, TrimsExactlyWhiteSpace) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xC2\x85\xC2\xA0x\xE3\x80\x80", "x"},                  // U+0085, U+00A0 ... U+3000
      {"\xE1\x9A\x80\xE2\x80\x80x y\xE2\x80\x8A", "x y"},     // U+1680, U+2000 ... U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAFx\xE2\x81\x9F", "x"},  // U+2028, U+2029, U+202F, U+205F
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not White_Space
      {"\x1Cx\x1F", "\x1Cx\x1F"},                                // nor are U+001C-U+001F
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},                        // nor U+180E
      {" \xFF ", "\xFF"},                                        // ill-formed bytes stop the trim
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text), c.trimmed) << testing::PrintToString(std::string(c.text));
  }
  EXPECT_EQ(trim("\u3000\t a b\u00a0\n\u2029"), "a b");
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
}

TEST(Utf8, ControlCharacters) {
  for (char32_t c : {U'\0', U'\x1F', U'\x7F', U'\x80', U'\x9F'}) EXPECT_TRUE(is_control(c)) << int(c);
  for (char32_t c : {U' ', U'~', U'\xA0', U'\u200E', U'\u2028'}) EXPECT_FALSE(is_control(c)) << int(c);
  EXPECT_TRUE(contains_control("name\xC2\x9F"));
  EXPECT_TRUE(contains_control("tab\there"));
  EXPECT_FALSE(contains_control("caf\xC3\xA9 \xE2\x80\x8E"));
}

}  // namespace
}  // namespace platform::utf8
