// One member of a JSON-QD object to a typed value: the key resolved to a
// property URL, the JSON shape checked against the property's datatype,
// references resolved through local ids, nested objects read as anonymous
// resources.

#include <fmt/format.h>

#include "json/write.hpp"
#include "quillet/jsonqd/import_identity.hpp"
#include "quillet/jsonqd/json_qd_parse.hpp"
#include "quillet/store/storelike.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/base/utils.hpp"

namespace quillet::parse {

namespace {


// The reader's text of a number: integers in plain digits, any other number
// in the shortest form that reads back, with a decimal point or exponent.
std::string number_text(const json::Number& number) {
  // Unsigned and signed integers are read apart so that none is squeezed through the wrong type:
  // 18446744073709551615 fits as_u64 but not a signed 64-bit integer.
  switch (number.kind()) {
    case json::Number::Kind::unsigned_integer: return std::to_string(number.as_u64());
    case json::Number::Kind::signed_integer: return std::to_string(number.as_i64());
    case json::Number::Kind::floating: break;
  }
  // A whole number written as a float keeps its point, so 1.0 reaches the Integer case as "1.0"
  // and not as "1".
  std::string out;
  json::append_float(out, number.as_double());
  return out;
}

// Builds the value from text, so Value::new_value decides whether the text suits the datatype.
Result<Value> typed_value(std::string_view text, DataType::Kind kind) { return Value::new_value(text, DataType(kind)); }

// Strings become links and objects become nested resources, in array order and freely mixed. One
// bad element refuses the whole array; an empty array gives an empty value.
Result<Value> resource_array(const json::Value& array, const std::string& property,
                             const std::optional<std::string>& subject, Storelike& store, const ParseOpts& opts) {
  std::vector<SubResource> items;
  for (const auto& element : array.as_array()) {
    if (element.is_string()) {
      auto resolved = try_to_subject(element.as_string(), property, store, opts);
      if (!resolved) return std::unexpected(resolved.error());
      items.emplace_back(Subject::from_raw(*resolved));
    } else if (element.is_object()) {
      auto nested = parse_anonymous_resource(element, subject, store, opts);
      if (!nested) return std::unexpected(nested.error());
      items.emplace_back(std::move(*nested));
    } else {
      return std::unexpected(QuilletError::parse_error(
          "Found non-string item in resource array: " + json::to_compact(element) + ".", subject, property));
    }
  }
  return Value::resource_array(std::move(items));
}

}  // namespace


// Returns the resolved property URL with the value, so callers never store the raw key. The
// subject is used only to tell errors where they arose.
Result<std::pair<std::string, Value>> parse_propval(const json::Value& value, std::string_view key,
                                                    const std::optional<std::string>& subject, Storelike& store,
                                                    const ParseOpts& opts) {
  // The key is passed twice because no property URL is known yet, and an error can only name the
  // raw key.
  auto property = try_to_subject(key, key, store, opts);
  if (!property) return std::unexpected(property.error());
  // The datatype comes from the stored property record, so a property must be available to the
  // store before a member using it is parsed.
  auto record = store.get_property(*property);
  if (!record) return std::unexpected(record.error());
  auto refuse = [&](std::string_view detail) -> Result<std::pair<std::string, Value>> {
    return std::unexpected(QuilletError::parse_error(detail, subject, *property));
  };
  // Errors from the value makers pass through unchanged; refuse is for shape errors found here,
  // which need the subject and property added.
  auto done = [&](Result<Value> made) -> Result<std::pair<std::string, Value>> {
    if (!made) return std::unexpected(made.error());
    return std::pair{*property, std::move(*made)};
  };
  using Kind = DataType::Kind;
  // A reference into record, which must therefore outlive the switch and the final message.
  const DataType& datatype = record->data_type;
  switch (datatype.kind()) {
    // A string is resolved to a subject and kept as a link, while an object is stored inside the
    // value as an anonymous resource.
    case Kind::QuilletUrl:
      if (value.is_string()) {
        auto resolved = try_to_subject(value.as_string(), *property, store, opts);
        if (!resolved) return std::unexpected(resolved.error());
        return done(typed_value(*resolved, Kind::QuilletUrl));
      }
      if (value.is_object()) {
        auto nested = parse_anonymous_resource(value, subject, store, opts);
        if (!nested) return std::unexpected(nested.error());
        return done(Value::nested_resource(SubResource(std::move(*nested))));
      }
      return refuse("Invalid value for QuilletUrl, not a string or object");
    // Shapes are checked strictly: the string "true" is refused here, as the string "5" is for
    // Integer.
    case Kind::Boolean:
      if (!value.is_bool()) return refuse("Invalid value for Boolean, not a boolean");
      return done(typed_value(value.as_bool() ? "true" : "false", Kind::Boolean));
    case Kind::Date:
      if (!value.is_string()) return refuse("Invalid value for Date, not a string");
      return done(typed_value(value.as_string(), Kind::Date));
    case Kind::Integer:
      if (!value.is_number()) return refuse("Invalid value for Integer, not a number");
      return done(typed_value(number_text(value.as_number()), Kind::Integer));
    case Kind::Float:
      if (!value.is_number()) return refuse("Invalid value for Float, not a number");
      return done(typed_value(number_text(value.as_number()), Kind::Float));
    case Kind::Markdown:
      if (!value.is_string()) return refuse("Invalid value for Markdown, not a string");
      return done(typed_value(value.as_string(), Kind::Markdown));
    case Kind::ResourceArray:
      if (!value.is_array()) return refuse("Invalid value for ResourceArray, not an array");
      return done(resource_array(value, *property, subject, store, opts));
    case Kind::Slug:
      if (!value.is_string()) return refuse("Invalid value for Slug, not a string");
      return done(typed_value(value.as_string(), Kind::Slug));
    // Any string is valid text, so this case builds the value directly and skips typed_value.
    case Kind::String:
      if (!value.is_string()) return refuse("Invalid value for String, not a string");
      return done(Value::string(value.as_string()));
    case Kind::Timestamp:
      if (!value.is_number()) return refuse("Invalid value for Timestamp, not a number");
      return done(typed_value(number_text(value.as_number()), Kind::Timestamp));
    case Kind::Uri:
      if (!value.is_string()) return refuse("Invalid value for URI, not a string");
      return done(typed_value(value.as_string(), Kind::Uri));
    // Any JSON shape is accepted here, null included.
    case Kind::Json: return done(Value::json(value));
    case Kind::CrdtDoc:
      if (!value.is_string()) return refuse("Invalid value for CrdtDoc, must be a base64 string");
      return done(typed_value(value.as_string(), Kind::CrdtDoc));
    case Kind::LocalizedText: {
      auto localized = Value::localized_text_from_json(value);
      // The inner error is rewrapped through refuse so that it also names the subject and the
      // property.
      if (!localized) return refuse(localized.error().message);
      return done(std::move(localized));
    }
    case Kind::Unsupported: break;
  }
  return refuse("Unsupported datatype: " + datatype.to_string());
}

// Tries the reserved subjects, then a full URL, then an id generated from the parent, then a
// search of the store. The reserved table comes first so that a localId which itself looks like a
// URL still leads to its reserved subject.
Result<std::string> try_to_subject(std::string_view reference, std::string_view property, Storelike& store,
                                   const ParseOpts& opts) {
  if (auto known = opts.local_id_subjects.find(std::string(reference)); known != opts.local_id_subjects.end())
    return known->second;
  if (utils::check_valid_url(reference)) return std::string(reference);
  // Without a parent a localId has no scope to be looked up in, so a string that is no URL fails
  // here.
  if (!opts.parent)
    return std::unexpected(
        QuilletError::parse_error(fmt::format("Unable to parse string as URL: {}", reference), std::nullopt, property));
  if (auto generated = generate_id_from_local_id(*opts.parent, reference)) return *generated;
  // Finds targets that are already stored. One that comes later in the same document and was not
  // reserved is not there yet and ends in the error below.
  auto found = find_existing_by_local_id(store, *opts.parent, reference);
  if (!found) return std::unexpected(found.error());
  if (*found) return **found;
  return std::unexpected(QuilletError::parse_error(
      fmt::format("Cannot resolve `localId` cross-reference {} under DID parent {}: target must be imported first or "
                  "referenced by full @id.",
                  utils::debug_quoted(reference), opts.parent->to_string()),
      std::nullopt, property));
}

// Calls parse_propval, which calls back here for nested objects, so nesting may go to any depth.
// The subject is that of the enclosing resource and serves error messages. The caller must pass an
// object.
Result<PropVals> parse_anonymous_resource(const json::Value& object, const std::optional<std::string>& subject,
                                          Storelike& store, const ParseOpts& opts) {
  PropVals map;
  for (const auto& [key, value] : object.as_object()) {
    if (key == "@id" || key == urls::LOCAL_ID)
      return std::unexpected(
          QuilletError::parse_error("`@id` and `localId` are not allowed in anonymous resources", subject, key));
    auto parsed = parse_propval(value, key, subject, store, opts);
    // skip_invalid_values is not consulted here: one bad member fails the whole nested object, and
    // read_object then skips the outer property that holds it.
    if (!parsed) return std::unexpected(parsed.error());
    map.insert_or_assign(std::move(parsed->first), std::move(parsed->second));
  }
  return map;
}

// No match is an empty optional, not an error, and each caller answers it differently:
// reserve_did_import_subjects creates a stub, read_object goes on without a subject, and
// try_to_subject reports the reference as unresolved.
Result<std::optional<std::string>> find_existing_by_local_id(Storelike& store, const Subject& parent,
                                                             std::string_view local_id) {
  return import_identity::find_in_scope(store, local_id, parent, true);
}

}  // namespace quillet::parse
