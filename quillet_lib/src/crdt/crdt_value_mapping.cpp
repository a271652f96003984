// How values are held inside a CRDT state document and read back.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "quillet/crdt/crdt_doc.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/serialize/msgpack.hpp"
#include "crdt/crdt_error.hpp"

namespace quillet::crdt_doc {
namespace {

using detail::crdt_error;

bool is_identifier_text(std::string_view text) {
  return identifiers::is_quillet_identifier(text) || text.starts_with("http://") || text.starts_with("https://");
}

// Every subject read from text in this code goes through here, so tagged and untagged reads give
// the same form of an identifier.
Subject canonical_subject(std::string_view text) { return Subject::from_raw(identifiers::canonicalize_scheme(text)); }

// Guesses the kind of text that has no usable tag, from the most specific form to the least: array
// of strings, tagged map, identifier, plain string. A failed guess falls through to the next, so
// some value always comes back.
std::optional<Value> text_rule(const std::string& text) {
  if (text.empty()) return Value::string("");
  if (text[0] == '[') {
    if (auto json = parse_json(text); json && json->is_array()) {
      std::vector<SubResource> items;
      bool all_strings = true;
      for (const auto& item : json->as_array()) {
        if (!item.is_string()) {
          all_strings = false;
          break;
        }
        items.emplace_back(canonical_subject(item.as_string()));
      }
      // ["a","b"] becomes an array of two resources and [] an empty one, while ["a",1] is not
      // taken as an array and goes on to the rules below.
      if (all_strings) return Value::resource_array(std::move(items));
    }
  }
  if (text[0] == '{') {
    if (auto map = msgpack::propvals_from_tagged_json(text)) return Value::nested_resource(SubResource(std::move(*map)));
  }
  if (is_identifier_text(text)) return Value::quillet_url(canonical_subject(text));
  return Value::string(text);
}

// The first element decides how the whole list is read, and an empty list counts as an empty
// resource array.
std::optional<Value> list_rule(const crdt::ValueList& list) {
  if (list.empty()) return Value::resource_array({});
  const crdt::Value& first = list.front();
  switch (first.kind()) {
    case crdt::Value::Kind::Bytes:
    // Raw bytes and unresolved container ids have no counterpart here, so the list gives no value.
    case crdt::Value::Kind::Container: return std::nullopt;
    case crdt::Value::Kind::String: {
      // Skips the white space JSON allows before a value, only to look at the first real
      // character; the strings themselves are parsed whole.
      std::string_view head = *first.as_string();
      while (!head.empty() && (head[0] == ' ' || head[0] == '\t' || head[0] == '\n' || head[0] == '\r'))
        head.remove_prefix(1);
      if (head.starts_with('{') || head.starts_with('[')) {
        json::Array items;
        for (const auto& v : list)
          if (const std::string* s = v.as_string())
            if (auto json = parse_json(*s)) items.push_back(std::move(*json));
        if (items.empty()) return std::nullopt;
        return Value::json(json::Value(std::move(items)));
      }
      std::vector<SubResource> subjects;
      for (const auto& v : list)
        if (const std::string* s = v.as_string()) subjects.emplace_back(canonical_subject(*s));
      if (subjects.empty()) return std::nullopt;
      return Value::resource_array(std::move(subjects));
    }
    default: {
      json::Array items;
      // Numbers, booleans, nested lists and maps keep their structure as a JSON array.
      for (const auto& v : list) items.push_back(crdt_value_to_json(v));
      return Value::json(json::Value(std::move(items)));
    }
  }
}

}  // namespace

// These words are stored in documents and matched by crdt_value_to_quillet_value_tagged, so a
// change must be made in both places and would alter how documents already written are read. Kinds
// without a word are recognized from the stored value alone.
std::optional<std::string_view> datatype_tag(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::QuilletUrl: return "quilletUrl";
    case Value::Kind::Date: return "date";
    case Value::Kind::Markdown: return "markdown";
    case Value::Kind::ResourceArray: return "resourceArray";
    case Value::Kind::Slug: return "slug";
    case Value::Kind::Timestamp: return "timestamp";
    case Value::Kind::NestedResource: return "resource";
    case Value::Kind::Uri: return "uri";
    case Value::Kind::Json: return "json";
    case Value::Kind::LocalizedText: return "localizedText";
    default: return std::nullopt;
  }
}

crdt::Value crdt_number(const json::Number& number) {
  switch (number.kind()) {
    case json::Number::Kind::signed_integer: return crdt::Value(number.as_i64());
    case json::Number::Kind::unsigned_integer:
      // A CRDT integer is signed 64-bit, so 9223372036854775807 stays an integer while
      // 9223372036854775808 has to become a double.
      if (number.as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) return crdt::Value(number.as_i64());
      return crdt::Value(number.as_double());
    case json::Number::Kind::floating: break;
  }
  return crdt::Value(number.as_double());
}

// Writes the members of an object into an existing map, recursing into nested values. Anything but
// an object writes nothing and still succeeds.
Status json_value_to_crdt_map(const json::Value& json, crdt::MapHandle map, crdt::Doc& doc) {
  if (!json.is_object()) return {};
  // Members are written in ascending key order.
  std::vector<const json::Member*> members;
  for (const auto& m : json.as_object()) members.push_back(&m);
  // The sort makes the order of operations independent of the order in the JSON text; being
  // stable, it keeps members with equal keys in their given order.
  std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key < b->key; });
  for (const json::Member* m : members) {
    const std::string& key = m->key;
    const json::Value& member = m->value;
    auto insert = [&](crdt::Value v) -> Status {
      if (auto r = map.insert(key, std::move(v)); !r) return crdt_error("CRDT map insert error: ", r.error());
      return {};
    };
    Status done;
    switch (member.type()) {
      // A null member leaves its key out: {"a":null,"b":1} writes only b. The continue belongs to
      // the loop, so the check after the switch is skipped too.
      case json::Value::Type::null: continue;
      case json::Value::Type::boolean: done = insert(crdt::Value(member.as_bool())); break;
      case json::Value::Type::number: done = insert(crdt_number(member.as_number())); break;
      case json::Value::Type::string: done = insert(crdt::Value(member.as_string())); break;
      case json::Value::Type::array:
      case json::Value::Type::object: {
        bool is_array = member.is_array();
        // The child is attached to the map first and filled afterwards, because its handle can
        // only be looked up once it has an id.
        auto id = map.insert_container(key, is_array ? crdt::ContainerType::List : crdt::ContainerType::Map);
        if (!id) return crdt_error("CRDT insert_container error: ", id.error());
        if (is_array) {
          auto list = doc.list(*id);
          for (const auto& item : member.as_array())
            if (auto r = json_value_to_crdt_list_item(item, *list, doc); !r) return r;
        } else {
          done = json_value_to_crdt_map(member, *doc.map(*id), doc);
        }
        break;
      }
    }
    // The first failure stops the loop, so later members are not written.
    if (!done) return done;
  }
  return {};
}

// The list counterpart of json_value_to_crdt_map; the two call each other for nested values, so
// recursion goes as deep as the JSON does.
Status json_value_to_crdt_list_item(const json::Value& json, crdt::ListHandle list, crdt::Doc& doc) {
  auto push = [&](crdt::Value v) -> Status {
    if (auto r = list.push(std::move(v)); !r) return crdt_error("CRDT list push error: ", r.error());
    return {};
  };
  switch (json.type()) {
    // Nulls are left out, so [1,null,2] is stored as two items.
    case json::Value::Type::null: return {};
    case json::Value::Type::boolean: return push(crdt::Value(json.as_bool()));
    // Whole numbers in a list are also held as doubles, so 3 becomes 3.0, while a map member goes
    // through crdt_number and stays an integer.
    case json::Value::Type::number: return push(crdt::Value(json.as_number().as_double()));
    case json::Value::Type::string: return push(crdt::Value(json.as_string()));
    case json::Value::Type::array: {
      auto id = list.push_container(crdt::ContainerType::List);
      if (!id) return crdt_error("CRDT push_container error: ", id.error());
      auto child = doc.list(*id);
      for (const auto& item : json.as_array())
        if (auto r = json_value_to_crdt_list_item(item, *child, doc); !r) return r;
      return {};
    }
    case json::Value::Type::object: {
      auto id = list.push_container(crdt::ContainerType::Map);
      if (!id) return crdt_error("CRDT push_container error: ", id.error());
      return json_value_to_crdt_map(json, *doc.map(*id), doc);
    }
  }
  return {};
}

// Expects containers to be resolved beforehand, since a bare container id, like raw bytes, falls
// to the default case and becomes null.
json::Value crdt_value_to_json(const crdt::Value& value) {
  switch (value.kind()) {
    case crdt::Value::Kind::Bool: return json::Value(*value.as_bool());
    case crdt::Value::Kind::Double: {
      double d = *value.as_double();
      // JSON has no form for NaN or infinity, so they become null.
      return std::isfinite(d) ? json::Value(d) : json::Value();
    }
    case crdt::Value::Kind::I64: return json::Value(*value.as_i64());
    case crdt::Value::Kind::String: return json::Value(*value.as_string());
    case crdt::Value::Kind::List: {
      json::Array items;
      for (const auto& v : *value.as_list()) items.push_back(crdt_value_to_json(v));
      return json::Value(std::move(items));
    }
    case crdt::Value::Kind::Map: {
      json::Object members;
      // put_sorted places members by key, so the result doesn't depend on the order in which the
      // map is walked.
      for (const auto& [k, v] : *value.as_map()) json::put_sorted(members, k, crdt_value_to_json(v));
      return json::Value(std::move(members));
    }
    default: return json::Value();
  }
}

// Chooses the kind from the stored type alone. Strings and lists need a closer look at their
// contents, and nulls, bytes and container ids give no value.
std::optional<Value> crdt_value_to_quillet_value(const crdt::Value& value) {
  switch (value.kind()) {
    case crdt::Value::Kind::Bool: return Value::boolean(*value.as_bool());
    case crdt::Value::Kind::Double: return Value::float_value(*value.as_double());
    case crdt::Value::Kind::I64: return Value::integer(*value.as_i64());
    case crdt::Value::Kind::Map: return Value::json(crdt_value_to_json(value));
    case crdt::Value::Kind::String: return text_rule(*value.as_string());
    case crdt::Value::Kind::List: return list_rule(*value.as_list());
    default: return std::nullopt;
  }
}

// The tag is a hint, not a demand. Where it doesn't fit the stored value, control falls through to
// the untagged rules, so a "timestamp" tag on text ends in text_rule.
std::optional<Value> crdt_value_to_quillet_value_tagged(const crdt::Value& value,
                                                        std::optional<std::string_view> tag) {
  if (tag) {
    const std::string* text = value.as_string();
    const std::string_view t = *tag;
    if (text) {
      if (t == "uri") return Value::uri(*text);
      if (t == "slug") return Value::slug(*text);
      if (t == "date") return Value::date(*text);
      if (t == "markdown") return Value::markdown(*text);
      if (t == "quilletUrl") return Value::quillet_url(canonical_subject(*text));
      if (t == "json") {
        auto json = parse_json(*text);
        // Text that doesn't parse is taken as a JSON string. set_property stores such strings
        // without quotes, so hello comes back as "hello".
        return Value::json(json ? std::move(*json) : json::Value(*text));
      }
      if (t == "resource") {
        // A reference is stored as a bare identifier, not a tagged map, so it falls through to
        // text_rule, which recognizes identifiers.
        if (auto map = msgpack::propvals_from_tagged_json(*text))
          return Value::nested_resource(SubResource(std::move(*map)));
      }
      if (t == "localizedText") {
        if (auto json = parse_json(*text))
          if (auto v = Value::localized_text_from_json(*json)) return *v;
      }
    } else {
      // Covers JSON stored as scalars, lists or maps instead of text.
      if (t == "json") return Value::json(crdt_value_to_json(value));
      if (t == "timestamp" && value.as_i64()) return Value::timestamp(*value.as_i64());
      // set_property stores localized text as a child map; once resolved, it passes through JSON
      // so that the same parser serves the map and text forms.
      if (t == "localizedText")
        if (auto v = Value::localized_text_from_json(crdt_value_to_json(value))) return *v;
      if (t == "resourceArray" && value.as_list()) {
        std::vector<SubResource> items;
        // Items that are not strings are left out, and an empty list still gives an empty resource
        // array.
        for (const auto& v : *value.as_list())
          if (const std::string* s = v.as_string()) items.emplace_back(canonical_subject(*s));
        return Value::resource_array(std::move(items));
      }
    }
  }
  return crdt_value_to_quillet_value(value);
}

}  // namespace quillet::crdt_doc
