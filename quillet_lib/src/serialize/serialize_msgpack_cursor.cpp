/*
 * Holds the cursor's error wording, its UTF-8 check and the walk past one whole item. The walk
 * decodes no payload: it reads markers and lengths, moves the position, and recurses only into
 * arrays and maps. An error returns at once and leaves the position and the nesting count where
 * reading stopped, so a cursor that has failed is not fit to read on from.
 */
#include "serialize/serialize_msgpack_cursor.hpp"

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace quillet::msgpack {

std::string_view family_name(Family f) {
  switch (f) {
    case Family::PosInt: case Family::UInt: return "unsigned integer";
    case Family::NegInt: case Family::SInt: return "integer";
    case Family::Nil: return "unit";
    case Family::Bool: return "boolean";
    case Family::Float32: case Family::Float64: return "floating point";
    case Family::Str: return "string";
    case Family::Bin: return "byte array";
    case Family::Array: return "sequence";
    case Family::Map: return "map";
    case Family::Ext: return "extension";
    case Family::Never: return "reserved marker";
  }
  return "item";
}

Cursor::Err Cursor::mismatch(std::uint8_t marker) { return error(fmt::format("wrong msgpack marker {:#04x}", marker)); }

Cursor::Err Cursor::invalid_type(Family f, std::string_view expected) {
  return error(fmt::format("invalid type: {}, expected {}", family_name(f), expected));
}

Result<std::string> Cursor::utf8_text(std::uint8_t m) {
  auto bytes = str_bytes(m);
  if (!bytes) return std::unexpected(bytes.error());
  if (!platform::utf8::is_valid(*bytes)) return error("invalid utf-8 sequence");
  return std::string(*bytes);
}

Status Cursor::skip(bool lenient) {
  auto m = peek();
  if (!m) return std::unexpected(m.error());
  std::uint8_t b = *m;
  Family f = family_of(b);
  switch (f) {
    case Family::PosInt: case Family::NegInt: case Family::Nil: case Family::Bool: ++pos_; return {};
    // The marker's offset gives the width as a power of two: 0xce - 0xcc = 2, so 1 << 2 = 4 bytes
    // follow.
    case Family::UInt: ++pos_; return take(std::uint64_t{1} << (b - 0xcc));
    case Family::SInt: ++pos_; return take(std::uint64_t{1} << (b - 0xd0));
    case Family::Float32: ++pos_; return take(4);
    case Family::Float64: ++pos_; return take(8);
    case Family::Str: case Family::Bin: {
      auto n = header_len(b);
      if (!n) return std::unexpected(n.error());
      return take(*n);
    }
    case Family::Array: case Family::Map: {
      auto n = header_len(b);
      if (!n) return std::unexpected(n.error());
      // The count starts at 1024 and enter() fails once it reaches 0, so 1023 open containers pass
      // and the next is refused. This bounds the recursion below.
      if (auto e = enter(); !e) return e;
      // A map entry is two items, a key and a value. The count is widened before doubling, since a
      // 32-bit length such as 0x80000000 would wrap to 0.
      std::uint64_t items = f == Family::Map ? std::uint64_t{*n} * 2 : *n;
      for (std::uint64_t i = 0; i < items; ++i)
        if (auto s = skip(lenient); !s) return s;
      leave();
      return {};
    }
    case Family::Never:
      if (!lenient) return mismatch(b);
      ++pos_;
      return {};
    case Family::Ext: {
      if (!lenient) return mismatch(b);
      ++pos_;
      std::uint64_t n = 0;
      switch (b) {
        case 0xd4: n = 1; break;
        case 0xd5: n = 2; break;
        case 0xd6: n = 4; break;
        case 0xd7: n = 8; break;
        case 0xd8: n = 16; break;
        default: {
          // Markers 0xc7, 0xc8 and 0xc9 are followed by a length of 1, 2 or 4 bytes. That length
          // leaves out the type byte, so a payload of 5 takes 6 bytes below.
          auto len = be(b == 0xc7 ? 1 : b == 0xc8 ? 2 : 4);
          if (!len) return std::unexpected(len.error());
          n = *len;
        }
      }
      return take(n + 1);  // the type byte and the payload
    }
  }
  return {};
}

}  // namespace quillet::msgpack
