// JSON-QD documents of flat objects: "@id" and property members whose values
// are texts (read by the property's datatype when its record is available),
// lists of references, booleans, numbers or JSON objects.

#include <fmt/format.h>

#include "json/read.hpp"
#include "quillet/json_qd_parse.hpp"
#include "quillet/storelike.hpp"

namespace quillet::parse {

namespace {

Result<Value> member_value(std::string_view property, const json::Value& value, Storelike& store,
                           std::string_view subject) {
  if (value.is_string()) {
    auto record = store.get_property(property);
    if (!record) return Value::string(value.as_string());
    auto parsed = Value::new_value(value.as_string(), record->data_type);
    if (!parsed) return std::unexpected(QuilletError::parse_error(parsed.error().message, subject, property));
    return parsed;
  }
  if (value.is_bool()) return Value::boolean(value.as_bool());
  if (value.is_number()) {
    if (value.as_number().is_integer()) return Value::integer(value.as_number().as_i64());
    return Value::float_value(value.as_number().as_double());
  }
  if (value.is_array()) {
    std::vector<std::string> texts;
    for (const auto& item : value.as_array()) {
      if (!item.is_string())
        return std::unexpected(QuilletError::parse_error("Expected a list of references", subject, property));
      texts.push_back(item.as_string());
    }
    return Value::from_texts(texts);
  }
  if (value.is_object()) return Value::json(value);
  return std::unexpected(QuilletError::parse_error("Unsupported value", subject, property));
}

Result<Resource> read_object(const json::Value& object, Storelike& store, const ParseOpts& opts) {
  if (!object.is_object()) return std::unexpected(QuilletError::parse_error("Expected a JSON object"));
  const json::Value* id = object.find("@id");
  if (!id || !id->is_string()) return std::unexpected(QuilletError::parse_error("Missing or invalid @id"));
  const std::string& subject = id->as_string();
  const Subject parsed = Subject::from_raw(subject, store.get_base_domain());
  const bool merge = opts.save_mode == SaveMode::FillMissing || opts.save_mode == SaveMode::SignedCommit;
  std::optional<Resource> stored;
  if (merge && store.has_stored_resource(parsed)) {
    auto read = opts.save_mode == SaveMode::FillMissing ? store.get_resource_shallow(parsed) : store.get_resource(parsed);
    if (read) stored = std::move(*read);
  }
  Resource resource = stored ? std::move(*stored) : Resource(subject);
  bool added = false;
  for (const auto& [property, member] : object.as_object()) {
    if (property == "@id") continue;
    if (stored && opts.save_mode == SaveMode::FillMissing && resource.get(property)) continue;
    auto value = member_value(property, member, store, subject);
    if (!value) {
      if (opts.skip_invalid_values) continue;
      return std::unexpected(value.error());
    }
    if (auto set = resource.set_unsafe(property, std::move(*value)); !set) return std::unexpected(set.error());
    added = true;
  }
  switch (opts.save_mode) {
    case SaveMode::ParseOnly: break;
    case SaveMode::WriteDirect:
      if (auto written = store.add_resource(resource); !written) return std::unexpected(written.error());
      break;
    case SaveMode::FillMissing:
      if (!stored || added) {
        if (auto written = store.add_resource_opts(resource, false, true, true); !written)
          return std::unexpected(written.error());
      }
      break;
    case SaveMode::SignedCommit: {
      if (!opts.signer) return fail("No agent to sign Commit with. Either pass a `for_agent` or ");
      auto saved = resource.save_as(store, *opts.signer);
      if (!saved) return std::unexpected(saved.error());
      break;
    }
  }
  return resource;
}

}  // namespace

Result<std::vector<Resource>> parse_json_qd_string(std::string_view text, Storelike& store, const ParseOpts& opts) {
  auto document = json::parse(text);
  if (!document) return std::unexpected(QuilletError::parse_error(document.error().message));
  std::vector<Resource> out;
  if (document->is_array()) {
    for (const auto& object : document->as_array()) {
      auto resource = read_object(object, store, opts);
      if (!resource) return std::unexpected(resource.error());
      out.push_back(std::move(*resource));
    }
  } else {
    auto resource = read_object(*document, store, opts);
    if (!resource) return std::unexpected(resource.error());
    out.push_back(std::move(*resource));
  }
  return out;
}

}  // namespace quillet::parse
