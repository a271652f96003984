/*
 * Converts query filters to and from bytes and derives a query's id from them. A filter is stored
 * as a four-byte little-endian drive length, the drive text, and a MessagePack array of the terms
 * and the sort property. Reader decodes that array, and also accepts maps keyed by field name or
 * position and a three-field record that includes the drive. It moves a single cursor forward and
 * does not rewind on failure, so after an error the Reader should be dropped. The id is a hash of
 * the encoded bytes, which makes the encoding part of a query's identity.
 */
#include "quillet/query/query_filter.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "crypto/blake3.hpp"
#include "platform/utf8.hpp"
#include "quillet/serialize/msgpack.hpp"
#include "quillet/base/utils.hpp"
#include "serialize/serialize_msgpack_cursor.hpp"

namespace quillet {

namespace {

using msgpack::Family;
using msgpack::family_of;
using msgpack::is_text;
using msgpack::is_unsigned;

// Each operator has two adjacent spellings, and the pairs follow the numbering of FilterOperator,
// because variant_identifier divides the index by two. For example `gte` is at index 5 and gives
// operator 2. Insert or reorder names only in pairs and in step with the enum.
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

// A field name of a record's map form: a text or a position.
struct Key {
  std::optional<std::string> name;
  std::optional<std::uint64_t> index;
};

// Each read method peeks at the marker byte, picks a branch by its family, and leaves the cursor
// just after the value on success. Methods that open an array or map call enter() and, on success
// alone, leave(); an early error return leaves the depth raised.
class Reader : public msgpack::Cursor {
 public:
  using Cursor::Cursor;

  // A text: a str, or a bin holding valid UTF-8.
  Result<std::string> text(std::string_view expected) {
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    Family f = family_of(*m);
    if (!is_text(f)) return invalid_type(f, expected);
    return utf8_text(*m);
  }

  Result<std::optional<std::string>> optional_text() {
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    // 0xc0 is MessagePack's nil, a single byte, so stepping over it consumes the whole value.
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
    // The value is decoded from the remaining bytes by a separate reader, so the cursor has to be
    // moved on by the count it reports.
    auto v = msgpack::read_value(data_.subspan(pos_), &used);
    if (!v) return std::unexpected(v.error());
    pos_ += used;
    return std::optional<Value>(std::move(*v));
  }

  // Reads past one value of any kind, extensions included.
  Status skip() { return Cursor::skip(true); }

  // The key of a map entry naming a record field.
  Result<Key> key() {
    auto m = peek();
    if (!m) return std::unexpected(m.error());
    Family f = family_of(*m);
    if (is_text(f)) {
      auto bytes = str_bytes(*m);
      if (!bytes) return std::unexpected(bytes.error());
      return Key{std::string(*bytes), std::nullopt};
    }
    if (is_unsigned(f)) {
      auto v = unsigned_int(*m);
      if (!v) return std::unexpected(v.error());
      return Key{std::nullopt, *v};
    }
    return invalid_type(f, "field identifier");
  }

  // An operator may be a bare name or number, or a map with that as its one key and nil as its
  // value, so `gt` and {`gt`: nil} read the same.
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
    if (is_text(f)) {
      auto bytes = str_bytes(*m);
      if (!bytes) return std::unexpected(bytes.error());
      for (std::size_t i = 0; i < std::size(kOperatorNames); ++i)
        if (*bytes == kOperatorNames[i]) return static_cast<FilterOperator>(i / 2);
      return error(fmt::format("unknown variant `{}`, expected {}", platform::utf8::lossy(*bytes),
                               one_of_operators()));
    }
    if (is_unsigned(f)) {
      auto v = unsigned_int(*m);
      if (!v) return std::unexpected(v.error());
      // This bound protects the cast below and, like the table of names, must grow with the enum.
      if (*v > 6)
        return error(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 7", *v));
      return static_cast<FilterOperator>(*v);
    }
    return invalid_type(f, "variant identifier");
  }

  // Accepts a term as an array or as a map. In an array the operator may be left out, but property
  // and value need a place, with nil for none. In a map any field may be missing. Whatever is not
  // given keeps the default of PropVal.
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
      // Tested after the three known elements are read, so a fault inside one of them is reported
      // ahead of the wrong length.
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
          // The value of an unknown key must still be read past, or it would be taken for the next
          // key.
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
    // The vector grows as terms arrive instead of reserving `*n`, which is just a number from the
    // input. A count larger than the data ends in a read error at the first missing term.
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
      auto bytes = str_bytes(*m);
      if (!bytes) return std::unexpected(bytes.error());
      if (bytes->empty())
        return error(fmt::format("invalid length 0, expected struct {} with {} elements", name, fields));
      return error(fmt::format("invalid type: integer `{}`, expected a sequence", std::uint8_t(bytes->front())));
    }
    if (f == Family::Array) {
      auto n = header_len(*m);
      if (!n) return std::unexpected(n.error());
      if (auto e = enter(); !e) return std::unexpected(e.error());
      // Stopping at the smaller count keeps a short array from reading bytes that belong to
      // whatever follows it. The length errors come after the elements have been read.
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
        // In the two-field form `drive` is not among the names offered, so such an entry is
        // skipped like any unknown key.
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
  // Gives -1 for an unknown name or a position past the end, which callers treat as "skip this
  // entry" and not as an error.
  static int field_index(const Key& k, std::span<const std::string_view> names) {
    if (k.index) return *k.index < names.size() ? static_cast<int>(*k.index) : -1;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (*k.name == names[i]) return static_cast<int>(i);
    return -1;
  }

  // Shared by the array and map forms, so positions and names lead to the same fields. Unlike the
  // sort property, the drive must be a text; nil is refused.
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
};

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Folds the query's single property and value into an ordinary Equal term placed ahead of the
// listed ones. That position counts twice: without an explicit sort the first named property
// becomes the sort property, and the order of terms enters the encoding and so the id.
Result<QueryFilter> QueryFilter::try_from_query(const Query& query) {
  if (!query.drive) return fail("Indexed queries require a drive scope. Set Query::drive to the drive Subject.");
  QueryFilter out;
  out.drive = *query.drive;
  if (query.property || query.value) out.filters.push_back(PropVal{query.property, query.value, FilterOperator::Equal});
  out.filters.insert(out.filters.end(), query.filters.begin(), query.filters.end());
  out.sort_by = query.sort_by;
  return out;
}

// Keeps the drive outside the MessagePack part, so encoded filters of one drive begin with the
// same bytes. A ten-byte drive starts with 0A 00 00 00, then its text, then the array of terms and
// sort property. Stored filters and ids depend on this layout.
Result<std::string> QueryFilter::encode() const {
  const std::string& drive_text = drive.to_string();
  // The length has to fit the four bytes written below; a longer drive would have its length cut
  // and be split in the wrong place when read.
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
  // Assembled in 64 bits, so that adding 4 to the largest possible length does not wrap round and
  // slip past the size test below.
  std::uint64_t d = std::uint64_t{bytes[0]} | std::uint64_t{bytes[1]} << 8 | std::uint64_t{bytes[2]} << 16 |
                    std::uint64_t{bytes[3]} << 24;
  if (bytes.size() < 4 + d) return fail("QueryFilter bytes truncated before drive_bytes");
  std::string_view drive_text(reinterpret_cast<const char*>(bytes.data() + 4), d);
  if (auto fault = utils::utf8_fault(drive_text)) return fail("QueryFilter drive is not valid UTF-8: " + *fault);
  Reader reader(bytes.subspan(4 + d));
  auto rest = reader.record(false);
  if (!rest) return fail("Error decoding QueryFilter rest: " + rest.error().message);
  // The record was read without a drive, so it is filled in here from the text in front.
  rest->drive = Subject::from_raw(drive_text);
  return rest;
}

// The first id.size() bytes of the BLAKE3 digest of encode(). Two filters with the same terms in a
// different order get different ids, and any change to the encoding gives existing filters new
// ids, cutting them off from member rows keyed by the old ones.
Result<QueryId> QueryFilter::id() const {
  auto encoded = encode();
  if (!encoded) return std::unexpected(encoded.error());
  auto digest = crypto::blake3(*encoded);
  QueryId id;
  std::memcpy(id.data(), digest.data(), id.size());
  return id;
}

// True once some term names a property or a value. Without one, resource_matches_filter would
// accept every resource.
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

// Decodes one term from the front of `bytes`. `consumed` may be null and is written on success
// alone, so a caller can step to what follows the term but must not read it after an error.
Result<PropVal> read_prop_val(std::span<const std::uint8_t> bytes, std::size_t* consumed) {
  Reader reader(bytes);
  auto out = reader.prop_val();
  if (out && consumed) *consumed = reader.position();
  return out;
}

// Reads the three-field form, with the drive inside the record; the bytes made by encode() have it
// in front and need from_bytes instead.
Result<QueryFilter> read_record(std::span<const std::uint8_t> bytes, std::size_t* consumed) {
  Reader reader(bytes);
  auto out = reader.record(true);
  if (out && consumed) *consumed = reader.position();
  return out;
}

}  // namespace query_filter

}  // namespace quillet
