/*
 * Gives the text that identifies a property's value: canonical JSON for a JSON value, or else its
 * plain text with the scheme canonicalised, also when the JSON form fails.
 */
#include "quillet/resources/identity_text.hpp"

#include "json/write.hpp"
#include "quillet/base/identifiers.hpp"

namespace quillet {

std::optional<std::string> identity_text(const Resource& resource, std::string_view property) {
  auto value = resource.get(property);
  if (!value) return std::nullopt;
  if (value->get().kind() == Value::Kind::Json) {
    auto canonical = json::to_canonical(value->get().as_json());
    if (canonical) return std::move(*canonical);
  }
  return identifiers::canonicalize_scheme(value->get().to_string());
}

}  // namespace quillet
