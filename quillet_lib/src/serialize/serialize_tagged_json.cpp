// Reader and writer of the tagged JSON form of property maps: the same
// variant scheme as the MessagePack records ({"Integer": 5}), by name only.
#include <fmt/format.h>

#include <cmath>

#include "json/read.hpp"
#include "json/write.hpp"
#include "platform/utf8.hpp"
#include "quillet/serialize/msgpack.hpp"

namespace quillet::msgpack {
namespace {

using Err = std::unexpected<QuilletError>;
// Returns the bare error wrapper instead of a Result, so the same helper can be returned from
// functions with different Result types and from those returning Status.
Err error(std::string text) { return std::unexpected(QuilletError(std::move(text))); }

// The text is read keeping repeated member names, so that a variant object
// with its name twice is refused like one with two names; maps keep the later
// value of a repeated name.
Result<PropVals> tagged_map(const json::Value& json);

// A "Json" payload as the data model holds documents: members sorted by name,
// a repeated name keeping its later value.
json::Value held_form(json::Value value) {
  // Works from the inside out: arrays are updated in place, objects are rebuilt through
  // put_sorted, and scalars pass through unchanged. For example {"b": 1, "a": 2, "b": 3} becomes
  // {"a": 2, "b": 3}.
  if (value.is_array()) {
    for (json::Value& item : value.as_array()) item = held_form(std::move(item));
  } else if (value.is_object()) {
    json::Object members;
    for (json::Member& m : value.as_object()) json::put_sorted(members, std::move(m.key), held_form(std::move(m.value)));
    return json::Value(std::move(members));
  }
  return value;
}

// The one member of a variant object, checked against the allowed names.
Result<std::pair<std::string, const json::Value*>> variant_member(const json::Value& json,
                                                                  std::span<const std::string_view> names,
                                                                  std::string_view what) {
  // A bare string names a variant without a payload, and no variant here may lack one. Both
  // outcomes are errors; a known name only gets a different message from an unknown one.
  if (json.is_string()) {
    for (auto n : names)
      if (n == json.as_string()) return error("invalid type: unit variant, expected newtype variant");
    return error(fmt::format("unknown variant `{}`", json.as_string()));
  }
  if (!json.is_object()) return error(fmt::format("invalid type: {}, expected enum {}", json_text(json), what));
  // Refuses the empty object as well, which front() below relies on.
  if (json.as_object().size() != 1) return error(fmt::format("expected one member in enum {}", what));
  // The name is copied into the result, but the payload is returned as a pointer into json. It is
  // valid only while the caller keeps that document alive and unchanged.
  const auto& [name, payload] = json.as_object().front();
  for (auto n : names)
    if (n == name) return std::pair<std::string, const json::Value*>{name, &payload};
  return error(fmt::format("unknown variant `{}`", name));
}

// Accepts strings only, with no conversion: a number or null gives an error that quotes the
// offending JSON.
Result<std::string> string_payload(const json::Value& json) {
  if (!json.is_string()) return error(fmt::format("invalid type: {}, expected a string", json_text(json)));
  return json.as_string();
}

Result<SubResource> tagged_sub_resource(const json::Value& json) {
  static constexpr std::string_view kNames[] = {"Nested", "Subject"};
  auto member = variant_member(json, kNames, "SubResource");
  if (!member) return std::unexpected(member.error());
  // A nested resource is a whole property map again, so this call closes the recursion from
  // tagged_map through tagged_value and back.
  if (member->first == "Nested") {
    auto map = tagged_map(*member->second);
    if (!map) return std::unexpected(map.error());
    return SubResource(std::move(*map));
  }
  // variant_member let only the two listed names through, so the payload here belongs to
  // "Subject".
  auto text = string_payload(*member->second);
  if (!text) return std::unexpected(text.error());
  return SubResource(Subject::from_raw(*text));
}

Result<Value> tagged_value(const json::Value& json) {
  // Each name listed here needs its own branch below, except "Unsupported", which is handled by
  // the code after the last branch. A name added here without a branch would be read as an
  // Unsupported payload.
  static constexpr std::string_view kNames[] = {
      "QuilletUrl", "Date", "Integer", "Float", "Markdown", "ResourceArray", "Slug", "String", "Timestamp",
      "NestedResource", "Boolean", "Uri", "Json", "CrdtDoc", "LocalizedText", "Unsupported"};
  auto member = variant_member(json, kNames, "Value");
  if (!member) return std::unexpected(member.error());
  const std::string& name = member->first;
  const json::Value& p = *member->second;
  // Shared path for the kinds whose factory takes just a string. QuilletUrl can't use it because
  // its text must first become a Subject.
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
    using NK = json::Number::Kind;
    // Signed numbers fit as they are, and unsigned ones only up to INT64_MAX: 9223372036854775807
    // is accepted, 9223372036854775808 is refused. Numbers of floating kind are refused too. The
    // test must come before as_i64 is called.
    const bool fits = p.is_number() && (p.as_number().kind() == NK::signed_integer ||
                                        (p.as_number().kind() == NK::unsigned_integer &&
                                         p.as_number().as_u64() <= static_cast<std::uint64_t>(INT64_MAX)));
    if (!fits) return error(fmt::format("invalid type: {}, expected i64", json_text(p)));
    std::int64_t i = p.as_number().as_i64();
    return name == "Integer" ? Value::integer(i) : Value::timestamp(i);
  }
  if (name == "Float") {
    // Any kind of number will do, so {"Float": 5} is read as 5.0.
    if (!p.is_number()) return error(fmt::format("invalid type: {}, expected f64", json_text(p)));
    return Value::float_value(p.as_number().as_double());
  }
  if (name == "Boolean") {
    if (!p.is_bool()) return error(fmt::format("invalid type: {}, expected a boolean", json_text(p)));
    return Value::boolean(p.as_bool());
  }
  if (name == "ResourceArray") {
    if (!p.is_array()) return error(fmt::format("invalid type: {}, expected a sequence", json_text(p)));
    std::vector<SubResource> items;
    // Items keep their order, and the first bad one fails the whole array; no shortened list is
    // returned.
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
  // The payload is free-form JSON and isn't searched for tags, so {"Json": {"Integer": 5}} holds
  // an object with a member named Integer. held_form works on its own copy, which leaves the
  // parsed document untouched.
  if (name == "Json") return Value::json(held_form(p));
  if (name == "CrdtDoc") {
    if (!p.is_array()) return error(fmt::format("invalid type: {}, expected a sequence", json_text(p)));
    Bytes bytes;
    for (const auto& b : p.as_array()) {
      // The kind is tested before as_u64 is called, so negative and floating numbers are refused
      // first. 255 passes, 256 doesn't.
      if (!b.is_number() || b.as_number().kind() != json::Number::Kind::unsigned_integer ||
          b.as_number().as_u64() > 255)
        return error(fmt::format("invalid value: {}, expected u8", json_text(b)));
      bytes.push_back(static_cast<std::uint8_t>(b.as_number().as_u64()));
    }
    return Value::crdt_doc(std::move(bytes));
  }
  if (name == "LocalizedText") {
    if (!p.is_object()) return error(fmt::format("invalid type: {}, expected a map", json_text(p)));
    LocalizedText texts;
    for (const auto& [tag, t] : p.as_object()) {
      auto s = string_payload(t);
      if (!s) return std::unexpected(s.error());
      // A tag that appears twice ends up with its later text, though the earlier one must still be
      // a string.
      texts.insert_or_assign(tag, std::move(*s));
    }
    return Value::localized_text(std::move(texts));
  }
  // Unsupported: {"value": ..., "datatype": ...} or ["value", "datatype"].
  if (p.is_array()) {
    if (p.as_array().size() != 2)
      return error(fmt::format("invalid length {}, expected struct UnsupportedValue with 2 elements",
                               p.as_array().size()));
    auto v = string_payload(p.as_array()[0]);
    if (!v) return std::unexpected(v.error());
    auto d = string_payload(p.as_array()[1]);
    if (!d) return std::unexpected(d.error());
    return Value::unsupported({std::move(*v), std::move(*d)});
  }
  if (!p.is_object())
    return error(fmt::format("invalid type: {}, expected struct UnsupportedValue", json_text(p)));
  // The optional tells a field that was never seen from one that holds an empty string, which is
  // valid. Slot 0 is value and slot 1 is datatype, the order in which both are passed on at the
  // end.
  std::optional<std::string> fields[2];
  static constexpr std::string_view kFields[] = {"value", "datatype"};
  // Members may come in any order, and names other than the two fields are ignored. A repeated
  // field is refused rather than replaced: {"value": "a", "value": "b"} gives the error "duplicate
  // field `value`".
  for (const auto& [key, member] : p.as_object()) {
    for (int slot = 0; slot < 2; ++slot) {
      if (key != kFields[slot]) continue;
      if (fields[slot]) return error(fmt::format("duplicate field `{}`", kFields[slot]));
      auto text = string_payload(member);
      if (!text) return std::unexpected(text.error());
      fields[slot] = std::move(*text);
    }
  }
  // Runs after all members were seen, so with both fields absent the error names value first.
  for (int slot = 0; slot < 2; ++slot)
    if (!fields[slot]) return error(fmt::format("missing field `{}`", kFields[slot]));
  return Value::unsupported({std::move(*fields[0]), std::move(*fields[1])});
}

Result<PropVals> tagged_map(const json::Value& json) {
  if (!json.is_object()) return error(fmt::format("invalid type: {}, expected a map", json_text(json)));
  PropVals map;
  for (const auto& [property, tagged] : json.as_object()) {
    // A repeated property is decoded each time it appears, so an invalid earlier value fails the
    // call even when a later one would have replaced it.
    auto value = tagged_value(tagged);
    if (!value) return std::unexpected(value.error());
    map.insert_or_assign(property, std::move(*value));
  }
  return map;
}

// Writes the tagged form, counting levels as the JSON reader does (every
// object and array, variant objects included; 127 at most).
class TaggedWriter {
 public:
  // Text goes straight into out, which must outlive the writer. After a failed write it may hold
  // an unfinished document, so the caller must discard it.
  explicit TaggedWriter(std::string& out) : w_(out) {}

  // Serves as the entry point and as the step for nested resources. In the second case depth_
  // carries on from the current level instead of starting again.
  Status map(const PropVals& map) {
    if (auto e = begin_object(); !e) return e;
    for (const auto& [property, value] : map) {
      if (auto e = key(property); !e) return e;
      if (auto e = this->value(value); !e) return e;
    }
    return end_object();
  }

 private:
  static constexpr int kMaxDepth = 127;

  Status begin(bool object) {
    // Counts before anything is written, so the 128th open level fails without leaving a bracket
    // behind. A property whose value is {"Json": [1]} uses three levels: the map, the variant
    // object and the array. The count isn't wound back on failure, since an error ends the whole
    // write.
    if (++depth_ > kMaxDepth) return error("recursion limit exceeded");
    object ? w_.begin_object() : w_.begin_array();
    return {};
  }
  Status begin_object() { return begin(true); }
  Status begin_array() { return begin(false); }
  Status end_object() {
    // Must pair with a successful begin; otherwise siblings would add up as if they were nested
    // inside each other.
    --depth_;
    w_.end_object();
    return {};
  }
  Status end_array() {
    --depth_;
    w_.end_array();
    return {};
  }
  static Status utf8(std::string_view s) {
    // Runs before the text reaches the JSON writer, so invalid bytes stop the write instead of
    // ending up in the output.
    if (!platform::utf8::is_valid(s)) return error("invalid unicode code point");
    return {};
  }
  Status key(std::string_view k) {
    if (auto e = utf8(k); !e) return e;
    w_.key(k);
    return {};
  }
  Status string(std::string_view s) {
    if (auto e = utf8(s); !e) return e;
    w_.string(s);
    return {};
  }
  // {"name": payload}, the payload written by `payload`.
  template <class Payload>
  Status variant(std::string_view name, Payload&& payload) {
    // The payload callback must write exactly one JSON value, because it fills the place after the
    // key. The name skips the UTF-8 check that key() makes, so pass only fixed names here, not
    // text from the data.
    if (auto e = begin_object(); !e) return e;
    w_.key(name);
    if (auto e = payload(); !e) return e;
    return end_object();
  }

  Status sub_resource(const SubResource& item) {
    // Going through map() again keeps the outer levels in the count, so deep nesting of resources
    // meets the same limit as deep JSON.
    if (item.is_nested()) return variant("Nested", [&] { return map(item.nested()); });
    return variant("Subject", [&] { return string(item.subject().to_string()); });
  }

  // Writes a free-form document without tags. Strings, arrays and objects are walked here instead
  // of being handed over whole, so that every text is checked and every level is counted.
  Status json(const json::Value& value) {
    switch (value.type()) {
      case json::Value::Type::string: return string(value.as_string());
      case json::Value::Type::array: {
        if (auto e = begin_array(); !e) return e;
        for (const auto& item : value.as_array())
          if (auto e = json(item); !e) return e;
        return end_array();
      }
      case json::Value::Type::object: {
        if (auto e = begin_object(); !e) return e;
        for (const auto& member : value.as_object()) {
          if (auto e = key(member.key); !e) return e;
          if (auto e = json(member.value); !e) return e;
        }
        return end_object();
      }
      case json::Value::Type::number:
        // JSON has no way to write NaN or infinity, so such numbers are an error. Integers skip
        // the test because they are finite by nature.
        if (value.as_number().kind() == json::Number::Kind::floating && !std::isfinite(value.as_number().as_double()))
          return error("invalid type: null, expected a finite number");
        w_.value(value);
        return {};
      default: w_.value(value); return {};
    }
  }

  Status value(const Value& v) {
    using K = Value::Kind;
    // The return type is spelled out because the branches return different types, such as an error
    // wrapper and an empty pair of braces, from which none could be deduced.
    return variant(v.kind_name(), [&]() -> Status {
      switch (v.kind()) {
        case K::QuilletUrl: return string(v.as_subject().to_string());
        case K::Date:
        case K::Markdown:
        case K::Slug:
        case K::String:
        case K::Uri: return string(v.as_text());
        case K::Integer:
        case K::Timestamp: w_.integer(v.as_int()); return {};
        case K::Float:
          // Unlike the MessagePack writer, which sends the raw bits of any double, this form has
          // to refuse NaN and infinity.
          if (!std::isfinite(v.as_float())) return error("invalid type: null, expected f64");
          w_.floating(v.as_float());
          return {};
        case K::Boolean: w_.boolean(v.as_bool()); return {};
        case K::ResourceArray: {
          if (auto e = begin_array(); !e) return e;
          for (const auto& item : v.as_array())
            if (auto e = sub_resource(item); !e) return e;
          return end_array();
        }
        case K::NestedResource: return sub_resource(v.as_nested());
        case K::Json: return json(v.as_json());
        case K::CrdtDoc: {
          // Bytes become plain numbers, for example [1,255], which is the form the reader's
          // CrdtDoc branch expects.
          if (auto e = begin_array(); !e) return e;
          for (std::uint8_t b : v.as_bytes()) w_.unsigned_integer(b);
          return end_array();
        }
        case K::LocalizedText: {
          if (auto e = begin_object(); !e) return e;
          for (const auto& [tag, text] : v.as_localized()) {
            if (auto e = key(tag); !e) return e;
            if (auto e = string(text); !e) return e;
          }
          return end_object();
        }
        case K::Unsupported: {
          // Uses the shorter of the two forms the reader accepts. The reader goes by position
          // here, so value must come first.
          if (auto e = begin_array(); !e) return e;
          if (auto e = string(v.as_unsupported().value); !e) return e;
          if (auto e = string(v.as_unsupported().datatype); !e) return e;
          return end_array();
        }
      }
      return {};
    });
  }

  json::Writer w_;
  // Number of objects and arrays now open; it is back to 0 after a complete, successful map()
  // call.
  int depth_ = 0;
};

}  // namespace

Result<std::string> propvals_to_tagged_json(const PropVals& map) {
  std::string out;
  TaggedWriter writer(out);
  // On failure the partly written text is dropped with out, and the caller gets only the error.
  if (auto written = writer.map(map); !written) return std::unexpected(written.error());
  return out;
}

Result<PropVals> propvals_from_tagged_json(std::string_view text) {
  // Repeated names must survive parsing. If the parser merged them, the size test in
  // variant_member and the duplicate test for Unsupported fields would have nothing to find.
  auto json = json::parse(text, {.duplicates = json::Duplicates::keep});
  if (!json) return fail(json.error().display());
  // The pointers made by variant_member aim into this local document, and tagged_map is done with
  // them before it is destroyed.
  return tagged_map(*json);
}

}  // namespace quillet::msgpack
