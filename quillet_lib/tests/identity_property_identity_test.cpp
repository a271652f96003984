/*
 * Checks that a property id is `quillet:prop:` followed by 64 hex digits, a BLAKE3 derive-key hash
 * over a canonical JSON document of ontology, shortname and datatype. The hash is compared with a
 * pinned value and with the separate b3sum command. The later tests cover which inputs are
 * refused, then pass ids made by property_id to is_property_id and verify_property_id.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "quillet/base/identity_constants.hpp"
#include "quillet/model/property_identity.hpp"
#include "quillet/base/urls.hpp"

namespace quillet::property_identity {
namespace {

// Gives the full datatype URL, since property_id refuses a bare name such as `string`.
std::string datatype(std::string_view name) { return std::string{urls::VOCABULARY_ORIGIN} + "/datatypes/" + std::string{name}; }

// Success becomes "ok", so a single text comparison covers both outcomes and a failing test prints
// the actual message.
std::string error_of(const auto& result) { return result ? "ok" : result.error().message; }

// What `b3sum --derive-key <context>` prints for the text, or nothing when the
// b3sum command is not installed.
std::optional<std::string> b3sum_derive_key(std::string_view text) {
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's input.
  const auto path = std::filesystem::temp_directory_path() / ("identity-b3sum-" + std::to_string(getpid()));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before b3sum reads it.
  std::ofstream(path, std::ios::binary) << text;
  const std::string cmd = "b3sum --no-names --derive-key '" + std::string{identity_constants::kPropertyIdentityContext} +
                          "' '" + path.string() + "' 2>/dev/null";
  std::array<char, 128> line{};
  std::string out;
  if (FILE* pipe = popen(cmd.c_str(), "r")) {
    while (fgets(line.data(), line.size(), pipe)) out += line.data();
    // A non-zero exit, as when the shell cannot find b3sum, drops any partial output, so the
    // length check below returns nullopt.
    if (pclose(pipe) != 0) out.clear();
  }
  std::filesystem::remove(path);
  if (out.size() < 64) return std::nullopt;
  // The default digest is 32 bytes, printed as 64 hex digits; cutting there also drops the
  // newline.
  return out.substr(0, 64);
}

TEST(IdentityPropertyId, PinnedIdentifier) {
  // Pins the property-identity context: every store sharing property ids
  // depends on this exact value.
  EXPECT_EQ(property_id("quillet:ontology1", "name", datatype("string")),
            "quillet:prop:9ddab0c2bd5615ec273edee404161f90182e36a8d9ed735b47813691cb450b68");
}

TEST(IdentityPropertyId, EqualsB3sumOverTheCanonicalDocument) {
  struct Case {
    std::string ontology, shortname, datatype, canonical_document;
  };
  const Case cases[] = {
      {"did:qd:ontology1", "name", datatype("string"),
       R"({"datatype":")" + datatype("string") + R"(","ontology":"quillet:ontology1","shortname":"name"})"},
      {"https://h.example/o/\"q\\\x01\t\xC3\xA9/", "a-b-c", datatype("localizedText"),
       R"({"datatype":")" + datatype("localizedText") +
           R"(","ontology":"https://h.example/o/\"q\\\u0001\t)" "\xC3\xA9" R"(/","shortname":"a-b-c"})"},
      {"", "a1", datatype("quilletURL"),
       R"({"datatype":")" + datatype("quilletURL") + R"(","ontology":"","shortname":"a1"})"},
  };
  for (const auto& c : cases) {
    auto id = property_id(c.ontology, c.shortname, c.datatype);
    ASSERT_TRUE(id) << id.error().message;
    // `quillet:prop:` is 13 characters, followed by the 64 digits.
    ASSERT_EQ(id->size(), 13u + 64u);
    auto expected = b3sum_derive_key(c.canonical_document);
    // Skipping returns from the test, so without b3sum only the first case has its id and length
    // checked.
    if (!expected) GTEST_SKIP() << "b3sum not installed";
    EXPECT_EQ(*id, "quillet:prop:" + *expected) << c.canonical_document;
  }
}

TEST(IdentityPropertyId, EachDefiningValueMatters) {
  const std::string base = property_id("https://h.example/o", "name", datatype("string")).value();
  EXPECT_EQ(property_id("https://h.example/o", "name", datatype("string")), base);
  EXPECT_NE(property_id("https://h.example/p", "name", datatype("string")), base);
  EXPECT_NE(property_id("https://h.example/o", "names", datatype("string")), base);
  EXPECT_NE(property_id("https://h.example/o", "name", datatype("slug")), base);
  // Both spellings of the ontology give one id because the prefix is made canonical before
  // hashing.
  EXPECT_EQ(property_id("did:qd:o", "name", datatype("string")), property_id("quillet:o", "name", datatype("string")));
}

TEST(IdentityPropertyId, RefusedInputs) {
  for (std::string_view ok : {"name", "a1", "is-a", "a-b-c", "0"}) {
    EXPECT_TRUE(property_id("quillet:o", ok, datatype("string"))) << ok;
  }
  // Accepted shortnames are lowercase letters and digits in groups joined by single hyphens, so a
  // leading, trailing or doubled hyphen is refused, and so is the empty name.
  for (std::string_view bad : {"", "Name", "a_b", "-a", "a-", "a--b", "a b", "-"}) {
    EXPECT_EQ(error_of(property_id("quillet:o", bad, datatype("string"))),
              "Not a valid shortname: '" + std::string{bad} + "'");
  }
  // The datatype must match a known URL exactly; even one trailing slash makes it unknown.
  for (const std::string& bad : {datatype("string") + "/", std::string{"string"}, std::string{}}) {
    EXPECT_EQ(error_of(property_id("quillet:o", "name", bad)), "Unknown datatype: '" + bad + "'");
  }
  // The byte 0xFF can never occur in UTF-8, so the JSON document cannot be built. Only the start
  // of the message is compared, leaving the detail after it free to change.
  EXPECT_TRUE(error_of(property_id("quillet:\xFF", "name", datatype("string")))
                  .starts_with("Could not canonicalize property identity: "));
}

TEST(IdentityPropertyId, RecognitionAndVerification) {
  const std::string id = property_id("quillet:o", "name", datatype("string")).value();
  const std::string hex = id.substr(13);
  EXPECT_TRUE(is_property_id(id));
  EXPECT_TRUE(is_property_id("did:qd:prop:" + hex));
  EXPECT_TRUE(is_property_id(id + "?drive=x"));
  EXPECT_TRUE(is_property_id(id + "#f"));
  // One digit short, then one digit too many: the length must be exactly 64.
  EXPECT_FALSE(is_property_id(id.substr(0, id.size() - 1)));
  EXPECT_FALSE(is_property_id(id + "0"));
  std::string upper = id;
  // `A` is a hex digit, but only lowercase is accepted, so an id has one spelling of its hash.
  upper.back() = 'A';
  EXPECT_FALSE(is_property_id(upper));
  EXPECT_FALSE(is_property_id("quillet://prop:" + hex));

  // The old prefix is accepted in the ontology here, and in the id itself on the next check.
  EXPECT_EQ(error_of(verify_property_id(id, "did:qd:o", "name", datatype("string"))), "ok");
  EXPECT_EQ(error_of(verify_property_id("did:qd:prop:" + hex, "quillet:o", "name", datatype("string"))), "ok");
  const std::string other = property_id("quillet:o", "other", datatype("string")).value();
  const std::string mismatch_tail =
      "' is not the hash of its ontology, shortname and datatype (expected '" + other + "')";
  EXPECT_EQ(error_of(verify_property_id(id, "quillet:o", "other", datatype("string"))),
            "Property ID mismatch: '" + id + mismatch_tail);
  // The hash is right, yet the query makes verification fail, although is_property_id accepts such
  // a suffix. The message repeats the id as it was given.
  EXPECT_EQ(error_of(verify_property_id(other + "?x", "quillet:o", "other", datatype("string"))),
            "Property ID mismatch: '" + other + "?x" + mismatch_tail);
  EXPECT_EQ(error_of(verify_property_id("quillet:prop:abc", "quillet:o", "name", datatype("string"))),
            "Not a property identifier: 'quillet:prop:abc'");
  // The datatype error from computing the expected id is reported as it is, not as a mismatch.
  EXPECT_EQ(error_of(verify_property_id(id, "quillet:o", "name", "string")), "Unknown datatype: 'string'");
}

}  // namespace
}  // namespace quillet::property_identity
