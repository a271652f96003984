/*
 * Turns property maps and their values into MessagePack bytes appended to the caller's buffer. The
 * Writer methods emit single tokens, and the functions below build nested records from them:
 * write_propvals calls write_value for each entry, which wraps the payload in a one-entry map
 * keyed by the kind name, and nested resources lead back to write_propvals. Writers made over the
 * same buffer take turns appending to it, so the bytes land in call order. A header must be
 * followed by exactly the number of items it announced.
 */
#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "quillet/serialize/msgpack.hpp"

namespace quillet::msgpack {

void Writer::be(std::uint64_t v, int bytes) {
  // Goes from the highest byte to the lowest, which gives big-endian order on any host. With v =
  // 0x1234 and bytes = 2 it appends 0x12, then 0x34. Bits above the requested width are dropped,
  // so callers choose the width by range first.
  for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Writer::uint(std::uint64_t v) {
  // The shortest form that holds v is chosen: 127 is the single byte 0x7f, 128 becomes 0xcc 0x80
  // and 256 becomes 0xcd 0x01 0x00.
  if (v <= 0x7f) {
    out_.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xff) {
    out_.push_back(0xcc);
    be(v, 1);
  } else if (v <= 0xffff) {
    out_.push_back(0xcd);
    be(v, 2);
  } else if (v <= 0xffffffffULL) {
    out_.push_back(0xce);
    be(v, 4);
  } else {
    out_.push_back(0xcf);
    be(v, 8);
  }
}

void Writer::sint(std::int64_t v) {
  // Non-negative values share the unsigned forms, so sint(200) and uint(200) both give 0xcc 0xc8.
  if (v >= 0) return uint(static_cast<std::uint64_t>(v));
  // The conversion wraps modulo 2^64, so the low 1, 2 or 4 bytes of raw are the two's complement
  // form at that width. For example -1 is sent as 0xff, -32 as 0xe0 and -33 as 0xd0 0xdf.
  auto raw = static_cast<std::uint64_t>(v);
  if (v >= -32) {
    out_.push_back(static_cast<std::uint8_t>(raw));
  } else if (v >= -128) {
    out_.push_back(0xd0);
    be(raw, 1);
  } else if (v >= -32768) {
    out_.push_back(0xd1);
    be(raw, 2);
  } else if (v >= -2147483648LL) {
    out_.push_back(0xd2);
    be(raw, 4);
  } else {
    out_.push_back(0xd3);
    be(raw, 8);
  }
}

void Writer::f64(double v) {
  std::uint64_t bits;
  // Copying the bytes takes the bit pattern without breaking aliasing rules; 1.0 becomes
  // 0x3ff0000000000000, and be() then fixes the byte order.
  std::memcpy(&bits, &v, sizeof bits);
  out_.push_back(0xcb);
  be(bits, 8);
}

void Writer::str(std::string_view s) {
  std::size_t n = s.size();
  // The length counts bytes, not characters. A text of 31 bytes starts with 0xbf, one of 32 bytes
  // with 0xd9 0x20.
  if (n <= 31) {
    out_.push_back(static_cast<std::uint8_t>(0xa0 + n));
  } else if (n <= 0xff) {
    out_.push_back(0xd9);
    be(n, 1);
  } else if (n <= 0xffff) {
    out_.push_back(0xda);
    be(n, 2);
  } else {
    out_.push_back(0xdb);
    be(n, 4);
  }
  out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::array_header(std::uint32_t n) {
  // Writes only the count: 15 gives 0x9f, 16 gives 0xdc 0x00 0x10. The caller must then write n
  // items.
  if (n <= 15) {
    out_.push_back(static_cast<std::uint8_t>(0x90 + n));
  } else if (n <= 0xffff) {
    out_.push_back(0xdc);
    be(n, 2);
  } else {
    out_.push_back(0xdd);
    be(n, 4);
  }
}

// Here n counts key and value pairs, so 2 * n items must follow.
void Writer::map_header(std::uint32_t n) {
  if (n <= 15) {
    out_.push_back(static_cast<std::uint8_t>(0x80 + n));
  } else if (n <= 0xffff) {
    out_.push_back(0xde);
    be(n, 2);
  } else {
    out_.push_back(0xdf);
    be(n, 4);
  }
}

namespace {

void write_json(Writer& w, const json::Value& json) {
  switch (json.type()) {
    case json::Value::Type::null: w.nil(); break;
    case json::Value::Type::boolean: w.boolean(json.as_bool()); break;
    case json::Value::Type::number: {
      const json::Number& n = json.as_number();
      // The number's kind picks the encoding, so an integer never turns into a float on the way
      // out.
      switch (n.kind()) {
        case json::Number::Kind::unsigned_integer: w.uint(n.as_u64()); break;
        case json::Number::Kind::signed_integer: w.sint(n.as_i64()); break;
        case json::Number::Kind::floating: w.f64(n.as_double()); break;
      }
      break;
    }
    case json::Value::Type::string: w.str(json.as_string()); break;
    case json::Value::Type::array:
      w.array_header(static_cast<std::uint32_t>(json.as_array().size()));
      for (const auto& item : json.as_array()) write_json(w, item);
      break;
    case json::Value::Type::object:
      // Members are held sorted by name, the order the record lists them in.
      w.map_header(static_cast<std::uint32_t>(json.as_object().size()));
      for (const auto& member : json.as_object()) {
        w.str(member.key);
        write_json(w, member.value);
      }
      break;
  }
}

}  // namespace

void write_unsupported(Bytes& out, const UnsupportedValue& value) {
  Writer w(out);
  // The two fields are told apart by position alone, so value must stay before datatype.
  w.array_header(2);
  w.str(value.value);
  w.str(value.datatype);
}

void write_sub_resource(Bytes& out, const SubResource& item) {
  Writer w(out);
  w.map_header(1);
  if (item.is_nested()) {
    w.str("Nested");
    // Appends straight after the "Nested" key, completing the one-entry map opened above.
    write_propvals(out, item.nested());
  } else {
    w.str("Subject");
    w.str(item.subject().to_string());
  }
}

void write_propvals(Bytes& out, const PropVals& map) {
  Writer w(out);
  w.map_header(static_cast<std::uint32_t>(map.size()));
  for (const auto& [property, value] : map) {
    w.str(property);
    write_value(out, value);
  }
}

void write_value(Bytes& out, const Value& value) {
  using K = Value::Kind;
  Writer w(out);
  w.map_header(1);
  w.str(value.kind_name());
  switch (value.kind()) {
    case K::QuilletUrl: w.str(value.as_subject().to_string()); break;
    case K::Date:
    case K::Markdown:
    case K::Slug:
    case K::String:
    case K::Uri: w.str(value.as_text()); break;
    case K::Integer:
    case K::Timestamp: w.sint(value.as_int()); break;
    case K::Float: w.f64(value.as_float()); break;
    case K::ResourceArray:
      w.array_header(static_cast<std::uint32_t>(value.as_array().size()));
      for (const auto& item : value.as_array()) write_sub_resource(out, item);
      break;
    case K::NestedResource: write_sub_resource(out, value.as_nested()); break;
    case K::Boolean: w.boolean(value.as_bool()); break;
    case K::Json: write_json(w, value.as_json()); break;
    case K::CrdtDoc:
      // The bytes go out as an array of integers, not as a binary block: 5 takes one byte, while
      // 200 takes two, 0xcc 0xc8.
      w.array_header(static_cast<std::uint32_t>(value.as_bytes().size()));
      for (std::uint8_t b : value.as_bytes()) w.uint(b);
      break;
    case K::LocalizedText:
      w.map_header(static_cast<std::uint32_t>(value.as_localized().size()));
      for (const auto& [tag, text] : value.as_localized()) {
        w.str(tag);
        w.str(text);
      }
      break;
    case K::Unsupported: write_unsupported(out, value.as_unsupported()); break;
  }
}

}  // namespace quillet::msgpack
