/*
 * Recognises identifiers by their prefix, canonical or legacy, and sorts them by the word that
 * opens their body. The readers build on one step that strips the prefix and a second that cuts
 * the query and fragment, so both spellings of an identifier give the same answers. Views handed
 * back point into the caller's text and must not outlive it. The builders at the end join or swap
 * prefixes without checking the body.
 */
#include "quillet/base/identifiers.hpp"

#include <array>
#include <utility>

namespace quillet::identifiers {
namespace {

constexpr std::string_view kUrlForm = "quillet://";

// The body after whichever prefix the text carries; nothing for non-identifiers.
std::optional<std::string_view> body_of(std::string_view text) {
  if (text.starts_with(kCanonicalPrefix) && !text.starts_with(kUrlForm)) {
    return text.substr(kCanonicalPrefix.size());
  }
  if (text.starts_with(kLegacyPrefix)) return text.substr(kLegacyPrefix.size());
  return std::nullopt;
}

std::string_view cut_query_and_fragment(std::string_view text) {
  // Cuts at whichever mark comes first: "a#b?c" gives "a". With neither mark, find_first_of gives
  // npos and the whole text stays.
  return text.substr(0, text.find_first_of("?#"));
}

// The rest of the head after `word`, when something follows it.
std::optional<std::string_view> after_kind_word(std::string_view text, std::string_view word) {
  auto head = identifier_body(text);
  if (!head || !head->starts_with(word) || head->size() == word.size()) return std::nullopt;
  return head->substr(word.size());
}

constexpr std::array<std::pair<std::string_view, IdentifierKind>, 6> kKindWords{{
    {"agent:", IdentifierKind::Agent},
    {"commit:", IdentifierKind::Commit},
    {"blob:", IdentifierKind::Blob},
    {"prop:", IdentifierKind::Prop},
    {"lens:", IdentifierKind::Lens},
    {"node:", IdentifierKind::Node},
}};

}  // namespace

// Looks at the prefix alone, so it also holds for texts whose kind is Invalid.
bool is_quillet_identifier(std::string_view text) { return body_of(text).has_value(); }

std::optional<std::string_view> identifier_body(std::string_view text) {
  auto body = body_of(text);
  if (!body) return std::nullopt;
  return cut_query_and_fragment(*body);
}

// No value means the text is no identifier; Invalid means it has the prefix but a malformed body.
// The body "agent:k" is an Agent, "agent:" and "foo:x" are Invalid, and "abc?x=a:b" is a Resource,
// since its colon goes with the query.
std::optional<IdentifierKind> identifier_kind(std::string_view text) {
  auto head = identifier_body(text);
  if (!head) return std::nullopt;
  if (head->empty()) return IdentifierKind::Invalid;
  for (const auto& [word, kind] : kKindWords) {
    if (head->starts_with(word)) {
      return head->size() == word.size() ? IdentifierKind::Invalid : kind;
    }
  }
  return head->find(':') == std::string_view::npos ? IdentifierKind::Resource : IdentifierKind::Invalid;
}

bool is_agent_id(std::string_view text) { return identifier_kind(text) == IdentifierKind::Agent; }
bool is_prop_id(std::string_view text) { return identifier_kind(text) == IdentifierKind::Prop; }
bool is_lens_id(std::string_view text) { return identifier_kind(text) == IdentifierKind::Lens; }

// Gives the key as written, neither decoded nor checked. An identifier of another kind, or one
// with nothing after "agent:", gives no value.
std::optional<std::string_view> agent_public_key(std::string_view text) {
  return after_kind_word(text, "agent:");
}
std::optional<std::string_view> commit_signature(std::string_view text) {
  return after_kind_word(text, "commit:");
}
std::optional<std::string_view> lens_hash_hex(std::string_view text) {
  return after_kind_word(text, "lens:");
}
std::optional<std::string_view> prop_hash_hex(std::string_view text) {
  return after_kind_word(text, "prop:");
}

// The inverse of commit_signature, as long as the signature holds no "?" or "#", at which reading
// would stop.
std::string commit_subject(std::string_view signature) {
  std::string out{kCanonicalPrefix};
  out += "commit:";
  out += signature;
  return out;
}

std::string resource_subject(std::string_view body) {
  std::string out{kCanonicalPrefix};
  out += body;
  return out;
}

// Swaps the prefix only; body, query and fragment are kept, and a text without the legacy prefix
// comes back as it was.
std::string canonicalize_scheme(std::string_view text) {
  if (!text.starts_with(kLegacyPrefix)) return std::string{text};
  return resource_subject(text.substr(kLegacyPrefix.size()));
}

std::string to_legacy_scheme(std::string_view text) {
  if (!text.starts_with(kCanonicalPrefix) || text.starts_with(kUrlForm)) return std::string{text};
  std::string out{kLegacyPrefix};
  out += text.substr(kCanonicalPrefix.size());
  return out;
}

bool is_identifier_path_form(std::string_view path) {
  return path.starts_with('/') && is_quillet_identifier(path.substr(1));
}

bool is_identifier_resolution_path(std::string_view path) {
  // The query goes first, so "/resource?x=1" matches. The three fixed paths are compared whole,
  // while the path form needs only an identifier after the slash.
  const std::string_view bare = cut_query_and_fragment(path);
  return bare == "/did" || bare == "/quillet" || bare == "/resource" || is_identifier_path_form(bare);
}

}  // namespace quillet::identifiers
