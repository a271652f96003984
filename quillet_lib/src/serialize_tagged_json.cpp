// Reader of the tagged JSON form of property maps: the same variant scheme as
// the MessagePack records ({"Integer": 5}), by name only.
#include <fmt/format.h>

#include "quillet/msgpack.hpp"

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // GCC 12 false positive on the recursive Json variant

namespace quillet::msgpack {
namespace {

using Err = std::unexpected<QuilletError>;
Err error(std::string text) { return std::unexpected(QuilletError(std::move(text))); }

// Declared ahead of its definition because tagged_sub_resource calls it for nested resources,
// while it reaches that function through tagged_value.
Result<PropVals> tagged_map(const Json& json);

// The one member of a variant object, checked against the allowed names.
Result<std::pair<std::string, const Json*>> variant_member(const Json& json, std::span<const std::string_view> names,
                                                           std::string_view what) {
  // A string can only name a variant without its payload, so this branch ends in an error either
  // way; the loop merely picks the message.
  if (json.is_string()) {
    for (auto n : names)
      if (n == json.as_string()) return error("invalid type: unit variant, expected newtype variant");
    return error(fmt::format("unknown variant `{}`", json.as_string()));
  }
  if (!json.is_object()) return error(fmt::format("invalid type: {}, expected enum {}", json.dump(), what));
  // Exactly one member is required, so {} and {"Integer": 1, "Float": 2} both fail. It also makes
  // sure that begin() below points at a real member.
  if (json.as_object().size() != 1) return error(fmt::format("expected one member in enum {}", what));
  // These names refer to the member inside json. The result copies the name but keeps only the
  // payload's address, so json must outlive it.
  const auto& [name, payload] = *json.as_object().begin();
  for (auto n : names)
    if (n == name) return std::pair<std::string, const Json*>{name, &payload};
  return error(fmt::format("unknown variant `{}`", name));
}

Result<std::string> string_payload(const Json& json) {
  // No conversion is tried: 5 isn't turned into "5" but reported with its JSON text.
  if (!json.is_string()) return error(fmt::format("invalid type: {}, expected a string", json.dump()));
  return json.as_string();
}

Result<SubResource> tagged_sub_resource(const Json& json) {
  static constexpr std::string_view kNames[] = {"Nested", "Subject"};
  auto member = variant_member(json, kNames, "SubResource");
  if (!member) return std::unexpected(member.error());
  // Goes back into tagged_map for the inner properties. An error from any depth is passed up
  // unchanged.
  if (member->first == "Nested") {
    auto map = tagged_map(*member->second);
    if (!map) return std::unexpected(map.error());
    return SubResource(std::move(*map));
  }
  auto text = string_payload(*member->second);
  if (!text) return std::unexpected(text.error());
  return SubResource(Subject::from_raw(*text));
}

Result<Value> tagged_value(const Json& json) {
  // Has to agree with the branches below. All names but "Unsupported" return from a branch of
  // their own; whatever is left falls through to the code at the end.
  static constexpr std::string_view kNames[] = {
      "QuilletUrl", "Date", "Integer", "Float", "Markdown", "ResourceArray", "Slug", "String", "Timestamp",
      "NestedResource", "Boolean", "Uri", "Json", "CrdtDoc", "LocalizedText", "Unsupported"};
  auto member = variant_member(json, kNames, "Value");
  if (!member) return std::unexpected(member.error());
  const std::string& name = member->first;
  const Json& p = *member->second;
  // Takes the factory as a function pointer, so five text kinds share one type check and one error
  // path.
  auto text_value = [&](Value (*make)(std::string)) -> Result<Value> {
    auto t = string_payload(p);
    if (!t) return std::unexpected(t.error());
    return make(std::move(*t));
  };
  if (name == "QuilletUrl") {
    auto t = string_payload(p);
    if (!t) return std::unexpected(t.error());
    return Value::quillet_url(Subject::from_raw(*t));
  }
  if (name == "Date") return text_value(&Value::date);
  if (name == "Markdown") return text_value(&Value::markdown);
  if (name == "Slug") return text_value(&Value::slug);
  if (name == "String") return text_value(&Value::string);
  if (name == "Uri") return text_value(&Value::uri);
  if (name == "Integer" || name == "Timestamp") {
    std::int64_t i;
    // Integers may be held as Int or UInt, and both are accepted as long as the value fits a
    // signed 64-bit number. 9223372036854775807 passes, and one more is refused instead of
    // wrapping to a negative number. Other kinds, floating numbers among them, end in the error.
    if (p.kind() == Json::Kind::Int) {
      i = p.as_int();
    } else if (p.kind() == Json::Kind::UInt && p.as_uint() <= static_cast<std::uint64_t>(INT64_MAX)) {
      i = static_cast<std::int64_t>(p.as_uint());
    } else {
      return error(fmt::format("invalid type: {}, expected i64", p.dump()));
    }
    return name == "Integer" ? Value::integer(i) : Value::timestamp(i);
  }
  if (name == "Float") {
    // Integers are welcome here, so {"Float": 5} gives 5.0.
    if (!p.is_number()) return error(fmt::format("invalid type: {}, expected f64", p.dump()));
    return Value::float_value(p.to_double());
  }
  if (name == "Boolean") {
    if (!p.is_bool()) return error(fmt::format("invalid type: {}, expected a boolean", p.dump()));
    return Value::boolean(p.as_bool());
  }
  if (name == "ResourceArray") {
    if (!p.is_array()) return error(fmt::format("invalid type: {}, expected a sequence", p.dump()));
    std::vector<SubResource> items;
    // Stops at the first item that can't be read; the items gathered so far are discarded.
    for (const auto& item : p.as_array()) {
      auto s = tagged_sub_resource(item);
      if (!s) return std::unexpected(s.error());
      items.push_back(std::move(*s));
    }
    return Value::resource_array(std::move(items));
  }
  if (name == "NestedResource") {
    auto s = tagged_sub_resource(p);
    if (!s) return std::unexpected(s.error());
    return Value::nested_resource(std::move(*s));
  }
  // Taken over without looking for tags inside, so an inner {"Integer": 5} stays an ordinary
  // object.
  if (name == "Json") return Value::json(p);
  if (name == "CrdtDoc") {
    if (!p.is_array()) return error(fmt::format("invalid type: {}, expected a sequence", p.dump()));
    Bytes bytes;
    for (const auto& b : p.as_array()) {
      // Requires the unsigned kind before as_uint is called. A number held as Int is refused
      // whatever its size, and 256 is refused as too large for a byte.
      if (b.kind() != Json::Kind::UInt || b.as_uint() > 255)
        return error(fmt::format("invalid value: {}, expected u8", b.dump()));
      bytes.push_back(static_cast<std::uint8_t>(b.as_uint()));
    }
    return Value::crdt_doc(std::move(bytes));
  }
  if (name == "LocalizedText") {
    if (!p.is_object()) return error(fmt::format("invalid type: {}, expected a map", p.dump()));
    LocalizedText texts;
    for (const auto& [tag, t] : p.as_object()) {
      auto s = string_payload(t);
      if (!s) return std::unexpected(s.error());
      // emplace doesn't overwrite, so a tag already present would keep its first text.
      texts.emplace(tag, std::move(*s));
    }
    return Value::localized_text(std::move(texts));
  }
  // Unsupported: {"value": ..., "datatype": ...} or ["value", "datatype"].
  if (p.is_array()) {
    // The length must be checked before elements 0 and 1 are read. Position decides the meaning:
    // value first, then datatype.
    if (p.as_array().size() != 2)
      return error(fmt::format("invalid length {}, expected struct UnsupportedValue with 2 elements",
                               p.as_array().size()));
    auto v = string_payload(p.as_array()[0]);
    if (!v) return std::unexpected(v.error());
    auto d = string_payload(p.as_array()[1]);
    if (!d) return std::unexpected(d.error());
    return Value::unsupported({std::move(*v), std::move(*d)});
  }
  if (!p.is_object()) return error(fmt::format("invalid type: {}, expected struct UnsupportedValue", p.dump()));
  const auto& members = p.as_object();
  // Both fields are looked up before either is read, so {"value": 5} reports the missing datatype,
  // not the wrong type of value. Other members are ignored.
  auto v = members.find("value");
  if (v == members.end()) return error("missing field `value`");
  auto d = members.find("datatype");
  if (d == members.end()) return error("missing field `datatype`");
  auto vs = string_payload(v->second);
  if (!vs) return std::unexpected(vs.error());
  auto ds = string_payload(d->second);
  if (!ds) return std::unexpected(ds.error());
  return Value::unsupported({std::move(*vs), std::move(*ds)});
}

Result<PropVals> tagged_map(const Json& json) {
  if (!json.is_object()) return error(fmt::format("invalid type: {}, expected a map", json.dump()));
  PropVals map;
  // The first value that fails ends the loop, and the map built so far isn't returned.
  for (const auto& [property, tagged] : json.as_object()) {
    auto value = tagged_value(tagged);
    if (!value) return std::unexpected(value.error());
    map.insert_or_assign(property, std::move(*value));
  }
  return map;
}

}  // namespace

Result<PropVals> propvals_from_tagged_json(std::string_view text) {
  auto json = Json::parse(text, 128);
  if (!json) return std::unexpected(json.error());
  // The payload pointers used on the way aim into this local document, which lives until
  // tagged_map has returned.
  return tagged_map(*json);
}

}  // namespace quillet::msgpack
