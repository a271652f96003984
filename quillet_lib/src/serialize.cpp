/*
 * Turns property values and property maps into JSON by mutual recursion: a map converts each of
 * its values, and a value that holds a resource converts that resource's map in turn. The base URL
 * and the resolve flag pass unchanged through every level, so one call treats all its subjects
 * alike. A failure at any depth ends the walk and is returned instead of partial output. The only
 * state that outlives a call is the per-thread copy of the last encoded bytes.
 */
#include "quillet/serialize.hpp"

#include <algorithm>
#include <vector>

#include "encoding/base64.hpp"
#include "log_targets.hpp"
#include "values_internal.hpp"

namespace quillet::serialize {
namespace {

json::Value subject_json(const Subject& subject, std::string_view base_url, bool resolve) {
  return json::Value(resolve ? subject.resolve(base_url) : subject.to_string());
}

Result<json::Value> sub_resource_json(const SubResource& item, std::string_view base_url, bool resolve) {
  // No id is passed down, so the conversion adds no "@id" member to a nested resource.
  if (item.is_nested()) return propvals_to_json_qd_map(item.nested(), std::nullopt, base_url, resolve);
  return subject_json(item.subject(), base_url, resolve);
}

}  // namespace

// A commit's update is written twice on one thread, in its signed text and in
// its envelope, so the last bytes written keep their text for the next call.
// Large updates are not kept: the thread would hold them (twice) until its end.
json::Value crdt_doc_json(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kMaxKeptBytes = std::size_t{1} << 20;
  if (bytes.size() > kMaxKeptBytes) return json::Value(encoding::encode_base64(bytes));
  struct Last {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  thread_local Last last;
  // The content is compared, not the address, so a reused buffer with new bytes is encoded again.
  // On a thread's first call an empty input equals the empty `last` and gets its empty text, which
  // is also the base64 of no bytes.
  if (!std::ranges::equal(bytes, last.bytes)) {
    last.text = encoding::encode_base64(bytes);
    last.bytes.assign(bytes.begin(), bytes.end());
  }
  return json::Value(last.text);
}

Result<json::Value> val_to_json_value(const Value& value, std::string_view base_url, bool resolve) {
  using K = Value::Kind;
  switch (value.kind()) {
    case K::QuilletUrl: return subject_json(value.as_subject(), base_url, resolve);
    case K::Date:
    case K::Markdown:
    case K::Slug:
    case K::String:
    case K::Uri: return json::Value(value.as_text());
    case K::Integer:
    case K::Timestamp: return json::Value(value.as_int());
    case K::Float: {
      // Written through the plain display text, so 2.0 becomes the number 2.
      auto number = parse_json(detail::float_text(value.as_float()));
      // A float whose text does not parse as JSON becomes null; it does not fail the conversion.
      return number ? *number : json::Value();
    }
    case K::ResourceArray: {
      json::Array items;
      for (const auto& item : value.as_array()) {
        auto json = sub_resource_json(item, base_url, resolve);
        if (!json) return json;
        items.push_back(std::move(*json));
      }
      return json::Value(std::move(items));
    }
    case K::NestedResource: return sub_resource_json(value.as_nested(), base_url, resolve);
    case K::Boolean: return json::Value(value.as_bool());
    case K::Json: return value.as_json();
    case K::CrdtDoc: return crdt_doc_json(value.as_bytes());
    case K::LocalizedText: {
      json::Object members;
      for (const auto& [tag, text] : value.as_localized()) members.push_back({tag, text});
      return json::Value(std::move(members));
    }
    // Only the text is written. The datatype kept beside it does not reach the JSON.
    case K::Unsupported: return json::Value(value.as_unsupported().value);
  }
  return json::Value();
}

Result<json::Value> propvals_to_json_qd_map(const PropVals& propvals, std::optional<std::string> id,
                                            std::string_view base_url, bool resolve) {
  logging::Span span(detail::library_log(), "propvals_to_json_qd_map");
  json::Object members;
  for (const auto& [property, value] : propvals) {
    auto json = val_to_json_value(value, base_url, resolve);
    if (!json) return json;
    json::put_sorted(members, property, std::move(*json));
  }
  // Added after the properties because a repeated key keeps the last value: the id wins over a
  // property that is itself named "@id".
  if (id) json::put_sorted(members, "@id", json::Value(std::move(*id)));
  return json::Value(std::move(members));
}

}  // namespace quillet::serialize
