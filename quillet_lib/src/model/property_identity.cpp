/*
 * Derives a property's identifier from its ontology, shortname and datatype, and checks given
 * identifiers against it. property_id validates the inputs, writes them as canonical JSON and puts
 * the hash of those bytes in hex after a fixed prefix. verify_property_id first checks the form of
 * the subject, then computes the identifier again and compares, so both directions share one
 * derivation.
 */
#include "quillet/model/property_identity.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/blake3.hpp"
#include "encoding/bytes.hpp"
#include "encoding/hex.hpp"
#include "json/write.hpp"
#include "platform/utf8.hpp"
#include "quillet/model/datatype.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/base/identity_constants.hpp"

namespace quillet::property_identity {
namespace {

constexpr std::string_view kPropPrefix = "quillet:prop:";
// A 32-byte hash at two hex digits per byte.
constexpr std::size_t kHashHexDigits = 64;

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[a-z0-9]+(?:-[a-z0-9]+)*$ : no empty group, no leading, trailing or double dash.
bool is_valid_shortname(std::string_view s) {
  bool group_open = false;  // the current group has at least one character
  for (char c : s) {
    if (is_lower_alnum(c)) {
      group_open = true;
    } else if (c == '-' && group_open) {
      group_open = false;
    } else {
      return false;
    }
  }
  // False for empty text and after a trailing dash: "a-b" ends inside a group, "a-" does not.
  return group_open;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

Result<std::string> property_id(std::string_view ontology, std::string_view shortname, std::string_view datatype) {
  if (!is_valid_shortname(shortname)) return fail(fmt::format("Not a valid shortname: '{}'", shortname));
  // The datatype must equal a table URL exactly; a bare name such as "slug" is refused.
  if (datatype::match_datatype(datatype).kind() == DataType::Kind::Unsupported) {
    return fail(fmt::format("Unknown datatype: '{}'", datatype));
  }

  // Canonical JSON is defined over Unicode text only; hashing other bytes would
  // give an identifier no other implementation could reproduce.
  if (!platform::utf8::is_valid(ontology)) {
    return fail("Could not canonicalize property identity: ontology is not valid UTF-8");
  }
  // These member names and values are the hashed input, so changing any of them changes the
  // resulting identifiers. The ontology's scheme is canonicalized first, so that spellings with
  // the same canonical form share one identifier.
  const json::Value document{json::Object{
      {"datatype", json::Value{datatype}},
      {"ontology", json::Value{identifiers::canonicalize_scheme(ontology)}},
      {"shortname", json::Value{shortname}},
  }};
  auto canonical = json::to_canonical(document);
  if (!canonical) return fail("Could not canonicalize property identity: " + canonical.error().display());

  const auto hash =
      crypto::blake3_derive_key(identity_constants::kPropertyIdentityContext, encoding::as_bytes(*canonical));
  return std::string{kPropPrefix} + encoding::to_hex(hash);
}

// Checks the form only; whether the hash belongs to a given property is decided in
// verify_property_id.
bool is_property_id(std::string_view text) {
  auto hash = identifiers::prop_hash_hex(text);
  return hash && hash->size() == kHashHexDigits && std::all_of(hash->begin(), hash->end(), is_lower_hex);
}

Status verify_property_id(std::string_view subject, std::string_view ontology, std::string_view shortname,
                          std::string_view datatype) {
  if (!is_property_id(subject)) return fail(fmt::format("Not a property identifier: '{}'", subject));
  auto computed = property_id(ontology, shortname, datatype);
  if (!computed) return std::unexpected(computed.error());
  // The subject's scheme is canonicalized before comparing, so a different spelling of the scheme
  // alone is no mismatch.
  if (identifiers::canonicalize_scheme(subject) != *computed) {
    return fail(fmt::format(
        "Property ID mismatch: '{}' is not the hash of its ontology, shortname and datatype (expected '{}')", subject,
        *computed));
  }
  return {};
}

}  // namespace quillet::property_identity
