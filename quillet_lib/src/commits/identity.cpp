// Identities fixed at birth: property and lens identifiers are hashes of the
// fields that define them, so those fields may never change.
#include <fmt/format.h>

#include <array>

#include "quillet/commits/commits.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/lens/lens.hpp"
#include "quillet/model/property_identity.hpp"
#include "quillet/resources/identity_text.hpp"
#include "quillet/base/urls.hpp"

namespace quillet::commit {
namespace {

// Ties a property or lens to its identifier at two moments: a genesis commit must carry fields
// that yield its subject, and a later commit must leave those fields as stored. Both property
// checks walk one table, so creation and update cover the same fields. Lens subjects are handed on
// to the lens module.
struct IdentityField {
  std::string_view name;
  std::string_view property;
};

// The order matters: verify_property_genesis fills texts by this index and passes 0, 1 and 2 on as
// parent, shortname and datatype.
constexpr std::array<IdentityField, 3> kPropertyFields{{
    {"parent", urls::PARENT}, {"shortname", urls::SHORTNAME}, {"datatype", urls::DATATYPE_PROP}}};

}  // namespace

// Commit validation gives subjects that pass this no life start and carries no held updates into
// them.
bool is_content_addressed_id(std::string_view identifier) {
  auto kind = identifiers::identifier_kind(identifier);
  return kind == IdentifierKind::Prop || kind == IdentifierKind::Lens;
}

// Whatever is not a lens is checked as a property, so callers first make sure the subject is one
// of the two.
Status verify_content_addressed_genesis(std::string_view subject, const PropVals& propvals) {
  if (identifiers::identifier_kind(subject) == IdentifierKind::Lens) return verify_lens_genesis(subject, propvals);
  return verify_property_genesis(subject, propvals);
}

Status verify_property_genesis(std::string_view subject, const PropVals& propvals) {
  std::array<std::string, 3> texts;
  for (std::size_t i = 0; i < kPropertyFields.size(); ++i) {
    auto it = propvals.find(kPropertyFields[i].property);
    // An absent field is refused here, not passed on as empty text.
    if (it == propvals.end())
      return fail(fmt::format("Property {} has no {}; its ID is derived from parent, shortname and datatype", subject,
                              kPropertyFields[i].name));
    texts[i] = it->second.to_string();
  }
  return property_identity::verify_property_id(subject, texts[0], texts[1], texts[2]);
}

Status check_property_identity_unchanged(const Resource& updated, const Resource& existing) {
  for (const auto& field : kPropertyFields) {
    // Stops at the first difference in table order, so a changed parent is reported before a
    // changed shortname.
    if (identity_text(updated, field.property) != identity_text(existing, field.property))
      return fail(fmt::format("Cannot change the {} of property {}: a property's identity cannot change", field.name,
                              existing.subject().to_string()));
  }
  return {};
}

// Lens identities are the lens module's: it derives the hash and checks it.
Status verify_lens_genesis(std::string_view subject, const PropVals& propvals) {
  // Without the lens:: qualifier this call would find this same function and recurse.
  return lens::verify_lens_genesis(subject, propvals);
}

Status check_lens_identity_unchanged(const Resource& existing, const Resource& updated) {
  return lens::check_lens_identity_unchanged(existing, updated);
}

}  // namespace quillet::commit
