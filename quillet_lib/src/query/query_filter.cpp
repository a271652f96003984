#include "quillet/query/query_filter.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "crypto/blake3.hpp"
#include "platform/utf8.hpp"
#include "quillet/msgpack.hpp"
#include "quillet/utils.hpp"

namespace quillet {

namespace {

// Nesting budget of the record readers: every array or map entered counts.
constexpr int kDepthLimit = 1024;

constexpr std::string_view kOperatorNames[] = {
    "Equal",    "eq",  "GreaterThan",     "gt",  "GreaterThanOrEqual", "gte",         "LessThan",
    "lt",       "LessThanOrEqual",        "lte", "StartsWith",         "starts_with", "Contains", "contains"};

std::string one_of_operators() {
  std::string out = "one of ";
  for (std::size_t i = 0; i < std::size(kOperatorNames); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", kOperatorNames[i]);
  }
  return out;
}

enum class Family { UInt, NegInt, Nil, Bool, Float, Str, Bin, Array, Map, Ext, Never };

Family family_of(std::uint8_t m) {
  if (m <= 0x7f) return Family::UInt;
  if (m <= 0x8f) return Family::Map;
  if (m <= 0x9f) return Family::Array;
  if (m <= 0xbf) return Family::Str;
  if (m >= 0xe0) return Family::NegInt;
  switch (m) {
    case 0xc0: return Family::Nil;
    case 0xc1: return Family::Never;
    case 0xc2: case 0xc3: return Family::Bool;
    case 0xc4: case 0xc5: case 0xc6: return Family::Bin;
    case 0xca: case 0xcb: return Family::Float;
    case 0xcc: case 0xcd: case 0xce: case 0xcf: return Family::UInt;
    case 0xd0: case 0xd1: case 0xd2: case 0xd3: return Family::NegInt;
    case 0xd9: case 0xda: case 0xdb: return Family::Str;
    case 0xdc: case 0xdd: return Family::Array;
    case 0xde: case 0xdf: return Family::Map;
    default: return Family::Ext;
  }
}

std::string_view family_name(Family f) {
  switch (f) {
    case Family::UInt: return "unsigned integer";
    case Family::NegInt: return "integer";
    case Family::Nil: return "unit";
    case Family::Bool: return "boolean";
    case Family::Float: return "floating point";
    case Family::Str: return "string";
    case Family::Bin: return "byte array";
    case Family::Array: return "sequence";
    case Family::Map: return "map";
    case Family::Ext: return "extension";
    case Family::Never: return "reserved marker";
  }
  return "item";
}

using Err = std::unexpected<QuilletError>;
Err error(std::string text) { return std::unexpected(QuilletError(std::move(text))); }

// A field name of a record's map form: a text or a position.
struct Key {
  std::optional<std::string> name;
  std::optional<std::uint64_t> index;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  std::size_t position() const { return pos_; }

  Result<std::uint8_t> peek() const {
    if (pos_ >= data_.size()) return eof();
    return data_[pos_];
  }
  static Err eof() { return error("unexpected end of file"); }
  static Err invalid_type(Family f, std::string_view expected) {
    return error(fmt::format("invalid type: {}, expected {}", family_name(f), expected));
  }

  Result<std::uint64_t> be(int bytes) {
    if (data_.size() - pos_ < static_cast<std::size_t>(bytes)) return eof();
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | data_[pos_++];
    return v;
  }

  // Length of the string, bin, array or map at the cursor; moves past its header.
  Result<std::uint32_t> header_len(std::uint8_t m) {
    ++pos_;
    if (m >= 0x80 && m <= 0x9f) return m & 0x0f;
    if (m >= 0xa0 && m <= 0xbf) return m & 0x1f;
    int bytes = 0;
    switch (m) {
      case 0xc4: case 0xd9: bytes = 1; break;
      case 0xc5: case 0xda: case 0xdc: case 0xde: bytes = 2; break;
      case 0xc6: case 0xdb: case 0xdd: case 0xdf: bytes = 4; break;
      default: return error(fmt::format("wrong msgpack marker {:#04x}", m));
    }
    auto v = be(bytes);
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint32_t>(*v);
  }

  Result<std::string_view> raw(std::uint32_t n) {
    if (data_.size() - pos_ < n) return eof();
    std::string_view s(reinterpret_cast<const char*>(data_.data() + pos_), n);
    pos_ += n;
    return s;
  }

  Status enter() {
    if (--depth_ <= 0) return error("depth limit exceeded");
    return {};
  }
  void leave() { ++depth_; }

  Result<std::uint64_t> uint(std::uint8_t m) {
    ++pos_;
    if (m <= 0x7f) return m;
    switch (m) {
      case 0xcc: return be(1);
      case 0xcd: return be(2);
      case 0xce: return be(4);
      default: return be(8);
    }
  }

  // A text: a str, or a bin holding valid UTF-8.
  Result<std::string> text(std::string_view expected) {
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    Family f = family_of(*m);
    if (f != Family::Str && f != Family::Bin) return invalid_type(f, expected);
    auto n = header_len(*m);
    if (!n) return std::unexpected(n.error());
    auto bytes = raw(*n);
    if (!bytes) return std::unexpected(bytes.error());
    if (!platform::utf8::is_valid(*bytes)) return error("invalid utf-8 sequence");
    return std::string(*bytes);
  }

  Result<std::optional<std::string>> optional_text() {
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    if (*m == 0xc0) {
      ++pos_;
      return std::optional<std::string>{};
    }
    auto t = text("a string");
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
  }

  Result<std::optional<Value>> optional_value() {
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    if (*m == 0xc0) {
      ++pos_;
      return std::optional<Value>{};
    }
    std::size_t used = 0;
    auto v = msgpack::read_value(data_.subspan(pos_), &used);
    if (!v) return std::unexpected(v.error());
    pos_ += used;
    return std::optional<Value>(std::move(*v));
  }

  // Reads past one value of any kind.
  Status skip() {
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    std::uint8_t b = *m;
    switch (family_of(b)) {
      case Family::UInt: case Family::NegInt: {
        ++pos_;
        int n = 0;
        if (b == 0xcc || b == 0xd0) n = 1;
        else if (b == 0xcd || b == 0xd1) n = 2;
        else if (b == 0xce || b == 0xd2) n = 4;
        else if (b == 0xcf || b == 0xd3) n = 8;
        return take(n);
      }
      case Family::Nil: case Family::Bool: case Family::Never: ++pos_; return {};
      case Family::Float: ++pos_; return take(b == 0xca ? 4 : 8);
      case Family::Str: case Family::Bin: {
        auto n = header_len(b);
        if (!n) return std::unexpected(n.error());
        return take(*n);
      }
      case Family::Array: case Family::Map: {
        auto n = header_len(b);
        if (!n) return std::unexpected(n.error());
        if (auto e = enter(); !e) return e;
        std::uint64_t items = family_of(b) == Family::Map ? std::uint64_t{*n} * 2 : *n;
        for (std::uint64_t i = 0; i < items; ++i)
          if (auto s = skip(); !s) return s;
        leave();
        return {};
      }
      case Family::Ext: {
        ++pos_;
        std::uint64_t n = 0;
        switch (b) {
          case 0xd4: n = 1; break;
          case 0xd5: n = 2; break;
          case 0xd6: n = 4; break;
          case 0xd7: n = 8; break;
          case 0xd8: n = 16; break;
          default: {
            auto len = be(b == 0xc7 ? 1 : b == 0xc8 ? 2 : 4);
            if (!len) return std::unexpected(len.error());
            n = *len;
          }
        }
        return take(n + 1);
      }
    }
    return {};
  }

  Status take(std::uint64_t n) {
    if (data_.size() - pos_ < n) return eof();
    pos_ += n;
    return {};
  }

  // The key of a map entry naming a record field.
  Result<Key> key() {
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    Family f = family_of(*m);
    if (f == Family::Str || f == Family::Bin) {
      auto n = header_len(*m);
      if (!n) return std::unexpected(n.error());
      auto bytes = raw(*n);
      if (!bytes) return std::unexpected(bytes.error());
      return Key{std::string(*bytes), std::nullopt};
    }
    if (f == Family::UInt) {
      auto v = uint(*m);
      if (!v) return std::unexpected(v.error());
      return Key{std::nullopt, *v};
    }
    return invalid_type(f, "field identifier");
  }

  Result<FilterOperator> op() {
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    Family f = family_of(*m);
    if (f == Family::Map) {
      auto n = header_len(*m);
      if (!n) return std::unexpected(n.error());
      if (*n != 1) return error(fmt::format("invalid length {}, expected map with a single key", *n));
      auto variant = variant_identifier();
      if (!variant) return variant;
      auto unit = peek();
      if (!unit) return std::unexpected(unit.error());
      if (*unit != 0xc0) return invalid_type(family_of(*unit), "unit");
      ++pos_;
      return variant;
    }
    return variant_identifier();
  }

  Result<FilterOperator> variant_identifier() {
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    Family f = family_of(*m);
    if (f == Family::Str || f == Family::Bin) {
      auto n = header_len(*m);
      if (!n) return std::unexpected(n.error());
      auto bytes = raw(*n);
      if (!bytes) return std::unexpected(bytes.error());
      for (std::size_t i = 0; i < std::size(kOperatorNames); ++i)
        if (*bytes == kOperatorNames[i]) return static_cast<FilterOperator>(i / 2);
      return error(fmt::format("unknown variant `{}`, expected {}", platform::utf8::lossy(*bytes),
                               one_of_operators()));
    }
    if (f == Family::UInt) {
      auto v = uint(*m);
      if (!v) return std::unexpected(v.error());
      if (*v > 6)
        return error(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 7", *v));
      return static_cast<FilterOperator>(*v);
    }
    return invalid_type(f, "variant identifier");
  }

  Result<PropVal> prop_val() {
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    Family f = family_of(*m);
    PropVal out;
    if (f == Family::Array) {
      auto n = header_len(*m);
      if (!n) return std::unexpected(n.error());
      if (auto e = enter(); !e) return std::unexpected(e.error());
      if (*n < 2) return error(fmt::format("invalid length {}, expected struct PropVal with 3 elements", *n));
      auto property = optional_text();
      if (!property) return std::unexpected(property.error());
      auto value = optional_value();
      if (!value) return std::unexpected(value.error());
      out.property = std::move(*property);
      out.value = std::move(*value);
      if (*n >= 3) {
        auto o = op();
        if (!o) return std::unexpected(o.error());
        out.op = *o;
      }
      if (*n > 3) return error(fmt::format("invalid length {}, expected 3 elements in sequence", *n));
      leave();
      return out;
    }
    if (f == Family::Map) {
      auto n = header_len(*m);
      if (!n) return std::unexpected(n.error());
      if (auto e = enter(); !e) return std::unexpected(e.error());
      bool seen[3] = {false, false, false};
      static constexpr std::string_view kFields[] = {"property", "value", "operator"};
      for (std::uint32_t i = 0; i < *n; ++i) {
        auto k = key();
        if (!k) return std::unexpected(k.error());
        int field = field_index(*k, kFields);
        if (field < 0) {
          if (auto s = skip(); !s) return std::unexpected(s.error());
          continue;
        }
        if (seen[field]) return error(fmt::format("duplicate field `{}`", kFields[field]));
        seen[field] = true;
        if (field == 0) {
          auto property = optional_text();
          if (!property) return std::unexpected(property.error());
          out.property = std::move(*property);
        } else if (field == 1) {
          auto value = optional_value();
          if (!value) return std::unexpected(value.error());
          out.value = std::move(*value);
        } else {
          auto o = op();
          if (!o) return std::unexpected(o.error());
          out.op = *o;
        }
      }
      leave();
      return out;
    }
    return invalid_type(f, "struct PropVal");
  }

  Result<std::vector<PropVal>> prop_vals() {
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    Family f = family_of(*m);
    if (f != Family::Array) return invalid_type(f, "a sequence");
    auto n = header_len(*m);
    if (!n) return std::unexpected(n.error());
    if (auto e = enter(); !e) return std::unexpected(e.error());
    std::vector<PropVal> out;
    for (std::uint32_t i = 0; i < *n; ++i) {
      auto term = prop_val();
      if (!term) return std::unexpected(term.error());
      out.push_back(std::move(*term));
    }
    leave();
    return out;
  }

  // [filters, sort_by(, drive)] or the map form; `with_drive` selects the
  // three-field record.
  Result<QueryFilter> record(bool with_drive) {
    std::string_view name = with_drive ? "QueryFilter" : "QueryFilterRestOwned";
    std::uint32_t fields = with_drive ? 3 : 2;
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    Family f = family_of(*m);
    QueryFilter out;
    if (f == Family::Bin) {
      // A byte string reads as a sequence of small integers.
      auto n = header_len(*m);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return error(fmt::format("invalid length 0, expected struct {} with {} elements", name, fields));
      return error(fmt::format("invalid type: integer `{}`, expected a sequence", data_[pos_]));
    }
    if (f == Family::Array) {
      auto n = header_len(*m);
      if (!n) return std::unexpected(n.error());
      if (auto e = enter(); !e) return std::unexpected(e.error());
      for (std::uint32_t i = 0; i < std::min(*n, fields); ++i)
        if (auto s = field(i, out); !s) return std::unexpected(s.error());
      if (*n < fields)
        return error(fmt::format("invalid length {}, expected struct {} with {} elements", *n, name, fields));
      if (*n > fields) return error(fmt::format("invalid length {}, expected {} elements in sequence", *n, fields));
      leave();
      return out;
    }
    if (f == Family::Map) {
      auto n = header_len(*m);
      if (!n) return std::unexpected(n.error());
      if (auto e = enter(); !e) return std::unexpected(e.error());
      static constexpr std::string_view kFields[] = {"filters", "sort_by", "drive"};
      bool seen[3] = {false, false, false};
      for (std::uint32_t i = 0; i < *n; ++i) {
        auto k = key();
        if (!k) return std::unexpected(k.error());
        int index = field_index(*k, std::span(kFields).first(fields));
        if (index < 0) {
          if (auto s = skip(); !s) return std::unexpected(s.error());
          continue;
        }
        if (seen[index]) return error(fmt::format("duplicate field `{}`", kFields[index]));
        seen[index] = true;
        if (auto s = field(static_cast<std::uint32_t>(index), out); !s) return std::unexpected(s.error());
      }
      if (!seen[0]) return error("missing field `filters`");
      if (with_drive && !seen[2]) return error("missing field `drive`");
      leave();
      return out;
    }
    return invalid_type(f, fmt::format("struct {}", name));
  }

 private:
  static int field_index(const Key& k, std::span<const std::string_view> names) {
    if (k.index) return *k.index < names.size() ? static_cast<int>(*k.index) : -1;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (*k.name == names[i]) return static_cast<int>(i);
    return -1;
  }

  Status field(std::uint32_t index, QueryFilter& out) {
    if (index == 0) {
      auto terms = prop_vals();
      if (!terms) return std::unexpected(terms.error());
      out.filters = std::move(*terms);
    } else if (index == 1) {
      auto sort_by = optional_text();
      if (!sort_by) return std::unexpected(sort_by.error());
      out.sort_by = std::move(*sort_by);
    } else {
      auto drive = text("a string");
      if (!drive) return std::unexpected(drive.error());
      out.drive = Subject::from_raw(*drive);
    }
    return {};
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  int depth_ = kDepthLimit;
};

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<QueryFilter> QueryFilter::try_from_query(const Query& query) {
  if (!query.drive) return fail("Indexed queries require a drive scope. Set Query::drive to the drive Subject.");
  QueryFilter out;
  out.drive = *query.drive;
  if (query.property || query.value) out.filters.push_back(PropVal{query.property, query.value, FilterOperator::Equal});
  out.filters.insert(out.filters.end(), query.filters.begin(), query.filters.end());
  out.sort_by = query.sort_by;
  return out;
}

Result<std::string> QueryFilter::encode() const {
  const std::string& drive_text = drive.to_string();
  if (drive_text.size() > std::numeric_limits<std::uint32_t>::max())
    return fail("QueryFilter drive string exceeds u32::MAX");
  Bytes tail;
  msgpack::Writer(tail).array_header(2);
  query_terms::write_prop_vals(tail, filters);
  if (sort_by) msgpack::Writer(tail).str(*sort_by);
  else msgpack::Writer(tail).nil();
  std::string out;
  out.reserve(4 + drive_text.size() + tail.size());
  auto d = static_cast<std::uint32_t>(drive_text.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((d >> (8 * i)) & 0xff));
  out += drive_text;
  out.append(reinterpret_cast<const char*>(tail.data()), tail.size());
  return out;
}

Result<QueryFilter> QueryFilter::from_bytes(std::string_view bytes) { return from_bytes(as_bytes(bytes)); }

Result<QueryFilter> QueryFilter::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return fail("QueryFilter bytes too short to contain drive length");
  std::uint64_t d = std::uint64_t{bytes[0]} | std::uint64_t{bytes[1]} << 8 | std::uint64_t{bytes[2]} << 16 |
                    std::uint64_t{bytes[3]} << 24;
  if (bytes.size() < 4 + d) return fail("QueryFilter bytes truncated before drive_bytes");
  std::string_view drive_text(reinterpret_cast<const char*>(bytes.data() + 4), d);
  if (auto fault = utils::utf8_fault(drive_text)) return fail("QueryFilter drive is not valid UTF-8: " + *fault);
  Reader reader(bytes.subspan(4 + d));
  auto rest = reader.record(false);
  if (!rest) return fail("Error decoding QueryFilter rest: " + rest.error().message);
  rest->drive = Subject::from_raw(drive_text);
  return rest;
}

Result<QueryId> QueryFilter::id() const {
  auto encoded = encode();
  if (!encoded) return std::unexpected(encoded.error());
  auto digest = crypto::blake3(*encoded);
  QueryId id;
  std::memcpy(id.data(), digest.data(), id.size());
  return id;
}

bool QueryFilter::watchable() const {
  for (const auto& term : filters)
    if (term.property || term.value) return true;
  return false;
}

std::string QueryFilter::debug_string() const {
  std::string terms;
  for (const auto& term : filters) {
    if (!terms.empty()) terms += ", ";
    terms += term.debug_string();
  }
  std::string sort = sort_by ? fmt::format("Some({})", utils::debug_quoted(*sort_by)) : "None";
  return fmt::format("QueryFilter {{ filters: [{}], sort_by: {}, drive: {} }}", terms, sort, drive.debug_string());
}

namespace query_filter {

Result<PropVal> read_prop_val(std::span<const std::uint8_t> bytes, std::size_t* consumed) {
  Reader reader(bytes);
  auto out = reader.prop_val();
  if (out && consumed) *consumed = reader.position();
  return out;
}

Result<QueryFilter> read_record(std::span<const std::uint8_t> bytes, std::size_t* consumed) {
  Reader reader(bytes);
  auto out = reader.record(true);
  if (out && consumed) *consumed = reader.position();
  return out;
}

}  // namespace query_filter

}  // namespace quillet
