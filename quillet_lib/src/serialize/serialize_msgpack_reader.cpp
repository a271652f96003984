/*
 * Decodes one MessagePack item into a property value, a sub-resource, an unsupported value or a
 * property map. Reading is recursive descent over a single cursor: a method peeks at the marker,
 * chooses by its family and consumes the item, which leaves the next method at the start of the
 * following one. Values and sub-resources come wrapped in a one-entry map that names their
 * variant, and the variant decides which method reads the payload; a nested resource leads back to
 * a property map. The first error ends the whole read, and nothing rewinds.
 */
#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "platform/utf8.hpp"
#include "quillet/serialize/msgpack.hpp"
#include "serialize/serialize_msgpack_cursor.hpp"

namespace quillet::msgpack {

namespace {

// The position in this table is the number that value() casts to Value::Kind, and also the index
// accepted on the wire. The order must therefore match the enumerators: "Integer" at index 2 has
// to be the kind with value 2. Reordering it changes how indexed input is read.
constexpr std::string_view kValueNames[] = {
    "QuilletUrl", "Date", "Integer", "Float", "Markdown", "ResourceArray", "Slug", "String", "Timestamp",
    "NestedResource", "Boolean", "Uri", "Json", "CrdtDoc", "LocalizedText", "Unsupported"};
// sub_resource() tests for index 0 as the nested form, so the order here matters too.
constexpr std::string_view kSubNames[] = {"Nested", "Subject"};

// Each reading method expects the cursor on a marker and, when it succeeds, ends just past what it
// read. Container readers call leave() only on success; after an error the nesting count stays
// lowered, which has no effect because the error travels straight up to read_with() and the reader
// is dropped.
class Reader : public Cursor {
 public:
  using Cursor::Cursor;

  // Text: a str, or a bin holding valid UTF-8.
  Result<std::string> text(std::string_view expected = "a string") {
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    Family f = family_of(*m);
    if (f != Family::Str && f != Family::Bin) {
      // Only the reserved marker is a mismatch here. An extension is worded as an invalid type,
      // unlike in map_len() and byte_string(), where it is a mismatch as well.
      if (f == Family::Never) return mismatch(*m);
      return invalid_type(f, expected);
    }
    return utf8_text(*m);
  }

  // The two fields together cover INT64_MIN to UINT64_MAX, a range no single 64-bit type holds.
  // Callers narrow it to what they accept.
  struct Integer {
    bool negative;
    std::uint64_t magnitude;  // the value when !negative, else the two's-complement bits
  };

  // Any integer form. Wrong items: floats, nil and booleans are invalid types;
  // other kinds are marker mismatches.
  Result<Integer> integer(std::string_view expected) {
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    Family f = family_of(*m);
    switch (f) {
      case Family::PosInt: ++pos_; return Integer{false, *m};
      // The marker byte is itself the value. Going through int8_t extends the sign: 0xff becomes
      // -1, stored as 64 one bits, and 0xe0 becomes -32.
      case Family::NegInt: ++pos_; return Integer{true, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(*m)))};
      case Family::UInt: {
        ++pos_;
        auto v = be(1 << (*m - 0xcc));
        if (!v) return std::unexpected(v.error());
        return Integer{false, *v};
      }
      case Family::SInt: {
        ++pos_;
        int bytes = 1 << (*m - 0xd0);
        auto v = be(bytes);
        if (!v) return std::unexpected(v.error());
        std::int64_t s;
        // be() fills the upper bits with zeros, so the sign has to be restored at the width that
        // was read. For 0xd1 0xff 0xfe it returns 65534, and the int16_t cast makes that -2.
        switch (bytes) {
          case 1: s = static_cast<std::int8_t>(*v); break;
          case 2: s = static_cast<std::int16_t>(*v); break;
          case 4: s = static_cast<std::int32_t>(*v); break;
          default: s = static_cast<std::int64_t>(*v);
        }
        // A signed form may carry a non-negative number. It is stored like the unsigned forms, so
        // 0xd0 0x05 and the single byte 0x05 give the same result and callers need only test
        // `negative`.
        if (s >= 0) return Integer{false, static_cast<std::uint64_t>(s)};
        return Integer{true, static_cast<std::uint64_t>(s)};
      }
      case Family::Nil:
      case Family::Bool:
      case Family::Float32:
      case Family::Float64: return invalid_type(f, expected);
      default: return mismatch(*m);
    }
  }

  Result<std::int64_t> i64(std::string_view expected = "i64") {
    auto v = integer(expected);
    if (!v) return std::unexpected(v.error());
    // Only a non-negative value can be out of range: 9223372036854775807 passes and
    // 9223372036854775808 is refused. A negative one already came from an int64_t, so casting its
    // bits back restores it.
    if (!v->negative && v->magnitude > static_cast<std::uint64_t>(INT64_MAX))
      return error(fmt::format("invalid value: integer `{}`, expected {}", v->magnitude, expected));
    return static_cast<std::int64_t>(v->magnitude);
  }

  Result<double> f64() {
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    if (*m == 0xca) {
      ++pos_;
      auto v = be(4);
      if (!v) return std::unexpected(v.error());
      float f;
      auto bits = static_cast<std::uint32_t>(*v);
      // Copies the bit pattern without converting the number: 0x3f800000 becomes 1.0, where a cast
      // would give 1065353216. be() has already put the bytes in the host's order.
      std::memcpy(&f, &bits, sizeof f);
      return static_cast<double>(f);
    }
    if (*m == 0xcb) {
      ++pos_;
      auto v = be(8);
      if (!v) return std::unexpected(v.error());
      double d;
      std::uint64_t bits = *v;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    // Integers are accepted as floats. Beyond 2^53 the conversion may round, so 9007199254740993
    // cannot be kept exactly.
    auto v = integer("f64");
    if (!v) return std::unexpected(v.error());
    // The bits of a negative value must be read as signed first; converted directly, -1 would
    // become about 1.8e19.
    return v->negative ? static_cast<double>(static_cast<std::int64_t>(v->magnitude)) : static_cast<double>(v->magnitude);
  }

  Result<bool> boolean() {
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    if (*m == 0xc2 || *m == 0xc3) {
      ++pos_;
      return *m == 0xc3;
    }
    Family f = family_of(*m);
    if (f == Family::Nil || f == Family::PosInt || f == Family::NegInt || f == Family::UInt || f == Family::SInt ||
        f == Family::Float32 || f == Family::Float64)
      return invalid_type(f, "a boolean");
    return mismatch(*m);
  }

  // Map header with its length, or an error naming what was expected.
  Result<std::uint32_t> map_len(std::string_view expected) {
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    if (family_of(*m) != Family::Map) {
      if (family_of(*m) == Family::Never || family_of(*m) == Family::Ext) return mismatch(*m);
      return invalid_type(family_of(*m), expected);
    }
    return header_len(*m);
  }

  // The variant identifier of a one-entry map: a name or an unsigned index.
  Result<std::size_t> variant_index(std::span<const std::string_view> names) {
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    Family f = family_of(*m);
    if (f == Family::Str || f == Family::Bin) {
      auto name = str_bytes(*m);
      if (!name) return std::unexpected(name.error());
      // Names are compared as raw bytes, with no UTF-8 check, so only an exact match in case and
      // spelling is found.
      for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == *name) return i;
      std::string list;
      for (std::size_t i = 0; i < names.size(); ++i) list += fmt::format("{}`{}`", i ? ", " : "", names[i]);
      // The unmatched name may hold any bytes, so it is made printable for the message.
      return error(fmt::format("unknown variant `{}`, expected one of {}", platform::utf8::lossy(*name), list));
    }
    if (f == Family::PosInt || f == Family::UInt) {
      auto v = integer("variant identifier");
      if (!v) return std::unexpected(v.error());
      // This bound is what allows callers to cast the index or use it without checking again.
      if (v->magnitude >= names.size())
        return error(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", v->magnitude,
                                 names.size()));
      return static_cast<std::size_t>(v->magnitude);
    }
    if (f == Family::Never) return mismatch(*m);
    return invalid_type(f, "variant identifier");
  }

  // Enters the variant: a one-entry map whose key names the variant. An item
  // that is not a map is a bare identifier, which no variant here can be.
  Result<std::size_t> open_variant(std::span<const std::string_view> names) {
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    if (family_of(*m) == Family::Map) {
      auto n = header_len(*m);
      if (!n) return std::unexpected(n.error());
      // The length is checked before the key is read, so an empty map or one with two entries
      // fails whatever it holds. The wrapper map takes nothing from the nesting budget; the
      // containers inside it do.
      if (*n != 1) return error(fmt::format("invalid length {}, expected a map of one entry (length mismatch)", *n));
      return variant_index(names);
    }
    // The identifier is still read first, so an unknown name or a wrong type gets its own error
    // and only a known variant reaches the message below.
    auto index = variant_index(names);
    if (!index) return index;
    return error("invalid type: unit variant, expected newtype variant");
  }

  // Hides the base method and fixes the strict mode: an extension or reserved marker inside a
  // skipped item is still an error.
  Status skip() { return Cursor::skip(false); }

  Result<json::Value> json() {
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    Family f = family_of(*m);
    switch (f) {
      case Family::Nil: ++pos_; return json::Value();
      case Family::Bool: ++pos_; return json::Value(*m == 0xc3);
      case Family::PosInt: case Family::NegInt: case Family::UInt: case Family::SInt: {
        auto v = integer("any value");
        if (!v) return std::unexpected(v.error());
        if (v->negative) return json::Value(static_cast<std::int64_t>(v->magnitude));
        // Kept unsigned so that numbers above INT64_MAX, such as 18446744073709551615, are not
        // turned negative.
        return json::Value(v->magnitude);
      }
      case Family::Float32: case Family::Float64: {
        auto d = f64();
        if (!d) return std::unexpected(d.error());
        // JSON has no NaN or infinity, so these are read as null and not refused.
        if (!std::isfinite(*d)) return json::Value();
        return json::Value(*d);
      }
      case Family::Str: {
        auto s = text();
        if (!s) return std::unexpected(s.error());
        return json::Value(std::move(*s));
      }
      case Family::Array: {
        auto n = header_len(*m);
        if (!n) return std::unexpected(n.error());
        if (auto e = enter(); !e) return std::unexpected(e.error());
        // The array grows as items arrive, without reserving *n. A length larger than the input
        // then ends in an end-of-file error, not in a huge allocation.
        json::Array items;
        for (std::uint32_t i = 0; i < *n; ++i) {
          auto item = json();
          if (!item) return item;
          items.push_back(std::move(*item));
        }
        leave();
        return json::Value(std::move(items));
      }
      case Family::Map: {
        auto n = header_len(*m);
        if (!n) return std::unexpected(n.error());
        if (auto e = enter(); !e) return std::unexpected(e.error());
        json::Object members;
        for (std::uint32_t i = 0; i < *n; ++i) {
          auto km = peek();
          if (!km) return std::unexpected(km.error());
          // text() would also take a bin, so the key's family is checked before the call to hold
          // JSON keys to the str form.
          if (family_of(*km) != Family::Str) return invalid_type(family_of(*km), "a string key");
          auto key = text();
          if (!key) return std::unexpected(key.error());
          auto value = json();
          if (!value) return value;
          // Held sorted by name; a repeated key keeps the last value.
          json::put_sorted(members, std::move(*key), std::move(*value));
        }
        leave();
        return json::Value(std::move(members));
      }
      case Family::Bin: return invalid_type(f, "any valid JSON value");
      default: return mismatch(*m);
    }
  }

  // Accepts two encodings of the same bytes: a bin, copied in one step, or an array of integers
  // read one by one. The bin C4 02 01 FF and the array 92 01 CC FF both give the bytes 1 and 255.
  Result<Bytes> byte_string() {
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    Family f = family_of(*m);
    if (f == Family::Bin) {
      auto n = header_len(*m);
      if (!n) return std::unexpected(n.error());
      auto r = raw(*n);
      if (!r) return std::unexpected(r.error());
      return Bytes(r->begin(), r->end());
    }
    if (f != Family::Array) {
      if (f == Family::Never || f == Family::Ext) return mismatch(*m);
      return invalid_type(f, "a sequence");
    }
    auto n = header_len(*m);
    if (!n) return std::unexpected(n.error());
    if (auto e = enter(); !e) return std::unexpected(e.error());
    Bytes out;
    // Every element takes at least one byte: a declared length beyond what
    // is left reserves no more than the input could fill.
    out.reserve(std::min<std::size_t>(*n, data_.size() - pos_));
    for (std::uint32_t i = 0; i < *n; ++i) {
      // Any integer width is accepted as long as the value fits a byte, so 0xcd 0x00 0x07 gives 7
      // while 256 and -1 are refused.
      auto v = integer("u8");
      if (!v) return std::unexpected(v.error());
      if (v->negative || v->magnitude > 255)
        return error(fmt::format("invalid value: integer `{}`, expected u8",
                                 v->negative ? std::to_string(static_cast<std::int64_t>(v->magnitude))
                                             : std::to_string(v->magnitude)));
      out.push_back(static_cast<std::uint8_t>(v->magnitude));
    }
    leave();
    return out;
  }

  // The record comes as an array, where position decides (value, then datatype), or as a map,
  // where keys decide and may stand in either order.
  Result<UnsupportedValue> unsupported() {
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    Family f = family_of(*m);
    if (f == Family::Array) {
      auto n = header_len(*m);
      if (!n) return std::unexpected(n.error());
      if (auto e = enter(); !e) return std::unexpected(e.error());
      // Too short an array is refused before its elements are read. One that is too long is
      // refused only after the first two, so a wrong type in either of those is reported first.
      if (*n < 2) return error(fmt::format("invalid length {}, expected struct UnsupportedValue with 2 elements", *n));
      auto value = text();
      if (!value) return std::unexpected(value.error());
      auto datatype = text();
      if (!datatype) return std::unexpected(datatype.error());
      if (*n > 2) return error(fmt::format("invalid length {}, expected 2 elements (length mismatch)", *n));
      leave();
      return UnsupportedValue{std::move(*value), std::move(*datatype)};
    }
    if (f == Family::Map) {
      auto n = header_len(*m);
      if (!n) return std::unexpected(n.error());
      if (auto e = enter(); !e) return std::unexpected(e.error());
      std::optional<std::string> fields[2];
      static constexpr std::string_view kFields[] = {"value", "datatype"};
      for (std::uint32_t i = 0; i < *n; ++i) {
        auto km = peek();
        if (!km) return std::unexpected(km.error());
        Family kf = family_of(*km);
        // Stays -1 for a key that is neither field. A name or an index can choose the slot:
        // "value" or 0 gives slot 0, "datatype" or 1 gives slot 1.
        int slot = -1;
        if (kf == Family::Str || kf == Family::Bin) {
          auto key = text("a field identifier");
          if (!key) return std::unexpected(key.error());
          if (*key == "value") slot = 0;
          if (*key == "datatype") slot = 1;
        } else if (kf == Family::PosInt || kf == Family::UInt) {
          auto v = integer("field identifier");
          if (!v) return std::unexpected(v.error());
          if (v->magnitude < 2) slot = static_cast<int>(v->magnitude);
        } else {
          if (kf == Family::Never || kf == Family::Ext) return mismatch(*km);
          return invalid_type(kf, "field identifier");
        }
        if (slot < 0) {
          // The value of an unknown key must still be consumed, or the loop would take it for the
          // next key.
          if (auto e = skip(); !e) return std::unexpected(e.error());
          continue;
        }
        // A repeated field is an error here, unlike in property maps and JSON objects, where the
        // last value wins. The check comes before the second value is read.
        if (fields[slot]) return error(fmt::format("duplicate field `{}`", kFields[slot]));
        auto t = text();
        if (!t) return std::unexpected(t.error());
        fields[slot] = std::move(*t);
      }
      // With both fields absent, the missing "value" is the one reported.
      for (int s = 0; s < 2; ++s)
        if (!fields[s]) return error(fmt::format("missing field `{}`", kFields[s]));
      leave();
      return UnsupportedValue{std::move(*fields[0]), std::move(*fields[1])};
    }
    if (f == Family::Bin) {
      auto n = header_len(*m);
      if (!n) return std::unexpected(n.error());
      // A bin counts as a sequence of small integers: an empty one is too short, and in any other
      // the first element is an integer where a string is needed. The payload is never read.
      if (*n == 0) return error("invalid length 0, expected struct UnsupportedValue with 2 elements");
      return error("invalid type: integer, expected a string");
    }
    if (f == Family::Never || f == Family::Ext) return mismatch(*m);
    return invalid_type(f, "struct UnsupportedValue");
  }

  Result<SubResource> sub_resource() {
    auto index = open_variant(kSubNames);
    if (!index) return std::unexpected(index.error());
    // Index 0 is "Nested", whose payload is a whole property map. This is the step that closes the
    // recursion from value() back to propvals(), and propvals() charges each level to the nesting
    // budget.
    if (*index == 0) {
      auto map = propvals();
      if (!map) return std::unexpected(map.error());
      return SubResource(std::move(*map));
    }
    auto t = text();
    if (!t) return std::unexpected(t.error());
    return SubResource(Subject::from_raw(*t));
  }

  Result<std::vector<SubResource>> sub_resources() {
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    Family f = family_of(*m);
    if (f == Family::Bin) {
      // A bin is a sequence of small integers, none of which is an element.
      auto n = header_len(*m);
      if (!n) return std::unexpected(n.error());
      // With no elements there is nothing of the wrong type, so an empty bin is read as an empty
      // list.
      if (*n == 0) return std::vector<SubResource>{};
      return error("invalid type: integer, expected enum SubResource");
    }
    if (f != Family::Array) {
      if (f == Family::Never || f == Family::Ext) return mismatch(*m);
      return invalid_type(f, "a sequence");
    }
    auto n = header_len(*m);
    if (!n) return std::unexpected(n.error());
    if (auto e = enter(); !e) return std::unexpected(e.error());
    std::vector<SubResource> items;
    for (std::uint32_t i = 0; i < *n; ++i) {
      auto item = sub_resource();
      if (!item) return std::unexpected(item.error());
      items.push_back(std::move(*item));
    }
    leave();
    return items;
  }

  // Passes an error through, or hands the payload to the function that builds the value. The
  // payload is an argument, so the reading is already done when this runs.
  template <class T, class Make>
  static Result<Value> make_value(Result<T> payload, Make make) {
    if (!payload) return std::unexpected(payload.error());
    return make(std::move(*payload));
  }

  Result<Value> value() {
    using K = Value::Kind;
    // Moves past the wrapper map's header and the variant name, leaving the cursor on the payload
    // that the switch reads.
    auto index = open_variant(kValueNames);
    if (!index) return std::unexpected(index.error());
    auto kind = static_cast<K>(*index);
    // The text variants differ only in the function that builds the value, so they share the same
    // reading and the same error for an item that is not text.
    auto with_text = [&](Value (*make)(std::string)) -> Result<Value> {
      auto t = text();
      if (!t) return std::unexpected(t.error());
      return make(std::move(*t));
    };
    switch (kind) {
      case K::QuilletUrl: {
        auto t = text();
        if (!t) return std::unexpected(t.error());
        return Value::quillet_url(Subject::from_raw(*t));
      }
      case K::Date: return with_text(&Value::date);
      case K::Markdown: return with_text(&Value::markdown);
      case K::Slug: return with_text(&Value::slug);
      case K::String: return with_text(&Value::string);
      case K::Uri: return with_text(&Value::uri);
      case K::Integer:
      case K::Timestamp: {
        auto i = i64();
        if (!i) return std::unexpected(i.error());
        // Both kinds share the signed 64-bit reader, so either one refuses a number above
        // INT64_MAX.
        return kind == K::Integer ? Value::integer(*i) : Value::timestamp(*i);
      }
      case K::Float: {
        auto m = peek();
        if (!m) return std::unexpected(m.error());
        Family f = family_of(*m);
        if (f == Family::Nil || f == Family::Bool) return invalid_type(f, "f64");
        if (f != Family::Float32 && f != Family::Float64 && f != Family::PosInt && f != Family::NegInt &&
            f != Family::UInt && f != Family::SInt)
          return mismatch(*m);
        auto d = f64();
        if (!d) return std::unexpected(d.error());
        return Value::float_value(*d);
      }
      case K::Boolean: return make_value(boolean(), &Value::boolean);
      case K::ResourceArray: return make_value(sub_resources(), &Value::resource_array);
      case K::NestedResource: return make_value(sub_resource(), &Value::nested_resource);
      case K::Json: return make_value(json(), &Value::json);
      case K::CrdtDoc: return make_value(byte_string(), &Value::crdt_doc);
      case K::LocalizedText: {
        LocalizedText texts;
        auto read = text_keyed_map([&](std::string key) -> Status {
          auto t = text();
          if (!t) return std::unexpected(t.error());
          // A language tag that appears twice keeps its last text.
          texts.insert_or_assign(std::move(key), std::move(*t));
          return {};
        });
        if (!read) return std::unexpected(read.error());
        return Value::localized_text(std::move(texts));
      }
      case K::Unsupported: return make_value(unsupported(), &Value::unsupported);
    }
    // Every name in kValueNames has a case above and variant_index() refuses larger indexes, so
    // this is reached only if the table and the switch fall out of step.
    return error("unknown variant");
  }

  // A map whose keys are text; on_entry(key) reads the entry's value.
  template <class OnEntry>
  Status text_keyed_map(OnEntry&& on_entry) {
    // map_len() moves past the header before the level is charged, so a wrong type is reported
    // ahead of an exhausted nesting budget.
    auto n = map_len("a map");
    if (!n) return std::unexpected(n.error());
    if (auto e = enter(); !e) return e;
    for (std::uint32_t i = 0; i < *n; ++i) {
      auto key = text();
      if (!key) return std::unexpected(key.error());
      // on_entry must consume exactly one item. If it took less or more, the next key would be
      // read from the wrong place.
      if (auto e = on_entry(std::move(*key)); !e) return e;
    }
    leave();
    return {};
  }

  Result<PropVals> propvals() {
    PropVals map;
    auto read = text_keyed_map([&](std::string key) -> Status {
      auto v = value();
      if (!v) return std::unexpected(v.error());
      // A property that appears twice keeps the value read last; the earlier one is still decoded
      // in full, so an error in it fails the map.
      map.insert_or_assign(std::move(key), std::move(*v));
      return {};
    });
    if (!read) return std::unexpected(read.error());
    return map;
  }

};

// Gives each call a fresh reader, so neither the position nor the nesting count carries over
// between calls.
template <class T, class F>
Result<T> read_with(std::span<const std::uint8_t> bytes, std::size_t* consumed, F&& read) {
  Reader reader(bytes);
  auto result = read(reader);
  // The count is stored only on success; after an error the caller's variable keeps its old value.
  // Bytes left after the item are not an error here, so a caller that expects none compares the
  // count with the input's size.
  if (result && consumed) *consumed = reader.position();
  return result;
}

}  // namespace

Result<Value> read_value(std::span<const std::uint8_t> bytes, std::size_t* consumed) {
  return read_with<Value>(bytes, consumed, [](Reader& r) { return r.value(); });
}
Result<SubResource> read_sub_resource(std::span<const std::uint8_t> bytes, std::size_t* consumed) {
  return read_with<SubResource>(bytes, consumed, [](Reader& r) { return r.sub_resource(); });
}
Result<UnsupportedValue> read_unsupported(std::span<const std::uint8_t> bytes, std::size_t* consumed) {
  return read_with<UnsupportedValue>(bytes, consumed, [](Reader& r) { return r.unsupported(); });
}
Result<PropVals> read_propvals(std::span<const std::uint8_t> bytes, std::size_t* consumed) {
  return read_with<PropVals>(bytes, consumed, [](Reader& r) { return r.propvals(); });
}

}  // namespace quillet::msgpack
