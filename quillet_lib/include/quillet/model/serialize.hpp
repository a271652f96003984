#pragma once
// JSON-QD writer: the JSON form of values and of whole property maps (part
// of model: a nested resource's value writes its text through it). Objects
// keep their members in ascending byte order, so the text of a map does not
// depend on the order it was filled in.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillet/base/errors.hpp"
#include "quillet/model/json_text.hpp"
#include "quillet/model/values.hpp"

namespace quillet::serialize {

// Base URL used when a resource or nested map is written without one; also
// the server URL of a store that has none.
inline constexpr std::string_view PLACEHOLDER_BASE = "http://localhost";

// The JSON form of a CRDT document's bytes: standard base64 with padding.
json::Value crdt_doc_json(std::span<const std::uint8_t> bytes);

// A member of an object text whose value is a CRDT document's bytes.
struct CrdtDocMember {
  std::string_view name;
  std::span<const std::uint8_t> bytes;
};

enum class TextForm : std::uint8_t {
  compact,    // json_text's form
  canonical,  // json::to_canonical's form
};

// Appends the text of `object` (members sorted by name, each once) with the
// members of `docs` (sorted by name, each once) at their places, a document
// replacing a member of its name. The documents' base64 texts are written
// straight from the text this thread keeps for the last bytes it encoded,
// never copied into a JSON value. Fails only for canonical text holding a
// number it has no form for.
Status append_object_text(std::string& out, const json::Object& object, std::span<const CrdtDocMember> docs,
                          TextForm form);

// With resolve_subjects, subjects are written resolved under base_url;
// otherwise as their stored URL text.
Result<json::Value> val_to_json_value(const Value& value, std::string_view base_url, bool resolve_subjects);

// One JSON-QD object; "@id" (when given) replaces a property of that name.
Result<json::Value> propvals_to_json_qd_map(const PropVals& propvals, std::optional<std::string> id,
                                     std::string_view base_url, bool resolve_subjects);
// The compact text of that object (json_text of propvals_to_json_qd_map),
// with `crdt_update`, when given, as its crdtUpdate member.
Result<std::string> propvals_to_json_qd_text(const PropVals& propvals, std::optional<std::string> id,
                                             std::string_view base_url, bool resolve_subjects,
                                             std::optional<std::span<const std::uint8_t>> crdt_update = std::nullopt);

}  // namespace quillet::serialize
