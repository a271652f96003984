/*
 * Parses JSON text into a value with sorted members, keeping the last of any duplicate names.
 */
#include "quillet/model/json_text.hpp"

#include "json/read.hpp"

namespace quillet {

Result<json::Value> parse_json(std::string_view text) {
  auto value = json::parse(text, {.duplicates = json::Duplicates::last_wins, .sort_members = true});
  if (!value) return fail(value.error().display());
  return std::move(*value);
}

}  // namespace quillet
