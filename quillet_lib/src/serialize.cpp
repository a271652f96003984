#include "quillet/serialize.hpp"

// GCC 12 reports the recursive Json variant as maybe-uninitialized when it is
// moved into a map here; the report is a known false positive.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "encoding/base64.hpp"

namespace quillet::serialize {
namespace {

Json subject_json(const Subject& subject, std::string_view base_url, bool resolve) {
  return Json(resolve ? subject.resolve(base_url) : subject.to_string());
}

Result<Json> sub_resource_json(const SubResource& item, std::string_view base_url, bool resolve) {
  if (item.is_nested()) return propvals_to_json_qd_map(item.nested(), std::nullopt, base_url, resolve);
  return subject_json(item.subject(), base_url, resolve);
}

}  // namespace

Result<Json> val_to_json_value(const Value& value, std::string_view base_url, bool resolve) {
  using K = Value::Kind;
  switch (value.kind()) {
    case K::QuilletUrl: return subject_json(value.as_subject(), base_url, resolve);
    case K::Date:
    case K::Markdown:
    case K::Slug:
    case K::String:
    case K::Uri: return Json(value.as_text());
    case K::Integer:
    case K::Timestamp: return Json(value.as_int());
    case K::Float: {
      // Written through the plain display text, so 2.0 becomes the number 2.
      auto number = Json::parse(format_float_plain(value.as_float()));
      return number ? *number : Json();
    }
    case K::ResourceArray: {
      Json::Array items;
      for (const auto& item : value.as_array()) {
        auto json = sub_resource_json(item, base_url, resolve);
        if (!json) return json;
        items.push_back(std::move(*json));
      }
      return Json(std::move(items));
    }
    case K::NestedResource: return sub_resource_json(value.as_nested(), base_url, resolve);
    case K::Boolean: return Json(value.as_bool());
    case K::Json: return value.as_json();
    case K::CrdtDoc: return Json(encoding::encode_base64(value.as_bytes()));
    case K::LocalizedText: {
      Json::Object members;
      for (const auto& [tag, text] : value.as_localized()) members.emplace(tag, Json(text));
      return Json(std::move(members));
    }
    case K::Unsupported: return Json(value.as_unsupported().value);
  }
  return Json();
}

Result<Json> propvals_to_json_qd_map(const PropVals& propvals, std::optional<std::string> id,
                                     std::string_view base_url, bool resolve) {
  Json::Object members;
  for (const auto& [property, value] : propvals) {
    auto json = val_to_json_value(value, base_url, resolve);
    if (!json) return json;
    members.insert_or_assign(property, std::move(*json));
  }
  if (id) members["@id"] = Json(*id);
  return Json(std::move(members));
}

}  // namespace quillet::serialize
