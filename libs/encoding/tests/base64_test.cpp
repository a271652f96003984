/*
 * Checks the Base64 code against known vectors, exact error texts and round trips. The strict
 * decoder is shown to refuse each departure from the canonical form, while the lenient one takes
 * either alphabet and any amount of trailing padding. Error texts are compared in full, so a
 * change of wording or of the order of checks fails here.
 */
#include "encoding/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace encoding {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, WritesRfc4648VectorsInEveryForm) {
  struct Case {
    std::string_view data, padded;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(encode_base64(as_bytes(c.data)), c.padded);
    // Without a '=' find returns npos, and substr keeps the whole text.
    std::string unpadded(c.padded.substr(0, c.padded.find('=')));
    EXPECT_EQ(encode_base64url(as_bytes(c.data)), unpadded);
    EXPECT_EQ(decode_base64(c.padded), bytes_of(c.data));
    EXPECT_EQ(decode_base64(unpadded, Base64Alphabet::url_safe, Base64Padding::unpadded), bytes_of(c.data));
  }
  // These bytes split into 62, 63, 62, 63, the two values on which the alphabets differ.
  const Bytes high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(encode_base64(high), "+/+/");
  EXPECT_EQ(encode_base64url(high), "-_-_");
  EXPECT_EQ(encode_base64(Bytes{0xfb, 0xf0}, Base64Alphabet::url_safe, Base64Padding::padded), "-_A=");
}

TEST(Base64, StrictReaderRefusesEverythingNonCanonical) {
  using K = Base64Error::Kind;
  struct Case {
    std::string_view text;
    Base64Alphabet alphabet;
    Base64Padding padding;
    std::string_view message;
  };
  const auto std_ = Base64Alphabet::standard;
  const auto url = Base64Alphabet::url_safe;
  const auto pad = Base64Padding::padded;
  const auto nopad = Base64Padding::unpadded;
  for (const Case& c : {
           // "Zm8==" has three symbols and needs one '=', while "Zg=" has two and needs two. In
           // "Zh" the 'h' is 33, whose low four bits should be zero but are 0001. Symbols appear
           // in the messages as byte values, so 57 is '9'.
           Case{"Zm8", std_, pad, "Invalid padding"},
           Case{"Zm8==", std_, pad, "Invalid padding"},
           Case{"Zg=", std_, pad, "Invalid padding"},
           Case{"Zm9vY", std_, pad, "Invalid input length: 5"},
           Case{"Zm9vY", url, nopad, "Invalid input length: 5"},
           Case{"Zm8=", url, nopad, "Invalid padding"},
           Case{"Zm9=", std_, pad, "Invalid last symbol 57, offset 2."},
           Case{"Zh", url, nopad, "Invalid last symbol 104, offset 1."},
           Case{"Zm9v\n", std_, pad, "Invalid symbol 10, offset 4."},
           Case{"Zm 9v", std_, pad, "Invalid symbol 32, offset 2."},
           Case{"-_-_", std_, pad, "Invalid symbol 45, offset 0."},
           Case{"+/+/", url, nopad, "Invalid symbol 43, offset 0."},
           Case{"Zm=v", std_, pad, "Invalid symbol 61, offset 2."},
           Case{"Zm9vZ===", std_, pad, "Invalid symbol 61, offset 5."},
       }) {
    auto r = decode_base64(c.text, c.alphabet, c.padding);
    // Stops the test on an unexpected success, since error() may not be called on a result that
    // holds a value.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  auto r = decode_base64("Zm 9v");
  EXPECT_EQ(r.error(), Base64Error::of(K::invalid_symbol, ' ', 2));
}

TEST(Base64, LenientReaderAcceptsBothAlphabetsAndAnyTrailingPadding) {
  // Four bytes make one full group and a two-symbol tail, so the padding really matters.
  const Bytes high = {0xfb, 0xff, 0xbf, 0xfb};
  // The texts carry two, no, one, five and one '=', and the third mixes both alphabets.
  for (std::string_view text : {"+/+/+w==", "-_-_-w", "-/+_-w=", "+/+/+w=====", "-_-_-w="}) {
    auto r = decode_base64_lenient(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message;
    EXPECT_EQ(*r, high) << text;
  }
  // Four symbols are already complete, so the surplus padding is dropped and none is rebuilt.
  EXPECT_EQ(decode_base64_lenient("AAAA=="), (Bytes{0, 0, 0}));
  EXPECT_EQ(decode_base64_lenient(""), Bytes{});
  EXPECT_EQ(decode_base64_lenient("===="), Bytes{});
}

TEST(Base64, LenientReaderFailureTexts) {
  struct Case {
    std::string_view text, message;
  };
  for (const Case& c : {
           // In "AA=A" the '=' is not at the end, so it is not stripped and fails as a symbol.
           // "AB" is padded correctly, but the 1 of 'B' falls in the spare bits.
           Case{"AA AA", "Invalid key. Not valid Base64. Invalid symbol 32, offset 2."},
           Case{" AAAA", "Invalid key. Not valid Base64. Invalid symbol 32, offset 0."},
           Case{"AA=A", "Invalid key. Not valid Base64. Invalid symbol 61, offset 2."},
           Case{"AAAA*", "Invalid key. Not valid Base64. Invalid symbol 42, offset 4."},
           // One symbol cannot hold a byte: the first rebuilt padding symbol is misplaced.
           Case{"A", "Invalid key. Not valid Base64. Invalid symbol 61, offset 1."},
           Case{"AAAAB==", "Invalid key. Not valid Base64. Invalid symbol 61, offset 5."},
           Case{"AB", "Invalid key. Not valid Base64. Invalid last symbol 66, offset 1."},
           Case{"AAB=", "Invalid key. Not valid Base64. Invalid last symbol 66, offset 2."},
           // '-' is read as '+' before decoding, so the fault names '+'.
           Case{"A-", "Invalid key. Not valid Base64. Invalid last symbol 43, offset 1."},
       }) {
    auto r = decode_base64_lenient(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(invalid_key_message(r.error()), c.message) << c.text;
  }
}

TEST(Base64, EveryWrittenFormReadsBack) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Covers each remainder modulo 3 many times, and the empty input.
  for (std::size_t len = 0; len <= 40; ++len) {
    Bytes data(len);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url_safe}) {
      for (auto padding : {Base64Padding::padded, Base64Padding::unpadded}) {
        const std::string text = encode_base64(data, alphabet, padding);
        EXPECT_EQ(decode_base64(text, alphabet, padding), data) << text;
        // The lenient decoder is not told which alphabet or padding was used.
        EXPECT_EQ(decode_base64_lenient(text), data) << text;
      }
    }
  }
}

}  // namespace
}  // namespace encoding
