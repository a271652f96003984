#pragma once
// JSON-QD writer: the JSON form of values and of whole property maps. Objects
// keep their members in ascending byte order, so the text of a map does not
// depend on the order it was filled in.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillet/errors.hpp"
#include "quillet/json_text.hpp"
#include "quillet/values.hpp"

namespace quillet::serialize {

// Base URL used when a resource or nested map is written without one.
inline constexpr std::string_view PLACEHOLDER_BASE = "http://localhost";

// The JSON form of a CRDT document's bytes: standard base64 with padding.
json::Value crdt_doc_json(std::span<const std::uint8_t> bytes);

// With resolve_subjects, subjects are written resolved under base_url;
// otherwise as their stored URL text.
Result<json::Value> val_to_json_value(const Value& value, std::string_view base_url, bool resolve_subjects);

// One JSON-QD object; "@id" (when given) replaces a property of that name.
Result<json::Value> propvals_to_json_qd_map(const PropVals& propvals, std::optional<std::string> id,
                                     std::string_view base_url, bool resolve_subjects);

}  // namespace quillet::serialize
