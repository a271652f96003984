/*
 * Checks agents from key to secret to resource: how keys are decoded, derived and spelled, how
 * subjects are built from them, and which error text each bad input gives. One fixed Ed25519 key
 * pair runs through the tests in two Base64 spellings, so that results can be compared with known
 * texts. The small helpers turn results into comparable strings and convert between a secret and
 * the JSON inside it. Several tests also search error, debug and resource texts for the private
 * key, which must not appear there.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "quillet/identity/agents.hpp"
#include "quillet/identity/authentication.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/resources/resources.hpp"
#include "quillet/base/urls.hpp"

namespace quillet {
namespace {

// RFC 8032, section 7.1, test 1.
constexpr std::string_view kSeed = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
// The same 32 bytes as kSeed in the standard alphabet: "/" replaces "_", and one "=" fills the 43
// characters up to 44.
constexpr std::string_view kSeedStandardPadded = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
constexpr std::string_view kPublic = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
// Differs from kPublic in the same way, so comparing the two as plain text fails although the key
// is one and the same.
constexpr std::string_view kPublicStandardPadded = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// An Ed25519 signature has 64 bytes, which makes 86 characters without padding. Signing is
// deterministic, so a fixed text can be expected.
constexpr std::string_view kEmptyMessageSignature =
    "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc-bRr0lv18FlbviRlUUFDjnoQCw";

// Gives "ok" for success, so a single comparison covers both outcomes and a failing test prints
// the message. It takes any result type whose error has a message.
std::string error_of(const auto& result) { return result ? "ok" : result.error().message; }

TEST(IdentityAgents, Rfc8032TestOneThroughAgent) {
  // Either spelling of the seed must lead to the same agent, and the agent holds the canonical one
  // whichever was given.
  for (std::string_view seed : {kSeed, kSeedStandardPadded}) {
    auto agent = Agent::new_from_private_key("alice", seed);
    ASSERT_TRUE(agent) << agent.error().message;
    EXPECT_EQ(agent->private_key, std::string{kSeed});  // stored canonically
    EXPECT_EQ(agent->public_key, kPublic);
    EXPECT_EQ(agent->subject.to_string(), "quillet:agent:" + std::string{kPublic});
    EXPECT_EQ(agent->name, "alice");
    EXPECT_FALSE(agent->initial_drive);
    EXPECT_EQ(agents::sign_message("", *agent->private_key), std::string{kEmptyMessageSignature});
    EXPECT_EQ(agents::sign_message("", seed), std::string{kEmptyMessageSignature});
  }
  // The bare key pair function must normalise the private key just as the agent constructor does.
  auto pair = agents::generate_public_key(kSeedStandardPadded);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->private_key, kSeed);
  EXPECT_EQ(pair->public_key, kPublic);
}

TEST(IdentityAgents, FreshAgentsAreCanonical) {
  const Agent a = Agent::generate();
  const Agent b = Agent::generate("bob");
  for (const Agent& agent : {a, b}) {
    ASSERT_TRUE(agent.private_key);
    for (const std::string& key : {*agent.private_key, agent.public_key}) {
      // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters.
      EXPECT_EQ(key.size(), 43u);
      // Finds padding and the two characters that only the standard alphabet has.
      EXPECT_EQ(key.find_first_of("=+/"), std::string::npos) << key;
    }
    EXPECT_EQ(agent.subject.to_string(), "quillet:agent:" + agent.public_key);
    EXPECT_GT(agent.created_at, 0);
  }
  EXPECT_NE(a.private_key, b.private_key);
  auto signature = agents::sign_message("x", *a.private_key);
  ASSERT_TRUE(signature);
  // 64 bytes are 512 bits, which takes 86 characters of 6 bits.
  EXPECT_EQ(signature->size(), 86u);
  EXPECT_EQ(signature->find('='), std::string::npos);
}

TEST(IdentityAgents, Base64AcceptedAndRefusedForms) {
  using Bytes = std::vector<std::uint8_t>;
  // Four characters already make three whole bytes, so the padding here is surplus and still
  // accepted.
  EXPECT_EQ(agents::decode_base64("AAAA=="), (Bytes{0, 0, 0}));
  // "A" is 0 and "Q" is 16, together the bits 000000 010000. The first eight give the byte 1, and
  // the four left over are zero, as they must be.
  EXPECT_EQ(agents::decode_base64("AQ"), (Bytes{1}));
  EXPECT_EQ(agents::decode_base64("AQ=="), (Bytes{1}));
  // Both alphabets may be mixed within one text: "-" and "+" both stand for 62, "_" and "/" both
  // for 63.
  EXPECT_EQ(agents::decode_base64("-_+/"), agents::decode_base64("+/-_"));
  EXPECT_EQ(agents::decode_base64(kSeed), agents::decode_base64(kSeedStandardPadded));
  // The bits 111110 111111 1111 are filled with two zeros to 62, 63 and 60, which are "-", "_" and
  // "8" in the URL-safe alphabet.
  EXPECT_EQ(agents::encode_base64(Bytes{0xFB, 0xFF}), "-_8");

  // The symbol in the message is the character code and the offset counts from zero. In "AB" the
  // "B" has the value 1, so its unused low bits are not all zero; it is reported as 66, its
  // character code.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"AA AA", "Invalid key. Not valid Base64. Invalid symbol 32, offset 2."},
      {"AB", "Invalid key. Not valid Base64. Invalid last symbol 66, offset 1."},
  };
  for (const auto& [text, message] : refused) EXPECT_EQ(error_of(agents::decode_base64(text)), message) << text;
  // Padding may stand only at the end.
  EXPECT_FALSE(agents::decode_base64("AA=A"));
  // One character carries 6 bits, too few for a byte.
  EXPECT_FALSE(agents::decode_base64("A"));
}

TEST(IdentityAgents, KeyChecksAndTheirTexts) {
  // One byte short of a key but well-formed Base64, so the length check is what refuses it.
  const std::string short_key = agents::encode_base64(std::vector<std::uint8_t>(31, 7));
  EXPECT_EQ(error_of(agents::verify_public_key(short_key)),
            "Invalid public key, should be 32 bytes long instead of 31. Key: " + short_key);
  // The decoding error is wrapped, which is why "Not valid Base64" appears twice in the text.
  EXPECT_EQ(error_of(agents::verify_public_key("a b")),
            "Invalid public key. Not valid Base64. Invalid key. Not valid Base64. Invalid symbol 32, offset 1.");
  EXPECT_EQ(error_of(agents::verify_public_key(kPublicStandardPadded)), "ok");

  // Unlike the message for a public key, this one gives neither the key nor its length, since the
  // key is private.
  EXPECT_EQ(error_of(agents::sign_message("m", short_key)), "Ed25519 private key must be 32 bytes");
  EXPECT_EQ(error_of(agents::generate_public_key("")), "Ed25519 private key must be 32 bytes");
  EXPECT_EQ(error_of(Agent::new_from_private_key(std::nullopt, "!")),
            "Invalid key. Not valid Base64. Invalid symbol 33, offset 0.");

  // An agent made from a public key keeps the given spelling, also in its subject. Two spellings
  // of one key therefore give two different subjects, and comparing them needs public_keys_match.
  for (std::string_view key : {kPublic, kPublicStandardPadded}) {
    auto agent = Agent::new_from_public_key(key);
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->public_key, key);  // kept as given
    EXPECT_EQ(agent->subject.to_string(), "quillet:agent:" + std::string{key});
    EXPECT_FALSE(agent->private_key);
  }
  EXPECT_EQ(error_of(Agent::new_from_public_key(short_key)),
            "Invalid public key, should be 32 bytes long instead of 31. Key: " + short_key);
}

TEST(IdentityAgents, KeySpellingsAndMatching) {
  EXPECT_TRUE(authentication::public_keys_match(kPublic, kPublicStandardPadded));
  // Equal texts match even when they do not decode; texts that differ match only if both decode to
  // the same bytes.
  EXPECT_TRUE(authentication::public_keys_match("not base64!", "not base64!"));
  EXPECT_FALSE(authentication::public_keys_match(kPublic, kSeed));
  EXPECT_FALSE(authentication::public_keys_match(kPublic, "not base64!"));

  // The order is fixed: the text as given, then URL-safe without padding, URL-safe with padding
  // and standard without padding. The fourth form, standard with padding, is the given one and is
  // not repeated.
  EXPECT_EQ(identifiers::agent_pubkey_spellings(kPublicStandardPadded),
            (std::vector<std::string>{std::string{kPublicStandardPadded}, std::string{kPublic},
                                      "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
                                      "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo"}));
  // No "+" or "/" in the standard form: the URL-safe and standard spellings coincide.
  const std::string plain = agents::encode_base64(std::vector<std::uint8_t>(32, 0));
  EXPECT_EQ(identifiers::agent_pubkey_spellings(plain), (std::vector<std::string>{plain, plain + "="}));
  // Text that does not decode has no spellings, not even itself.
  EXPECT_TRUE(identifiers::agent_pubkey_spellings("a b").empty());
}

TEST(IdentityAgents, LegacyAgentSubjects) {
  // A subject is rewritten only if "/agents/" follows directly after the host or the internal
  // prefix and something comes after it. What follows is kept whole, so "K/x?y" stays in one
  // piece. A deeper path such as "/x/agents/K", an empty key and a subject in another scheme come
  // back unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"internal:/agents/K", "quillet:agent:K"},
      {"internal:d:/agents/K", "quillet:agent:K"},
      {"https://h.example/agents/K", "quillet:agent:K"},
      {"http://h.example/agents/K/x?y", "quillet:agent:K/x?y"},
      {"https://h.example/agents/", "https://h.example/agents/"},
      {"https://h.example/x/agents/K", "https://h.example/x/agents/K"},
      {"https://h.example", "https://h.example"},
      {"internal://h.example/agents/K", "internal://h.example/agents/K"},
      {"did:qd:agent:K", "did:qd:agent:K"},
      {"quillet:agent:K", "quillet:agent:K"},
  };
  for (const auto& [subject, migrated] : cases) {
    EXPECT_EQ(agents::migrate_legacy_agent_subject(subject), migrated) << subject;
  }
  // A subject already in the current form yields no legacy key, while a legacy one yields just the
  // part after "/agents/".
  EXPECT_EQ(agents::legacy_agent_pubkey("quillet:agent:K"), std::nullopt);
  EXPECT_EQ(agents::legacy_agent_pubkey("https://h.example/agents/K"), "K");
}

TEST(IdentityAgents, ForAgentFromText) {
  // The whole text must match: "sudo:agents" below is an ordinary agent subject.
  EXPECT_EQ(ForAgent::from("sudo:agent").kind(), ForAgent::Kind::Sudo);
  const std::string public_agent = ForAgent::public_agent().to_string();
  EXPECT_TRUE(public_agent.ends_with("/agents/publicAgent"));
  // The public agent's text turns back into the special kind, not into a plain subject with the
  // same text.
  EXPECT_EQ(ForAgent::from(public_agent), ForAgent::public_agent());
  // These texts are kept exactly as given; the legacy address is not migrated here.
  for (std::string_view text : {"sudo:agents", "did:qd:agent:K", "https://h.example/agents/K"}) {
    const ForAgent agent = ForAgent::from(text);
    EXPECT_EQ(agent.kind(), ForAgent::Kind::AgentSubject) << text;
    EXPECT_EQ(agent.to_string(), text);
  }
  EXPECT_EQ(ForAgent::sudo().to_string(), "sudo:agent");
}

// A secret is the Base64 form of a JSON text. Building it by hand lets the tests use fields,
// spellings and mistakes that build_secret would not write.
std::string secret_of(std::string_view json_text) {
  return agents::encode_base64(std::vector<std::uint8_t>(json_text.begin(), json_text.end()));
}

// The inverse of secret_of. The text must be valid Base64, because value() throws on an error.
std::string json_of_secret(std::string_view secret) {
  const auto bytes = agents::decode_base64(secret).value();
  return {bytes.begin(), bytes.end()};
}

TEST(IdentityAgents, SecretsRoundTrip) {
  Agent agent = Agent::new_from_private_key("named", kSeedStandardPadded).value();
  const std::string subject = "quillet:agent:" + std::string{kPublic};
  // The comparison is exact, so it fixes the field order and the lack of spaces. An unset drive
  // leaves out its field, and the name is not written at all.
  EXPECT_EQ(json_of_secret(agent.build_secret().value()),
            R"({"privateKey":")" + std::string{kSeed} + R"(","subject":")" + subject + R"("})");

  agent.initial_drive = Subject::from_raw("quillet:drive1");
  const std::string secret = agent.build_secret().value();
  EXPECT_EQ(secret.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(json_of_secret(secret), R"({"privateKey":")" + std::string{kSeed} + R"(","subject":")" + subject +
                                        R"(","initial_drive":"quillet:drive1"})");
  // The public key is not in the secret, so reading it back has to derive it from the private key.
  const Agent back = Agent::from_secret(secret).value();
  EXPECT_EQ(back.private_key, agent.private_key);
  EXPECT_EQ(back.public_key, kPublic);
  EXPECT_EQ(back.subject, agent.subject);
  EXPECT_EQ(back.initial_drive, agent.initial_drive);
  // The agent was called "named", but the name does not travel with the secret.
  EXPECT_FALSE(back.name);

  EXPECT_EQ(error_of(Agent::new_from_public_key(kPublic)->build_secret()), "No private key on agent");
}

TEST(IdentityAgents, SecretsKeepWhatTheySayAndMigrateLegacySubjects) {
  // Key and subject in the standard padded spelling stay as written; the
  // public key is derived and canonical.
  const std::string padded_subject = "quillet:agent:" + std::string{kPublicStandardPadded};
  // An unknown field is skipped whatever its shape, and a null drive reads as no drive.
  auto agent = Agent::from_secret(secret_of(R"({"extra":[1,{}],"privateKey":")" + std::string{kSeedStandardPadded} +
                                            R"(","subject":")" + padded_subject + R"(","initial_drive":null})"));
  ASSERT_TRUE(agent) << agent.error().message;
  EXPECT_EQ(agent->private_key, std::string{kSeedStandardPadded});
  EXPECT_EQ(agent->subject.to_string(), padded_subject);
  EXPECT_EQ(agent->public_key, kPublic);
  // The subject has the padded spelling and public_key the canonical one, so only a comparison
  // that decodes them finds them equal.
  EXPECT_TRUE(authentication::public_keys_match(agent->public_key, *identifiers::agent_public_key(padded_subject)));
  EXPECT_FALSE(agent->initial_drive);

  auto legacy = Agent::from_secret(secret_of(R"({"privateKey":")" + std::string{kSeed} +
                                             R"(","subject":"https://h.example/agents/K"})"));
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->subject.to_string(), "quillet:agent:K");  // not compared with the key
}

TEST(IdentityAgents, BadSecretsFailWithoutEchoingThem) {
  const std::string seed{kSeed};
  struct Case {
    std::string secret, error;
  };
  // Each message names the field or the kind of mistake but not the value found there. The last
  // text already fails at the outer Base64 step: its first space is at offset 3.
  const Case cases[] = {
      {secret_of(R"({"privateKey":"","subject":"s"})"), "Ed25519 private key must be 32 bytes"},
      {secret_of(R"({"privateKey":"a b","subject":"s"})"),
       "Invalid key. Not valid Base64. Invalid symbol 32, offset 1."},
      {secret_of(R"({"privateKey":")" + seed + R"("})"), "missing field `subject`"},
      {secret_of(R"({"subject":")" + seed + R"("})"), "missing field `privateKey`"},
      {secret_of(R"({"privateKey":")" + seed + R"(","privateKey":")" + seed + R"(","subject":"s"})"),
       "duplicate field `privateKey`"},
      {secret_of(R"({"privateKey":[")" + seed + R"("],"subject":"s"})"),
       "invalid type for field `privateKey`, expected a string"},
      {secret_of(R"({"privateKey":")" + seed + R"(","subject":"s","initial_drive":7})"),
       "invalid type for field `initial_drive`, expected a string"},
      {secret_of(R"([")" + seed + R"("])"), "invalid type: expected an agent secret object"},
      {"not a secret", "Invalid key. Not valid Base64. Invalid symbol 32, offset 3."},
  };
  for (const auto& c : cases) {
    const std::string error = error_of(Agent::from_secret(c.secret));
    // The streamed text is evaluated only when the comparison fails, which matters for the last
    // case, as that secret does not decode.
    EXPECT_EQ(error, c.error) << json_of_secret(c.secret);
  }
  // Malformed JSON reports the reader's text and position, not the content.
  const std::string malformed = secret_of(R"({"privateKey":")" + seed + R"(",)");
  const std::string error = error_of(Agent::from_secret(malformed));
  // Neither the key nor the encoded secret around it may show up in the message.
  EXPECT_EQ(error.find(seed), std::string::npos) << error;
  EXPECT_EQ(error.find(malformed), std::string::npos) << error;
  // Without this check, a parser that accepted the text would pass the two searches above.
  EXPECT_NE(error, "ok");
}

TEST(IdentityAgents, DebugFormsHideThePrivateKey) {
  const Agent agent = Agent::new_from_private_key("n", kSeed).value();
  std::ostringstream printed;
  printed << agent;
  // Covers three routes to text: the debug method, the stream operator and the test framework's
  // own printer, which runs when an assertion on an agent fails.
  for (const std::string& text : {agent.debug_string(), printed.str(), ::testing::PrintToString(agent)}) {
    EXPECT_EQ(text.find(kSeed), std::string::npos) << text;
    EXPECT_NE(text.find(kPublic), std::string::npos) << text;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
  }
}

// Spells out vocabulary addresses from their paths, so the expectations do not depend on the
// constants for single properties.
std::string vocab(std::string_view path) { return std::string{urls::VOCABULARY_ORIGIN} + std::string{path}; }

// Lists the addresses in the order in which propvals() iterates.
std::vector<std::string> property_urls(const Resource& resource) {
  std::vector<std::string> urls;
  for (const auto& [url, value] : resource.propvals()) urls.push_back(url);
  return urls;
}

TEST(IdentityAgents, ResourceOfAnAgent) {
  Agent agent = Agent::new_from_private_key(std::nullopt, kSeed).value();
  const Resource plain = agent.to_resource().value();
  EXPECT_EQ(plain.subject(), agent.subject);
  // The whole list is compared, so any further property, one with the private key included, would
  // fail the test. An agent without name or drive has just these four.
  EXPECT_EQ(property_urls(plain), (std::vector<std::string>{vocab("/properties/createdAt"), vocab("/properties/isA"),
                                                            vocab("/properties/publicKey"), vocab("/properties/read")}));
  EXPECT_EQ(plain.get(vocab("/properties/isA"))->get().to_subjects(),
            (std::vector<std::string>{vocab("/classes/Agent")}));
  EXPECT_EQ(plain.get(vocab("/properties/publicKey"))->get(), Value::string(std::string{kPublic}));
  // The agent resource is readable by the public agent.
  EXPECT_EQ(plain.get(vocab("/properties/read"))->get().to_subjects(),
            (std::vector<std::string>{vocab("/agents/publicAgent")}));
  EXPECT_EQ(plain.get(vocab("/properties/createdAt"))->get(), Value::timestamp(agent.created_at));

  agent.name = "Ada";
  agent.initial_drive = Subject::from_raw("quillet:drive1");
  const Resource full = agent.to_resource().value();
  EXPECT_EQ(full.get(vocab("/properties/name"))->get(), Value::string("Ada"));
  // The initial drive appears twice: as the one entry in the list of drives and as the personal
  // drive.
  EXPECT_EQ(full.get(vocab("/properties/drives"))->get().to_subjects(), (std::vector<std::string>{"quillet:drive1"}));
  EXPECT_EQ(full.get(vocab("/properties/personalDrive"))->get(),
            Value::quillet_url(Subject::from_raw("quillet:drive1")));
  // Searches every value, including those that appear only with a name and a drive.
  for (const auto& [url, value] : full.propvals()) {
    EXPECT_EQ(value.to_string().find(kSeed), std::string::npos) << url;
  }
}

}  // namespace
}  // namespace quillet
