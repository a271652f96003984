/*
 * Parses, writes and runs the lens operations on JSON values, and moves values between JSON and
 * the typed model. Transform::parse checks its input against the op table, and to_json writes the
 * result back in a fixed form that lens IDs are hashed from. forward and backward pick the helper
 * for the op: wrap, map_value or convert, which uses the text parsers. value_to_json prepares
 * stored values for a transform and json_to_value types its result. In these value steps an empty
 * optional means the value does not fit.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "json/write.hpp"
#include "platform/utf8.hpp"
#include "quillet/model/json_text.hpp"
#include "quillet/lens/lens.hpp"
#include "quillet/store/class_constraints.hpp"

namespace quillet::lens {
namespace {

using Kind = DataType::Kind;

constexpr double kMaxSafeInteger = 9007199254740991.0;  // 2^53 - 1

// One row per op, read by parse for the name and the allowed fields and by to_json for the name. A
// new Op needs a row, because to_json dereferences its lookup without a check.
struct OpName {
  std::string_view name;
  Transform::Op op;
  std::vector<std::string_view> fields;
};

const std::vector<OpName>& op_names() {
  static const std::vector<OpName> names{
      {"rename", Transform::Op::Rename, {"op"}},
      {"convert", Transform::Op::Convert, {"from", "op", "to"}},
      {"map", Transform::Op::Map, {"op", "values"}},
      {"wrap", Transform::Op::Wrap, {"op"}},
      {"head", Transform::Op::Head, {"op"}},
  };
  return names;
}

// Members by key in byte order; a repeated key keeps its last value.
std::map<std::string, const json::Value*> members_by_key(const json::Object& object) {
  // The pointers refer into the given object, which must outlive the map.
  std::map<std::string, const json::Value*> members;
  for (const auto& m : object) members.insert_or_assign(m.key, &m.value);
  return members;
}

bool is_text_like(Kind kind) {
  return kind == Kind::QuilletUrl || kind == Kind::Date || kind == Kind::Markdown || kind == Kind::Slug ||
         kind == Kind::String || kind == Kind::Uri;
}

// A datatype URL of convert: read as a string naming a known datatype.
Result<std::optional<std::string>> datatype_field(const std::map<std::string, const json::Value*>& members,
                                                  std::string_view key) {
  auto it = members.find(std::string(key));
  if (it == members.end()) return std::optional<std::string>{};
  if (!it->second->is_string()) return fail(fmt::format("Lens op 'convert' `{}` must be a string", key));
  const std::string& url = it->second->as_string();
  if (datatype::match_datatype(url).kind() == Kind::Unsupported)
    return fail(fmt::format("Unknown datatype: '{}'", url));
  return std::optional<std::string>(url);
}

// The number as text for a text-like target: whole numbers below 10^21 as
// integers, others in their shortest plain decimal form.
std::optional<std::string> number_text(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  // Catches negative zero too, which would otherwise print as "-0".
  if (d == 0) return std::string("0");
  if (std::trunc(d) == d && std::fabs(d) < 1e21) return fmt::format("{:.0f}", d);
  std::string out;
  json::append_plain(out, d);
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts digits with an optional minus sign after trimming: " -007 " gives -7, while "+7", "7.0"
// and "-" give none. The limit is 2^53 - 1 in either direction, so "9007199254740992" gives none.
std::optional<json::Value> string_to_integer(std::string_view text) {
  std::string_view s = platform::utf8::trim(text);
  bool negative = !s.empty() && s.front() == '-';
  std::string_view digits = negative ? s.substr(1) : s;
  if (!all_digits(digits)) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    int d = c - '0';
    // Tests value * 10 + d for overflow before computing it. With 922337203685477580 read so far,
    // a 7 gives exactly the int64 maximum and passes, while an 8 is refused.
    if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;  // past 2^63 anyway
    value = value * 10 + d;
  }
  if (static_cast<double>(value) > kMaxSafeInteger) return std::nullopt;
  return negative ? json::Value(-value) : json::Value(static_cast<std::uint64_t>(value));
}

// Checks the spelling by hand because strtod takes more than is accepted here, such as "inf",
// "0x10" and ".5". A dot or an exponent must be followed by digits, so "5." and "1e" fail. "2.50"
// gives 2.5, "1e3" gives the integer 1000, and "1e999" overflows to infinity, which number turns
// into none.
std::optional<json::Value> string_to_float(std::string_view text) {
  std::string_view s = platform::utf8::trim(text);
  std::string_view rest = s;
  if (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
  auto digits = [&rest]() {
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    rest.remove_prefix(n);
    return n;
  };
  if (digits() == 0) return std::nullopt;
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    if (digits() == 0) return std::nullopt;
  }
  if (!rest.empty() && (rest.front() == 'e' || rest.front() == 'E')) {
    rest.remove_prefix(1);
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
    if (digits() == 0) return std::nullopt;
  }
  if (!rest.empty()) return std::nullopt;
  std::string copy(s);
  char* end = nullptr;
  double d = std::strtod(copy.c_str(), &end);
  // strtod follows the locale's decimal mark; where that is not a dot it stops early, and the
  // value is dropped instead of cut short.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return number(d);
}

// Only ASCII letters lower-case to the ASCII letters of "true" and "false",
// so an ASCII mapping decides these two words as a full Unicode one would.
std::optional<json::Value> string_to_boolean(std::string_view text) {
  std::string s(platform::utf8::trim(text));
  // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
  // which it does not accept.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (s == "true") return json::Value(true);
  if (s == "false") return json::Value(false);
  return std::nullopt;
}

std::map<std::string, std::string> inverted(const std::map<std::string, std::string>& map) {
  std::map<std::string, std::string> out;
  // emplace keeps the first key when two share a value; backward gets here only after has_backward
  // has ruled that out.
  for (const auto& [key, value] : map) out.emplace(value, key);
  return out;
}

// Goes by how the number is stored, so a double such as 3.0 gives none, as does an unsigned value
// above the int64 maximum.
std::optional<std::int64_t> integer_of(const json::Number& n) {
  if (n.kind() == json::Number::Kind::signed_integer) return n.as_i64();
  if (n.kind() == json::Number::Kind::unsigned_integer &&
      n.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(n.as_u64());
  return std::nullopt;
}

std::optional<Value> references(const json::Array& items) {
  std::vector<std::string> texts;
  for (const auto& item : items) {
    if (!item.is_string()) return std::nullopt;
    texts.push_back(item.as_string());
  }
  return Value::from_texts(texts);
}

// Picks a type from the JSON alone: 3 becomes an integer, 2.5 a float, and an unsigned number past
// the int64 maximum also a float. Null and objects give none.
std::optional<Value> inferred_value(const json::Value& json) {
  if (json.is_bool()) return Value::boolean(json.as_bool());
  if (json.is_number()) {
    if (auto i = integer_of(json.as_number())) return Value::integer(*i);
    return Value::float_value(json.as_number().as_double());
  }
  if (json.is_string()) return Value::string(json.as_string());
  if (json.is_array()) return references(json.as_array());
  return std::nullopt;
}

// A whole number cast to 64 bits, saturating; none for a fraction.
std::optional<std::int64_t> saturated_integer(const json::Number& n) {
  if (auto i = integer_of(n)) return i;
  double d = n.as_double();
  if (std::trunc(d) != d) return std::nullopt;
  // As a double this literal is exactly 2^63, the first value the final cast cannot hold, so 1e30
  // and an unsigned 2^64 - 1 both become the maximum.
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

}  // namespace

Result<Transform> Transform::parse(const json::Value& json) {
  if (!json.is_object()) return fail("A lens transform must be a JSON object");
  auto members = members_by_key(json.as_object());
  auto op_member = members.find("op");
  if (op_member == members.end() || !op_member->second->is_string())
    return fail("A lens transform needs a string `op`");
  const std::string& op_text = op_member->second->as_string();
  const auto& names = op_names();
  auto named = std::find_if(names.begin(), names.end(), [&](const OpName& n) { return n.name == op_text; });
  if (named == names.end()) return fail(fmt::format("Unknown lens op: '{}'", op_text));
  // Extra fields are refused, not ignored: a rename that carries `values` is an error.
  for (const auto& [key, value] : members)
    if (std::find(named->fields.begin(), named->fields.end(), key) == named->fields.end())
      return fail(fmt::format("Unknown field '{}' in lens op '{}'", key, op_text));

  Transform t;
  t.op_ = named->op;
  if (t.op_ == Op::Map) {
    auto values = members.find("values");
    if (values == members.end() || !values->second->is_object())
      return fail("Lens op 'map' needs an object `values`");
    for (const auto& [key, value] : members_by_key(values->second->as_object())) {
      if (!value->is_string()) return fail("Lens op 'map' values must map strings to strings");
      t.values_.emplace(key, value->as_string());
    }
  } else if (t.op_ == Op::Convert) {
    auto to = datatype_field(members, "to");
    if (!to) return std::unexpected(to.error());
    if (!*to) return fail("Lens op 'convert' needs a `to` datatype");
    t.to_ = std::move(**to);
    auto from = datatype_field(members, "from");
    if (!from) return std::unexpected(from.error());
    t.from_ = std::move(*from);
  }
  return t;
}

// Writes members in byte order of their keys and leaves out an absent `from`. A convert without
// `from` and one that names the string datatype run backward alike but are written differently,
// and so get different lens IDs.
json::Value Transform::to_json() const {
  const auto& names = op_names();
  auto named = std::find_if(names.begin(), names.end(), [&](const OpName& n) { return n.op == op_; });
  json::Object out;
  if (op_ == Op::Convert && from_) out.push_back({"from", json::Value(*from_)});
  out.push_back({"op", json::Value(named->name)});
  if (op_ == Op::Convert) out.push_back({"to", json::Value(to_)});
  if (op_ == Op::Map) {
    json::Object values;
    for (const auto& [key, value] : values_) values.push_back({key, json::Value(value)});
    out.push_back({"values", json::Value(std::move(values))});
  }
  return json::Value(std::move(out));
}

std::optional<json::Value> Transform::forward(const json::Value& input) const {
  switch (op_) {
    case Op::Rename: return input;
    case Op::Wrap: return wrap(input);
    case Op::Head:
      if (input.is_array() && !input.as_array().empty()) return input.as_array().front();
      return std::nullopt;
    case Op::Map: return map_value(input, values_);
    case Op::Convert: return convert(input, to_);
  }
  return std::nullopt;
}

std::optional<json::Value> Transform::backward(const json::Value& input) const {
  if (!has_backward()) return std::nullopt;
  switch (op_) {
    case Op::Rename: return input;
    case Op::Wrap:
      if (input.is_array() && input.as_array().size() == 1) return input.as_array().front();
      return std::nullopt;
    // Undoes head with a one-item list, so later items are lost: ["a","b"] goes forward to "a" and
    // back to ["a"].
    case Op::Head: return wrap(input);
    case Op::Map: return map_value(input, inverted(values_));
    case Op::Convert:
      return convert(input, from_ ? std::string_view(*from_) : DataType(Kind::String).to_string());
  }
  return std::nullopt;
}

// Only map can lack a way back: when both "a" and "b" map to "x", an "x" has two possible sources.
bool Transform::has_backward() const {
  if (op_ != Op::Map) return true;
  std::set<std::string_view> seen;
  for (const auto& [key, value] : values_)
    if (!seen.insert(value).second) return false;
  return true;
}

Result<json::Value> transform_json(const Value& value) {
  if (value.kind() == Value::Kind::Json) return value.as_json();
  return parse_json(value.to_string());
}

// Whole numbers up to 2^53 - 1 in size become JSON integers, so 3.0 gives 3, -2.0 gives -2 and
// -0.0 gives 0. 2.5 and 1e16 stay doubles; NaN and infinity give none.
std::optional<json::Value> number(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  if (std::trunc(x) == x && std::fabs(x) <= kMaxSafeInteger) {
    if (x >= 0) return json::Value(static_cast<std::uint64_t>(x));
    return json::Value(static_cast<std::int64_t>(x));
  }
  return json::Value(x);
}

std::optional<json::Value> wrap(const json::Value& json) {
  if (json.is_bool() || json.is_number() || json.is_string()) return json::Value(json::Array{json});
  return std::nullopt;
}

// Strings missing from the map pass through unchanged, and in an array so do items that are not
// strings. With "a" mapped to "x", ["a","b",1] gives ["x","b",1], but a bare 1 gives none.
std::optional<json::Value> map_value(const json::Value& json, const std::map<std::string, std::string>& map) {
  auto mapped = [&map](const json::Value& item) {
    if (!item.is_string()) return item;
    auto it = map.find(item.as_string());
    return it == map.end() ? item : json::Value(it->second);
  };
  if (json.is_string()) return mapped(json);
  if (json.is_array()) {
    json::Array out;
    out.reserve(json.as_array().size());
    for (const auto& item : json.as_array()) out.push_back(mapped(item));
    return json::Value(std::move(out));
  }
  return std::nullopt;
}

// Booleans and numbers convert to text-like kinds only; strings go to those unchanged or are
// parsed as boolean, integer or float. So 5 to a string gives "5" and "5" to an integer gives 5,
// but 5 to a float gives none.
std::optional<json::Value> convert(const json::Value& json, std::string_view datatype_url) {
  Kind target = datatype::match_datatype(datatype_url).kind();
  if (json.is_bool()) return is_text_like(target) ? std::optional(json::Value(json.as_bool() ? "true" : "false"))
                                                  : std::nullopt;
  if (json.is_number()) {
    if (!is_text_like(target)) return std::nullopt;
    auto text = number_text(json.as_number().as_double());
    if (!text) return std::nullopt;
    return json::Value(std::move(*text));
  }
  if (!json.is_string()) return std::nullopt;
  const std::string& s = json.as_string();
  if (is_text_like(target)) return json;
  switch (target) {
    case Kind::Boolean: return string_to_boolean(s);
    case Kind::Integer: return string_to_integer(s);
    case Kind::Float: return string_to_float(s);
    default: return std::nullopt;
  }
}

std::optional<Value> json_to_value(const json::Value& json, const std::optional<DataType>& datatype) {
  // A missing or unsupported datatype falls back to the type the JSON suggests; a known one is
  // strict, and a mismatch gives none.
  if (!datatype || datatype->kind() == Kind::Unsupported) return inferred_value(json);
  Kind kind = datatype->kind();
  if (json.is_bool()) return kind == Kind::Boolean ? std::optional(Value::boolean(json.as_bool())) : std::nullopt;
  if (json.is_number()) {
    const json::Number& n = json.as_number();
    switch (kind) {
      case Kind::Integer:
        if (auto i = saturated_integer(n)) return Value::integer(*i);
        return std::nullopt;
      case Kind::Float: return Value::float_value(n.as_double());
      // Timestamps take stored integers only: a double 3.0 becomes 3 for Integer but gives none
      // here, and nothing saturates.
      case Kind::Timestamp:
        if (auto i = integer_of(n)) return Value::timestamp(*i);
        return std::nullopt;
      default: return std::nullopt;
    }
  }
  if (json.is_string()) {
    const std::string& s = json.as_string();
    switch (kind) {
      case Kind::QuilletUrl: return Value::quillet_url(Subject::from_raw(s));
      case Kind::Date: return Value::date(s);
      case Kind::Markdown: return Value::markdown(s);
      case Kind::Slug: return Value::slug(s);
      case Kind::String: return Value::string(s);
      case Kind::Uri: return Value::uri(s);
      default: return std::nullopt;
    }
  }
  if (json.is_array() && kind == Kind::ResourceArray) return references(json.as_array());
  return std::nullopt;
}

std::optional<json::Value> value_to_json(const Value& value) {
  switch (value.kind()) {
    // Going through number turns a float 2.0 into the JSON integer 2 and drops NaN and infinity.
    case Value::Kind::Float: return number(value.as_float());
    case Value::Kind::Json: return std::nullopt;
    // One nested item makes the whole array unavailable to lenses.
    case Value::Kind::ResourceArray:
      for (const auto& item : value.as_array())
        if (item.is_nested()) return std::nullopt;
      break;
    default: break;
  }
  return class_constraints::value_to_json(value);
}

}  // namespace quillet::lens
