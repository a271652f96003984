#pragma once
// The library's own identifier scheme: "quillet:" identifiers (and their legacy
// spelling "did:qd:") for agents, commits, blobs, properties, lenses, nodes and
// self-certifying resources.
//
// Every function here is a pure function over text. Classification and
// extraction return views into the caller's text and allocate nothing; only
// commit_subject, resource_subject, canonicalize_scheme and to_legacy_scheme
// build a new string. Comparisons are exact and case-sensitive.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// The kind of an identifier. An empty optional (from identifier_kind) means the
// text is no identifier at all; `Invalid` means an identifier of the scheme
// whose head is malformed.
enum class IdentifierKind : std::uint8_t { Resource, Agent, Commit, Blob, Prop, Lens, Node, Invalid };

namespace identifiers {

inline constexpr std::string_view kCanonicalPrefix = "quillet:";
inline constexpr std::string_view kLegacyPrefix = "did:qd:";

// True when the text begins with "quillet:" but not "quillet://", or with
// "did:qd:".
bool is_quillet_identifier(std::string_view text);

// The head of an identifier: the text after the prefix, cut before the first
// "?" or "#". Nothing for a text that is no identifier.
std::optional<std::string_view> identifier_body(std::string_view text);

// Classifies an identifier by the kind word at the start of its head. Only the
// head is looked at, so a query or fragment never changes the kind; nothing
// after the kind word is examined.
std::optional<IdentifierKind> identifier_kind(std::string_view text);

bool is_agent_id(std::string_view text);
bool is_prop_id(std::string_view text);
bool is_lens_id(std::string_view text);

// The rest of the head after "agent:", "commit:", "lens:" or "prop:", when the
// head begins with that word and at least one character follows; both
// prefixes are accepted ("did:qd:agent:K?drive=D" gives "K").
std::optional<std::string_view> agent_public_key(std::string_view text);
std::optional<std::string_view> commit_signature(std::string_view text);
std::optional<std::string_view> lens_hash_hex(std::string_view text);
std::optional<std::string_view> prop_hash_hex(std::string_view text);

// "quillet:commit:" + signature.
std::string commit_subject(std::string_view signature);
// "quillet:" + body.
std::string resource_subject(std::string_view body);

// A text beginning with "did:qd:" gets the "quillet:" prefix instead (query and
// fragment kept); every other text is returned unchanged.
std::string canonicalize_scheme(std::string_view text);
// An identifier with the "quillet:" prefix gets "did:qd:" instead; every other
// text is returned unchanged.
std::string to_legacy_scheme(std::string_view text);

// True when the path is "/" followed by an identifier.
bool is_identifier_path_form(std::string_view path);
// True when the path, without query and fragment, is "/did", "/quillet",
// "/resource" or an identifier path form.
bool is_identifier_resolution_path(std::string_view path);

// The texts under which a public key may have been written: the key as given,
// then its URL-safe unpadded, standard padded, URL-safe padded and standard
// unpadded encodings, without repeats. Empty when the key is not base64.
std::vector<std::string> agent_pubkey_spellings(std::string_view public_key);

}  // namespace identifiers
}  // namespace quillet
