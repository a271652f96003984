/*
 * Derives a lens's ID from its content and checks IDs against it. lens_id canonicalizes both
 * property identifiers, normalizes the transform by parsing it and writing it back, and hashes the
 * canonical JSON of the three. verify_lens_genesis pulls those inputs out of a resource's propvals
 * and hands them to verify_lens_id, which recomputes the ID and compares. Since the ID fixes the
 * content, check_lens_identity_unchanged refuses edits to the fields behind it, and also to the
 * parent, which is not hashed.
 */
#include <fmt/format.h>

#include <array>

#include "crypto/blake3.hpp"
#include "encoding/bytes.hpp"
#include "encoding/hex.hpp"
#include "json/write.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/base/identity_constants.hpp"
#include "quillet/lens/lens.hpp"
#include "quillet/resources/identity_text.hpp"
#include "quillet/resources/resources.hpp"

namespace quillet::lens {
namespace {

struct IdentityField {
  std::string_view name;
  std::string_view property;
};

// The properties a lens's identity rests on, in the order changes are reported.
constexpr std::array<IdentityField, 4> kIdentityFields{{
    {"parent", urls::PARENT}, {"lensFrom", LENS_FROM}, {"lensTo", LENS_TO}, {"lensTransform", LENS_TRANSFORM}}};

// Upper-case digits fail, so a hash has one accepted spelling.
bool is_lowercase_hex64(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

Result<std::string> lens_id(std::string_view from, std::string_view to, const json::Value& transform) {
  if (from.empty() || to.empty()) return fail("A lens needs a `from` and a `to` property");
  std::string from_id = identifiers::canonicalize_scheme(from);
  std::string to_id = identifiers::canonicalize_scheme(to);
  // Compared after canonicalizing, so two spellings of one property are refused as well.
  if (from_id == to_id) return fail("A lens cannot map a property onto itself");
  // Hashing the parsed form instead of the input lets equal transforms share an ID: a repeated key
  // counts once with its last value, and an unknown field is an error, not a hidden difference.
  auto parsed = Transform::parse(transform);
  if (!parsed) return std::unexpected(parsed.error());
  json::Object document{{"from", json::Value(std::move(from_id))},
                        {"to", json::Value(std::move(to_id))},
                        {"transform", parsed->to_json()}};
  auto canonical = json::to_canonical(json::Value(std::move(document)));
  if (!canonical) return fail(fmt::format("Could not canonicalize lens identity: {}", canonical.error().message));
  // The context string separates these hashes from BLAKE3 hashes of the same bytes made for other
  // purposes; changing it changes every lens ID.
  auto hash = crypto::blake3_derive_key(identity_constants::kLensIdentityContext, encoding::as_bytes(*canonical));
  return "quillet:lens:" + encoding::to_hex(hash);
}

bool is_lens_id(std::string_view id) {
  auto hex = identifiers::lens_hash_hex(id);
  return hex && is_lowercase_hex64(*hex);
}

Status verify_lens_id(std::string_view id, std::string_view from, std::string_view to, const json::Value& transform) {
  if (!is_lens_id(id)) return fail(fmt::format("Not a lens identifier: '{}'", id));
  auto expected = lens_id(from, to, transform);
  if (!expected) return std::unexpected(expected.error());
  // The comparison is on text, so the given id is brought to its canonical scheme first.
  if (identifiers::canonicalize_scheme(id) != *expected)
    return fail(fmt::format("Lens ID mismatch: '{}' is not the hash of its from, to and transform (expected '{}')",
                            id, *expected));
  return {};
}

Status verify_lens_genesis(std::string_view subject, const PropVals& propvals) {
  auto get = [&](std::string_view name, std::string_view property) -> Result<const Value*> {
    auto it = propvals.find(property);
    if (it == propvals.end())
      return fail(fmt::format("Lens {} has no {}; its ID is derived from lensFrom, lensTo and lensTransform", subject,
                              name));
    return &it->second;
  };
  auto from = get("lensFrom", LENS_FROM);
  if (!from) return std::unexpected(from.error());
  auto to = get("lensTo", LENS_TO);
  if (!to) return std::unexpected(to.error());
  auto transform_value = get("lensTransform", LENS_TRANSFORM);
  if (!transform_value) return std::unexpected(transform_value.error());
  auto transform = transform_json(**transform_value);
  if (!transform) return std::unexpected(transform.error());
  // The parent is not part of the hash, yet it must be present; its value is not looked at here.
  if (auto parent = get("parent", urls::PARENT); !parent) return std::unexpected(parent.error());
  return verify_lens_id(subject, (*from)->to_string(), (*to)->to_string(), *transform);
}

Status check_lens_identity_unchanged(const Resource& old_state, const Resource& new_state) {
  for (const auto& field : kIdentityFields)
    if (identity_text(old_state, field.property) != identity_text(new_state, field.property))
      return fail(fmt::format("Cannot change the {} of lens {}: a lens's identity cannot change", field.name,
                              new_state.subject().to_string()));
  return {};
}

}  // namespace quillet::lens
