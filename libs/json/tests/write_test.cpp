/*
 * Checks the text that values are written as and the details of parsing that such text depends on.
 * Most tests parse or build a value, write it in the compact, pretty, plain-float or canonical
 * form and compare the result with an exact string. The Read tests cover duplicate members and the
 * split between integers and floats, which decides how a number is written later. The Canonical
 * tests compare against fixed examples, numbers being given as bit patterns so that neighbouring
 * doubles stay distinct.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include "json/read.hpp"
#include "json/write.hpp"

namespace {

// A failed parse records a failure that shows the text and the error, then gives a default value,
// so the calling test goes on to its other checks.
json::Value parsed(std::string_view text, json::ParseOptions options = {}) {
  auto v = json::parse(text, options);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().display());
  return v ? *v : json::Value();
}

TEST(Write, CompactEscapesMinimallyAndKeepsOrder) {
  json::Value v = parsed(R"({"b":"q\"/\u00e9\\\b\t\n\f\r\u0001\u001f","a":[]})");
  EXPECT_EQ(json::to_compact(v), "{\"b\":\"q\\\"/\xc3\xa9\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\",\"a\":[]}");
}

// Strings are scanned a word at a time: every byte value, alone and at every
// place around the word boundaries of a longer text, gets the escape it gets
// on its own, and the bytes next to the escaped ones stay as they are.
TEST(Write, EscapesEveryByteWhereverItStands) {
  // A plain byte-by-byte statement of the rules, kept apart from the writer so that its word-wise
  // scan has something simple to be compared with.
  auto escaped_alone = [](unsigned char c) -> std::string {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\b': return "\\b";
      case '\t': return "\\t";
      case '\n': return "\\n";
      case '\f': return "\\f";
      case '\r': return "\\r";
    }
    if (c < 0x20) {
      const char* hex = "0123456789abcdef";
      return std::string("\\u00") + hex[c >> 4] + hex[c & 15];
    }
    // Covers 0x7f and the bytes from 0x80 up as well, which are copied even where they aren't
    // valid UTF-8 on their own.
    return std::string(1, static_cast<char>(c));
  };
  for (int byte = 0; byte < 256; ++byte) {
    const auto c = static_cast<unsigned char>(byte);
    EXPECT_EQ(json::quoted(std::string(1, static_cast<char>(c))), "\"" + escaped_alone(c) + "\"") << byte;
  }
  // Neighbours of the escaped values ('!', '#', '[', ']', space, DEL, high bytes) as filler.
  for (const char filler : {'a', ' ', '!', '#', '[', ']', '\x7f', '\x80', '\xff'}) {
    // The set includes a zero byte, which must be escaped as content and must not end the string.
    for (const unsigned char c : {'"', '\\', '\n', '\x01', '\x1f', '\0'}) {
      // Nineteen bytes make two eight-byte words and a tail of three, so the escaped byte visits
      // both words, their edges and the tail.
      for (std::size_t at = 0; at < 19; ++at) {
        std::string text(19, filler);
        text[at] = static_cast<char>(c);
        // For at = 5 this is 5 fillers, the escape and 13 fillers, so a lost, doubled or wrongly
        // escaped neighbour shows up.
        std::string expected = "\"" + std::string(at, filler) + escaped_alone(c) + std::string(18 - at, filler) + "\"";
        EXPECT_EQ(json::quoted(text), expected) << int(filler) << " " << int(c) << " at " << at;
      }
    }
  }
}

TEST(Write, NumbersKeepTheirKind) {
  // An integer that fits 64 bits is written digit for digit; one step beyond, at
  // 18446744073709551616 or -9223372036854775809, it becomes a float and is rounded. -0 is a float
  // too, since an integer can't hold the sign of zero. Floats keep a ".0" so that they read back
  // as floats, and change to an exponent at 1e16 and at 1e-6. 1e-400 is too small for a double and
  // gives 0.0 instead of an error.
  const std::pair<const char*, const char*> cases[] = {
      {"0", "0"},
      {"-0", "-0.0"},
      {"1.0", "1.0"},
      {"1.5e3", "1500.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e16"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1e-400", "0.0"},
      {"123456.789", "123456.789"},
      {"0.1", "0.1"},
      {"2.2250738585072011e-308", "2.225073858507201e-308"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(json::to_compact(parsed(in)), out) << in;
  std::string s;
  // JSON has no infinity, so null is written in its place.
  json::append_float(s, std::numeric_limits<double>::infinity());
  EXPECT_EQ(s, "null");
}

TEST(Write, PlainFloatsNeverUseExponents) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},       {2.0, "2.0"},     {-0.0, "-0.0"},     {1e16, "10000000000000000.0"},
      {1.5e-7, "0.00000015"}, {1e21, "1000000000000000000000.0"}, {-123.25, "-123.25"},
  };
  for (auto [d, text] : cases) {
    EXPECT_EQ(json::to_compact(json::Value(d), json::FloatForm::plain), text) << d;
    std::string bare;
    json::append_plain(bare, d);
    std::string expected(text);
    // append_plain leaves off the ".0" that the compact writer adds: 2.0 gives "2" here and "2.0"
    // there, while 1.5 is the same in both.
    if (expected.ends_with(".0")) expected.resize(expected.size() - 2);
    EXPECT_EQ(bare, expected) << d;
  }
  // The float form applies to numbers inside arrays too, and NaN becomes null as infinity does.
  EXPECT_EQ(json::to_compact(json::Value(json::Array{1e16, nullptr, std::numeric_limits<double>::quiet_NaN()}),
                             json::FloatForm::plain),
            "[10000000000000000.0,null,null]");
}

// Names are ordered by byte, so "@id" comes before "a". The second "b" must replace the first, or
// the result would have four members.
TEST(Write, PutSortedKeepsNamesOrderedAndUnique) {
  json::Object o;
  for (const char* key : {"b", "@id", "a", "b"}) json::put_sorted(o, key, json::Value(key));
  // "b" sorts last, so back() is its member.
  o.back().value = 7;
  EXPECT_EQ(json::to_compact(json::Value(o)), R"({"@id":"@id","a":"a","b":7})");
}

TEST(Write, PrettyUsesTwoSpaces) {
  json::Value v = parsed(R"({"a":[1,{"b":null}],"c":{},"d":[]})");
  // Empty containers stay on one line as {} and [], even when nested in an indented object.
  EXPECT_EQ(json::to_pretty(v), "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {},\n  \"d\": []\n}");
}

// By default the last value wins but keeps the place of the first, so b is written before a with
// the value 3. Keeping duplicates gives the text back unchanged, and refusing them reports the end
// of the second "b", column 16.
TEST(Read, DuplicateMembers) {
  const char* text = R"({"b":1,"a":2,"b":3})";
  EXPECT_EQ(json::to_compact(parsed(text)), R"({"b":3,"a":2})");
  EXPECT_EQ(json::to_compact(parsed(text, {.duplicates = json::Duplicates::keep})), text);
  EXPECT_EQ(json::to_compact(parsed(text, {.sort_members = true})), R"({"a":2,"b":3})");
  auto refused = json::parse(text, {.duplicates = json::Duplicates::refuse});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "duplicate field `b` at line 1 column 16");
  // Past the few members compared one by one, repeats are still found.
  std::string many = "{";
  // Twenty distinct names, k0 to k19, are followed by a repeated k3. Its value must become 99 and
  // the size must stay 20.
  for (int i = 0; i < 20; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += "\"k3\":99}";
  EXPECT_EQ(parsed(many).find("k3")->as_number(), json::Number(std::uint64_t{99}));
  EXPECT_EQ(parsed(many).as_object().size(), 20u);
}

// The spelling decides the kind, not the value: 5 is an unsigned integer, while 5.0 and 5e0 are
// floats although they are equal to it.
TEST(Read, IntegersAndFloatsAreKeptApart) {
  EXPECT_EQ(parsed("5").as_number().kind(), json::Number::Kind::unsigned_integer);
  EXPECT_EQ(parsed("-5").as_number().kind(), json::Number::Kind::signed_integer);
  EXPECT_EQ(parsed("5.0").as_number().kind(), json::Number::Kind::floating);
  EXPECT_EQ(parsed("5e0").as_number().kind(), json::Number::Kind::floating);
  // Correctly rounded, halfway cases included.
  EXPECT_EQ(parsed("9007199254740993").as_number().as_u64(), 9007199254740993u);
  // 9007199254740993 is 2^53 + 1, halfway between two doubles. As an integer it is exact; with
  // ".0" it is rounded to the even neighbour, 9007199254740992.
  EXPECT_EQ(parsed("9007199254740993.0").as_number().as_double(), 9007199254740992.0);
  // Slightly more than half of the smallest positive double, so it rounds up to that double and
  // not down to zero.
  EXPECT_EQ(parsed("2.4703282292062328e-324").as_number().as_double(), 4.9406564584124654e-324);
  // Exactly 1 + 2^-53, halfway between 1 and the next double, so it goes to the even one, 1.0. In
  // the next check the last digit is one higher, which must tip the result upwards; a reader that
  // cut off the digits early would miss it.
  EXPECT_EQ(parsed("1.00000000000000011102230246251565404236316680908203125").as_number().as_double(), 1.0);
  EXPECT_EQ(parsed("1.00000000000000011102230246251565404236316680908203126").as_number().as_double(),
            1.0000000000000002);
}

// RFC 8785 appendix B: IEEE 754 bit patterns and their canonical texts.
TEST(Canonical, NumberExamples) {
  // Canonical numbers differ from the compact form: both zeros give "0", whole numbers have no
  // ".0" and positive exponents carry a plus sign. Plain digits are used up to just below 1e+21
  // and down to 0.000001, and the rows on both sides of those limits hold adjacent doubles. Each
  // text must be short yet still tell its double from its neighbours, as the five patterns ending
  // in 53 to 57 show.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0x0000000000000000, "0"},
      {0x8000000000000000, "0"},
      {0x0000000000000001, "5e-324"},
      {0x8000000000000001, "-5e-324"},
      {0x7fefffffffffffff, "1.7976931348623157e+308"},
      {0xffefffffffffffff, "-1.7976931348623157e+308"},
      {0x4340000000000000, "9007199254740992"},
      {0xc340000000000000, "-9007199254740992"},
      {0x4430000000000000, "295147905179352830000"},
      {0x44b52d02c7e14af5, "9.999999999999997e+22"},
      {0x44b52d02c7e14af6, "1e+23"},
      {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
      {0x444b1ae4d6e2ef4e, "999999999999999700000"},
      {0x444b1ae4d6e2ef4f, "999999999999999900000"},
      {0x444b1ae4d6e2ef50, "1e+21"},
      {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
      {0x3eb0c6f7a0b5ed8d, "0.000001"},
      {0x41b3de4355555553, "333333333.3333332"},
      {0x41b3de4355555554, "333333333.33333325"},
      {0x41b3de4355555555, "333333333.3333333"},
      {0x41b3de4355555556, "333333333.3333334"},
      {0x41b3de4355555557, "333333333.33333343"},
      {0xbecbf647612f3696, "-0.0000033333333333333333"},
      {0x43143ff3c1cb0959, "1424953923781206.2"},
  };
  for (auto [bits, text] : cases) {
    auto c = json::to_canonical(json::Value(std::bit_cast<double>(bits)));
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, text) << std::hex << bits;
  }
  // A NaN and positive infinity have no canonical text, so this writer fails where the compact one
  // writes null.
  for (std::uint64_t bits : {0x7fffffffffffffffULL, 0x7ff0000000000000ULL})
    EXPECT_FALSE(json::to_canonical(json::Value(std::bit_cast<double>(bits))));
}

// The emoji U+1F600 is the pair D83D DE00 in UTF-16, and D83D is below FB33, so it comes before
// the Hebrew letter. Comparing UTF-8 bytes would swap the two, since f0 is above ef.
TEST(Canonical, SortsByUtf16AndNormalisesTheExample) {
  json::Value sorting = parsed(R"({"\u20ac":"Euro Sign","\r":"Carriage Return","\ufb33":"Hebrew Letter Dalet With Dagesh","1":"One","\ud83d\ude00":"Emoji: Grinning Face","\u0080":"Control","\u00f6":"Latin Small Letter O With Diaeresis"})");
  auto c = json::to_canonical(sorting);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c,
            "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xc2\x80\":\"Control\",\"\xc3\xb6\":\"Latin Small "
            "Letter O With Diaeresis\",\"\xe2\x82\xac\":\"Euro Sign\",\"\xf0\x9f\x98\x80\":\"Emoji: Grinning "
            "Face\",\"\xef\xac\xb3\":\"Hebrew Letter Dalet With Dagesh\"}");
  json::Value example = parsed(R"({
    "numbers": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],
    "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
    "literals": [null, true, false]
  })");
  c = json::to_canonical(example);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c,
            "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
            "\"string\":\"\xe2\x82\xac$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
}

}  // namespace
