/*
 * Stores integers, doubles and byte runs in a fixed byte order, reads them back, and converts
 * between UTF-8 and code points. A write asks room for space, fills it and then raises size_; a
 * read checks what is left before it moves pos_. A read that fails returns zero or an empty view,
 * so a caller has to look at ok() to tell this from real data.
 */
#include "wire.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/utf8.hpp"

namespace crdt::wire {

// At least doubles the storage so that many small writes cause few copies: 256 full bytes that
// need 10 more become 512. The swap replaces the caller's buffer, so pointers taken from room
// earlier are no longer valid.
void Writer::grow(std::size_t n) {
  // A new buffer and one copy of the bytes written: resizing would move them
  // one at a time through the allocator's construct.
  Storage bigger(std::max(out_.size() * 2, std::max<std::size_t>(size_ + n, 256)));
  if (size_ > 0) std::memcpy(bigger.data(), out_.data(), size_);
  out_.swap(bigger);
}

void Writer::u32le(std::uint32_t v) {
  std::uint8_t* p = room(4);
  // Shifting fixes the order whatever the host's: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  size_ += 4;
}

void Writer::f64(double v) {
  auto bits = std::bit_cast<std::uint64_t>(v);
  std::uint8_t* p = room(8);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  size_ += 8;
}

std::uint8_t Reader::u8() {
  if (pos_ >= in_.size()) {
    fail("unexpected end of data");
    return 0;
  }
  return in_[pos_++];
}

std::uint64_t Reader::uleb() {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    std::uint8_t b = u8();
    if (!ok()) return 0;
    // Nine bytes carry 63 bits, so the tenth may add only one; a larger value would overflow or
    // ask for an eleventh byte.
    if (shift == 63 && b > 1) break;
    // Low groups come first: the bytes AC 02 give 44 + (2 << 7) = 300.
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
  fail("integer too long");
  return 0;
}

std::uint32_t Reader::u32le() {
  auto b = raw(4);
  // After a failed raw the span is empty and must not be indexed.
  if (b.size() != 4) return 0;
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

double Reader::f64() {
  auto b = raw(8);
  if (b.size() != 8) return 0;
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(b[i]) << (8 * i);
  return std::bit_cast<double>(bits);
}

std::size_t Reader::count() {
  std::uint64_t n = uleb();
  // Compared in 64 bits, before the cast could cut the value down on a narrower platform.
  if (n > remaining()) {
    fail("count larger than the data");
    return 0;
  }
  return static_cast<std::size_t>(n);
}

std::span<const std::uint8_t> Reader::raw(std::size_t n) {
  if (!ok() || n > remaining()) {
    fail("unexpected end of data");
    return {};
  }
  // The result is a view into the input, so it and the strings made from it last only as long as
  // those bytes.
  auto out = in_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::string_view Reader::str() {
  std::size_t n = count();
  auto b = raw(n);
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string_view Reader::text() {
  std::string_view s = str();
  if (ok() && !platform::utf8::is_valid(s)) fail("malformed text");
  return s;
}

std::optional<std::u32string> utf8_decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    int extra;
    char32_t cp;
    char32_t min;
    if ((c & 0xe0) == 0xc0) {
      // The smallest value that needs this length: C0 80 decodes to 0, below 0x80, and is refused
      // as overlong.
      extra = 1, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    // The last continuation byte sits at i + extra: with i = 0 and extra = 2, three bytes pass and
    // two are refused.
    if (i + static_cast<std::size_t>(extra) >= s.size()) return std::nullopt;
    for (int k = 1; k <= extra; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

void utf8_append(std::string& out, std::u32string_view chars) {
  for (char32_t cp : chars) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }
}

std::string utf8_encode(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  utf8_append(out, chars);
  return out;
}

}  // namespace crdt::wire
