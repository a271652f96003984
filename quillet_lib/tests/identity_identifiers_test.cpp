/*
 * Checks how identifier text is sorted into kinds, taken apart, rewritten between the `quillet:`
 * and `did:qd:` prefixes, and recognised in request paths. Each test feeds literal inputs to free
 * functions and shares no state with the others, so they can run in any order. The same line
 * between identifiers and plain URLs runs through them: a prefix followed by `//` is treated as
 * another scheme's URL.
 */
#include <gtest/gtest.h>

#include "quillet/base/identifiers.hpp"

namespace quillet::identifiers {
namespace {

using K = IdentifierKind;

TEST(IdentityIdentifiers, KindTable) {
  struct Case {
    std::string_view text;
    std::optional<K> kind;
  };
  // Nullopt means the text is no identifier at all: the prefix is absent, in other letter case, or
  // followed by `//`. Invalid means the prefix matched but the rest was refused, as with
  // `quillet:agent:`, which has an empty key. A colon after `?` or `#` does not count towards the
  // kind, so `quillet:abc?x=a:b` is a Resource, while `quillet:foo:bar` is Invalid.
  const Case cases[] = {
      {"quillet://host/x", std::nullopt},
      {"Quillet:agent:K", std::nullopt},
      {"DID:QD:agent:K", std::nullopt},
      {"", std::nullopt},
      {"quillet", std::nullopt},
      {"did:qd", std::nullopt},
      {"https://example.com/x", std::nullopt},
      {"quillet:/x", K::Resource},
      {"quillet:", K::Invalid},
      {"did:qd:", K::Invalid},
      {"quillet:?x", K::Invalid},
      {"quillet:#x", K::Invalid},
      {"quillet:agent:", K::Invalid},
      {"quillet:agent:K", K::Agent},
      {"quillet:agent:K?drive=D", K::Agent},
      {"quillet:agent:a:b", K::Agent},
      {"quillet:agent:?drive=D", K::Invalid},
      {"quillet:agent", K::Resource},
      {"quillet:agents:x", K::Invalid},
      {"quillet:foo:bar", K::Invalid},
      {"quillet:blob", K::Resource},
      {"quillet:blob:", K::Invalid},
      {"quillet:blob:abc", K::Blob},
      {"quillet:prop:abc", K::Prop},
      {"quillet:lens:abc", K::Lens},
      {"quillet:node:abc", K::Node},
      {"did:qd:commit:S", K::Commit},
      {"quillet:abc?x=a:b", K::Resource},
      {"quillet:abc#a:b", K::Resource},
      {"quillet:?a", K::Invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identifier_kind(c.text), c.kind) << c.text;
    // Invalid identifiers still count as identifiers here, because has_value() is true for
    // K::Invalid.
    EXPECT_EQ(is_quillet_identifier(c.text), c.kind.has_value()) << c.text;
  }
  EXPECT_TRUE(is_agent_id("did:qd:agent:K"));
  EXPECT_FALSE(is_agent_id("quillet:agent:"));
  EXPECT_TRUE(is_prop_id("quillet:prop:x"));
  EXPECT_TRUE(is_lens_id("quillet:lens:x#f"));
}

TEST(IdentityIdentifiers, ExtractorsWorkOnTheHeadUnderBothPrefixes) {
  // The head ends at the first `?` or `#`, and the body is what lies between the prefix and that
  // point.
  EXPECT_EQ(identifier_body("quillet:agent:K?drive=D"), "agent:K");
  EXPECT_EQ(identifier_body("did:qd:abc#f"), "abc");
  EXPECT_EQ(identifier_body("quillet://x"), std::nullopt);
  EXPECT_EQ(agent_public_key("did:qd:agent:K?drive=D"), "K");
  EXPECT_EQ(agent_public_key("quillet:agent:"), std::nullopt);
  // Once `#f` is cut off the key is empty, which gives nullopt and not an empty view.
  EXPECT_EQ(agent_public_key("quillet:agent:#f"), std::nullopt);
  EXPECT_EQ(agent_public_key("quillet:commit:S"), std::nullopt);
  EXPECT_EQ(commit_signature("did:qd:commit:S"), "S");
  EXPECT_EQ(lens_hash_hex("quillet:lens:xyz"), "xyz");
  EXPECT_EQ(lens_hash_hex("quillet:lens:"), std::nullopt);
  EXPECT_EQ(prop_hash_hex("quillet:prop:ab#c"), "ab");
  EXPECT_EQ(prop_hash_hex("https://x/prop:ab"), std::nullopt);

  // The extracted part is a view into the caller's text.
  const std::string text = "quillet:agent:KEY";
  // Comparing addresses proves that nothing was copied: `quillet:` is 8 characters and `agent:` is
  // 6, so the key starts at offset 14. The caller's text must outlive the view.
  EXPECT_EQ(agent_public_key(text)->data(), text.data() + 14);
}

TEST(IdentityIdentifiers, SchemeRewriting) {
  struct Case {
    std::string_view text, canonical, legacy;
  };
  // Only the leading prefix is rewritten; the `did:qd:D` inside the query stays as it is in both
  // directions. Text that already has the wanted prefix, or is no identifier, comes back
  // unchanged.
  const Case cases[] = {
      {"did:qd:commit:S", "quillet:commit:S", "did:qd:commit:S"},
      {"quillet:commit:S", "quillet:commit:S", "did:qd:commit:S"},
      {"did:qd:", "quillet:", "did:qd:"},
      {"quillet:", "quillet:", "did:qd:"},
      {"did:qd:agent:K?drive=did:qd:D#f", "quillet:agent:K?drive=did:qd:D#f",
       "did:qd:agent:K?drive=did:qd:D#f"},
      {"quillet://host/x", "quillet://host/x", "quillet://host/x"},
      {"https://h/did:qd:x", "https://h/did:qd:x", "https://h/did:qd:x"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalize_scheme(c.text), c.canonical) << c.text;
    EXPECT_EQ(to_legacy_scheme(c.text), c.legacy) << c.text;
  }
  EXPECT_EQ(commit_subject("S"), "quillet:commit:S");
  EXPECT_EQ(resource_subject("abc"), "quillet:abc");
}

TEST(IdentityIdentifiers, ResolutionPaths) {
  for (std::string_view yes : {"/did", "/quillet", "/resource", "/resource?subject=x",
                               "/quillet:agent:K#f", "/did:qd:x", "/quillet:"}) {
    EXPECT_TRUE(is_identifier_resolution_path(yes)) << yes;
  }
  // Fixed paths must match whole, apart from a query: `/resource?subject=x` passes, but
  // `/resources` and `/did/` do not.
  for (std::string_view no : {"/did/", "/resources", "/quillet://x", "", "/", "did:qd:x", "/x"}) {
    EXPECT_FALSE(is_identifier_resolution_path(no)) << no;
  }
  // The path form needs both the leading slash and an identifier right after it.
  EXPECT_TRUE(is_identifier_path_form("/quillet:x?y"));
  EXPECT_FALSE(is_identifier_path_form("/quillet://host"));
  EXPECT_FALSE(is_identifier_path_form("quillet:x"));
}

}  // namespace
}  // namespace quillet::identifiers
