#pragma once
// The few rules of the "quillet:" identifier scheme that the data model needs
// (canonical prefix and identifier kinds). Private to the library.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillet::detail {

inline constexpr std::string_view kScheme = "quillet:";
inline constexpr std::string_view kLegacyScheme = "did:qd:";

// True for "quillet:..." (but not "quillet://...") and "did:qd:...".
inline bool is_identifier_text(std::string_view text) {
  return (text.starts_with(kScheme) && !text.starts_with("quillet://")) || text.starts_with(kLegacyScheme);
}

// "did:qd:{rest}" becomes "quillet:{rest}"; anything else is copied.
inline std::string canonicalize_scheme(std::string_view text) {
  if (text.starts_with(kLegacyScheme)) return std::string(kScheme) + std::string(text.substr(kLegacyScheme.size()));
  return std::string(text);
}

// "quillet:{rest}" becomes "did:qd:{rest}"; anything else is copied.
inline std::string to_legacy_scheme(std::string_view text) {
  if (text.starts_with(kScheme)) return std::string(kLegacyScheme) + std::string(text.substr(kScheme.size()));
  return std::string(text);
}

enum class IdentifierKind : std::uint8_t {
  Resource = 0, Agent = 1, Commit = 2, Blob = 3, Property = 4, Lens = 5, Node = 6, Invalid = 7, NotIdentifier = 255,
};

inline IdentifierKind identifier_kind(std::string_view text) {
  std::string_view body;
  if (text.starts_with("quillet://")) return IdentifierKind::NotIdentifier;
  if (text.starts_with(kScheme))
    body = text.substr(kScheme.size());
  else if (text.starts_with(kLegacyScheme))
    body = text.substr(kLegacyScheme.size());
  else
    return IdentifierKind::NotIdentifier;
  body = body.substr(0, body.find_first_of("?#"));
  if (body.empty()) return IdentifierKind::Invalid;
  struct Prefix {
    std::string_view text;
    IdentifierKind kind;
  };
  static constexpr Prefix kPrefixes[] = {{"agent:", IdentifierKind::Agent}, {"commit:", IdentifierKind::Commit},
                                         {"blob:", IdentifierKind::Blob},   {"prop:", IdentifierKind::Property},
                                         {"lens:", IdentifierKind::Lens},   {"node:", IdentifierKind::Node}};
  for (const auto& p : kPrefixes)
    if (body.starts_with(p.text)) return body.size() > p.text.size() ? p.kind : IdentifierKind::Invalid;
  return body.find(':') == std::string_view::npos ? IdentifierKind::Resource : IdentifierKind::Invalid;
}

}  // namespace quillet::detail
