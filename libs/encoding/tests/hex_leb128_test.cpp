/*
 * Checks hex, LEB128 and zigzag conversion against known values, at the limits of their integer
 * types and, for hex and LEB128, on damaged input. The LEB128 tests also watch the read position:
 * it must land just past a good number and stay put on a bad one.
 */
#include <gtest/gtest.h>

#include <limits>

#include "encoding/hex.hpp"
#include "encoding/leb128.hpp"

namespace encoding {
namespace {

TEST(Hex, LowerCaseOutAndEitherCaseIn) {
  // 0x00 and 0x0f show that leading zeros are kept.
  const Bytes data = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(data), "000fa5ff");
  EXPECT_EQ(from_hex("000fa5ff"), data);
  EXPECT_EQ(from_hex("000FA5fF"), data);
  EXPECT_EQ(from_hex(""), Bytes{});
  EXPECT_EQ(from_hex("abc").error().message, "invalid hex length 3");
  EXPECT_EQ(from_hex("0g").error().message, "invalid hex character `g` at 1");
  EXPECT_EQ(from_hex("x0").error().message, "invalid hex character `x` at 0");
}

TEST(Leb128, KnownEncodings) {
  struct U {
    std::uint64_t value;
    Bytes bytes;
  };
  // 127 is the last value to fit one byte. 624485 splits into 0x65, 0x0e and 0x26, lowest first,
  // and the first two gain the 0x80 flag. The last case needs ten bytes, the tenth holding only
  // bit 63.
  for (const U& c : {U{0, {0x00}}, U{127, {0x7f}}, U{128, {0x80, 0x01}}, U{624485, {0xe5, 0x8e, 0x26}},
                     U{0xfffffffffffffffeULL, {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}}}) {
    Bytes out;
    append_uleb128(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    std::size_t pos = 0;
    EXPECT_EQ(read_uleb128(out, pos), c.value);
    EXPECT_EQ(pos, out.size());
  }
  struct S {
    std::int64_t value;
    Bytes bytes;
  };
  // 63 and -64 are the ends of the one-byte range; 64 and -65 need a second byte to show their
  // sign.
  for (const S& c : {S{0, {0x00}}, S{-1, {0x7f}}, S{63, {0x3f}}, S{64, {0xc0, 0x00}}, S{-64, {0x40}},
                     S{-65, {0xbf, 0x7f}}, S{-123456, {0xc0, 0xbb, 0x78}}}) {
    Bytes out;
    append_sleb128(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    std::size_t pos = 0;
    EXPECT_EQ(read_sleb128(out, pos), c.value);
    EXPECT_EQ(pos, out.size());
  }
}

TEST(Leb128, ExtremesRoundTrip) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // -2^62 just fits nine bytes, so the reader must fill bit 63 itself; 2^62 needs a tenth byte to
  // show that it is positive.
  for (std::int64_t v : {kMin, kMin + 1, kMax, kMax - 1, std::int64_t{-1} << 62, std::int64_t{1} << 62}) {
    Bytes out;
    append_sleb128(out, v);
    EXPECT_LE(out.size(), 10u);
    std::size_t pos = 0;
    EXPECT_EQ(read_sleb128(out, pos), v) << v;
    EXPECT_EQ(zigzag_decode(zigzag_encode(v)), v);
  }
  Bytes out;
  append_uleb128(out, std::numeric_limits<std::uint64_t>::max());
  std::size_t pos = 0;
  EXPECT_EQ(read_uleb128(out, pos), std::numeric_limits<std::uint64_t>::max());
}

TEST(Leb128, DamagedNumbersFailWithoutMoving) {
  struct Case {
    Bytes bytes;
    std::size_t max_bytes;
    bool is_signed;
  };
  // The tenth byte holds 1, which fits bit 63, but also says that more follows. It thus passes the
  // overflow check and fails on length, although the caller allows 20 bytes.
  const Bytes ten_then_more = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00};
  for (const Case& c : {
           // In the last case the tenth group is 0x7e, neither 0 nor 0x7f, so it is no pure sign
           // extension.
           Case{{}, 10, false},
           Case{{0x80}, 10, false},                                // ends inside the number
           Case{{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 5, false},  // fifth byte continues (32-bit limit)
           Case{ten_then_more, 20, false},                       // eleven bytes
           Case{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, 10, false},  // bit 64
           Case{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 10, true},   // +2^63
           Case{{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7e}, 10, true},
       }) {
    std::size_t pos = 0;
    const bool ok = c.is_signed ? read_sleb128(c.bytes, pos, c.max_bytes).has_value()
                                : read_uleb128(c.bytes, pos, c.max_bytes).has_value();
    EXPECT_FALSE(ok) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(pos, 0u);
  }
}

TEST(Zigzag, MapsSmallMagnitudesToSmallNumbers) {
  EXPECT_EQ(zigzag_encode(0), 0u);
  EXPECT_EQ(zigzag_encode(-1), 1u);
  EXPECT_EQ(zigzag_encode(1), 2u);
  EXPECT_EQ(zigzag_encode(-2), 3u);
  // Non-negative n maps to 2n and negative n to -2n - 1, so the minimum takes the largest unsigned
  // value.
  EXPECT_EQ(zigzag_encode(std::numeric_limits<std::int64_t>::min()), ~std::uint64_t{0});
  EXPECT_EQ(zigzag_encode32(-1), 1u);
  EXPECT_EQ(zigzag_encode32(std::numeric_limits<std::int32_t>::max()), 0xfffffffeu);
  EXPECT_EQ(zigzag_decode32(0xffffffffu), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(zigzag_decode(3), -2);
}

}  // namespace
}  // namespace encoding
