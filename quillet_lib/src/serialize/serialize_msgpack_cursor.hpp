#pragma once
// The low-level MessagePack cursor under the record readers: marker families,
// big-endian numbers, header lengths, raw bytes, text and the nesting budget.
// Each reader words its own type errors from the families it meets.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quillet/base/errors.hpp"

namespace quillet::msgpack {

enum class Family { PosInt, NegInt, UInt, SInt, Nil, Bool, Float32, Float64, Str, Bin, Array, Map, Ext, Never };

inline Family family_of(std::uint8_t m) {
  if (m <= 0x7f) return Family::PosInt;
  if (m <= 0x8f) return Family::Map;
  if (m <= 0x9f) return Family::Array;
  if (m <= 0xbf) return Family::Str;
  if (m >= 0xe0) return Family::NegInt;
  switch (m) {
    case 0xc0: return Family::Nil;
    case 0xc1: return Family::Never;
    case 0xc2: case 0xc3: return Family::Bool;
    case 0xc4: case 0xc5: case 0xc6: return Family::Bin;
    case 0xca: return Family::Float32;
    case 0xcb: return Family::Float64;
    case 0xcc: case 0xcd: case 0xce: case 0xcf: return Family::UInt;
    case 0xd0: case 0xd1: case 0xd2: case 0xd3: return Family::SInt;
    case 0xd9: case 0xda: case 0xdb: return Family::Str;
    case 0xdc: case 0xdd: return Family::Array;
    case 0xde: case 0xdf: return Family::Map;
    default: return Family::Ext;  // c7-c9, d4-d8
  }
}

// The family as a type error names it ("unsigned integer", "sequence", ...).
std::string_view family_name(Family f);

inline bool is_unsigned(Family f) { return f == Family::PosInt || f == Family::UInt; }
inline bool is_text(Family f) { return f == Family::Str || f == Family::Bin; }

class Cursor {
 public:
  using Err = std::unexpected<QuilletError>;
  // Nesting budget: every array or map entered counts.
  static constexpr int kDepthBudget = 1024;

  explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}
  std::size_t position() const { return pos_; }

  static Err error(std::string text) { return std::unexpected(QuilletError(std::move(text))); }
  static Err eof() { return error("unexpected end of file"); }
  static Err mismatch(std::uint8_t marker);
  static Err invalid_type(Family f, std::string_view expected);

  Result<std::uint8_t> peek() const {
    if (pos_ >= data_.size()) return eof();
    return data_[pos_];
  }

  Result<std::uint64_t> be(int bytes) {
    if (data_.size() - pos_ < static_cast<std::size_t>(bytes)) return eof();
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | data_[pos_++];
    return v;
  }

  // Length of the string, bin, array or map whose marker is at the cursor;
  // moves past its header.
  Result<std::uint32_t> header_len(std::uint8_t m) {
    ++pos_;
    if (m >= 0x80 && m <= 0x9f) return m & 0x0f;
    if (m >= 0xa0 && m <= 0xbf) return m & 0x1f;
    int bytes = 0;
    switch (m) {
      case 0xc4: case 0xd9: bytes = 1; break;
      case 0xc5: case 0xda: case 0xdc: case 0xde: bytes = 2; break;
      case 0xc6: case 0xdb: case 0xdd: case 0xdf: bytes = 4; break;
      default: return mismatch(m);
    }
    auto v = be(bytes);
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint32_t>(*v);
  }

  Result<std::span<const std::uint8_t>> raw(std::uint32_t n) {
    if (data_.size() - pos_ < n) return eof();
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  Result<std::string_view> raw_text(std::uint32_t n) {
    auto s = raw(n);
    if (!s) return std::unexpected(s.error());
    return std::string_view(reinterpret_cast<const char*>(s->data()), s->size());
  }

  Status take(std::uint64_t n) {
    if (data_.size() - pos_ < n) return eof();
    pos_ += n;
    return {};
  }

  Status enter() {
    if (--depth_ <= 0) return error("depth limit exceeded");
    return {};
  }
  void leave() { ++depth_; }

  // The unsigned integer whose marker (positive fixint or uint 8..64) is at
  // the cursor.
  Result<std::uint64_t> unsigned_int(std::uint8_t m) {
    ++pos_;
    if (m <= 0x7f) return m;
    return be(1 << (m - 0xcc));
  }

  // The bytes of the str or bin whose marker is at the cursor.
  Result<std::string_view> str_bytes(std::uint8_t m) {
    auto n = header_len(m);
    if (!n) return std::unexpected(n.error());
    return raw_text(*n);
  }

  // The str or bin whose marker is at the cursor, as text: it must be UTF-8.
  Result<std::string> utf8_text(std::uint8_t m);

  // Reads past one item of any kind. An extension or the reserved marker is
  // read past when `lenient`, else it is a marker mismatch.
  Status skip(bool lenient);

 protected:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  int depth_ = kDepthBudget;
};

}  // namespace quillet::msgpack
