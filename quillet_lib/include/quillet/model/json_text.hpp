#pragma once
// JSON documents as the data model holds them (the Json value kind, localized
// texts, constraint definitions, the JSON-QD writer), on the project's JSON
// layer: objects keep their members sorted by name, bytewise, each name once;
// compact text writes floating-point numbers in plain decimal form.

#include <string>
#include <string_view>

#include "json/value.hpp"
#include "json/write.hpp"
#include "quillet/base/errors.hpp"

namespace quillet {

// Reads exactly one document (white space around it allowed; at most 127
// nested objects and arrays). A repeated member name keeps its later value.
// Errors are OtherErrors with the reader's description, line and column.
Result<json::Value> parse_json(std::string_view text);

// Compact text: no white space, members in their (sorted) order, floats in
// plain decimal with a fraction ("1.5", "2.0", "10000000000000000.0").
inline std::string json_text(const json::Value& value) { return json::to_compact(value, json::FloatForm::plain); }

}  // namespace quillet
