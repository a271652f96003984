// Identities fixed at birth: property and lens identifiers are hashes of the
// fields that define them, so those fields may never change.
#include <fmt/format.h>

#include <array>

#include "json/write.hpp"
#include "quillet/commits.hpp"
#include "quillet/identifiers.hpp"
#include "quillet/property_identity.hpp"
#include "quillet/urls.hpp"

namespace quillet::commit {
namespace {

struct IdentityField {
  std::string_view name;
  std::string_view property;
};

constexpr std::string_view kLensFrom = QUILLET_VOCABULARY_ORIGIN "/properties/lensFrom";
constexpr std::string_view kLensTo = QUILLET_VOCABULARY_ORIGIN "/properties/lensTo";
constexpr std::string_view kLensTransform = QUILLET_VOCABULARY_ORIGIN "/properties/lensTransform";

constexpr std::array<IdentityField, 3> kPropertyFields{{
    {"parent", urls::PARENT}, {"shortname", urls::SHORTNAME}, {"datatype", urls::DATATYPE_PROP}}};
constexpr std::array<IdentityField, 4> kLensFields{{
    {"parent", urls::PARENT}, {"lensFrom", kLensFrom}, {"lensTo", kLensTo}, {"lensTransform", kLensTransform}}};

bool is_lowercase_hex64(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A field as compared across two states: JSON in canonical form, anything
// else as display text in the canonical identifier scheme.
std::optional<std::string> identity_text(const Resource& resource, std::string_view property) {
  auto value = resource.get(property);
  if (!value) return std::nullopt;
  if (value->get().kind() == Value::Kind::Json) {
    auto canonical = json::to_canonical(value->get().as_json());
    if (canonical) return std::move(*canonical);
  }
  return identifiers::canonicalize_scheme(value->get().to_string());
}

}  // namespace

bool is_content_addressed_id(std::string_view identifier) {
  auto kind = identifiers::identifier_kind(identifier);
  return kind == IdentifierKind::Prop || kind == IdentifierKind::Lens;
}

Status verify_content_addressed_genesis(std::string_view subject, const PropVals& propvals) {
  if (identifiers::identifier_kind(subject) == IdentifierKind::Lens) return verify_lens_genesis(subject, propvals);
  return verify_property_genesis(subject, propvals);
}

Status verify_property_genesis(std::string_view subject, const PropVals& propvals) {
  std::array<std::string, 3> texts;
  for (std::size_t i = 0; i < kPropertyFields.size(); ++i) {
    auto it = propvals.find(kPropertyFields[i].property);
    if (it == propvals.end())
      return fail(fmt::format("Property {} has no {}; its ID is derived from parent, shortname and datatype", subject,
                              kPropertyFields[i].name));
    texts[i] = it->second.to_string();
  }
  return property_identity::verify_property_id(subject, texts[0], texts[1], texts[2]);
}

Status check_property_identity_unchanged(const Resource& updated, const Resource& existing) {
  for (const auto& field : kPropertyFields) {
    if (identity_text(updated, field.property) != identity_text(existing, field.property))
      return fail(fmt::format("Cannot change the {} of property {}: a property's identity cannot change", field.name,
                              existing.subject().to_string()));
  }
  return {};
}

Status verify_lens_genesis(std::string_view subject, const PropVals& propvals) {
  for (std::string_view name : {"lensFrom", "lensTo", "lensTransform", "parent"}) {
    auto field = std::find_if(kLensFields.begin(), kLensFields.end(), [&](const auto& f) { return f.name == name; });
    if (!propvals.contains(field->property))
      return fail(fmt::format("Lens {} has no {}; its ID is derived from lensFrom, lensTo and lensTransform", subject,
                              name));
  }
  auto hash = identifiers::lens_hash_hex(subject);
  if (identifiers::identifier_kind(subject) != IdentifierKind::Lens || !hash || !is_lowercase_hex64(*hash))
    return fail(fmt::format("Not a lens identifier: '{}'", subject));
  // The hash over from, to and transform is the lens module's to derive; it
  // checks it again when it registers the lens.
  return {};
}

Status check_lens_identity_unchanged(const Resource& existing, const Resource& updated) {
  for (const auto& field : kLensFields) {
    if (identity_text(existing, field.property) != identity_text(updated, field.property))
      return fail(fmt::format("Cannot change the {} of lens {}: a lens's identity cannot change", field.name,
                              updated.subject().to_string()));
  }
  return {};
}

}  // namespace quillet::commit
