/*
 * Turns base64 Ed25519 keys into agents, and agents into portable secrets and back. Key text
 * passes through decode_base64, and private keys also through decode_seed, so length checks and
 * error texts stay in one place. An agent's subject is the agent prefix followed by its public key
 * text, except in from_secret, which takes the subject from the secret after rewriting older URL
 * forms. ForAgent maps text to one of three kinds of requester and back.
 */
#include "quillet/identity/agents.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "identity/agent_keys.hpp"
#include "crypto/ed25519.hpp"
#include "encoding/base64.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "quillet/identity/authentication.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/base/utils.hpp"

namespace quillet {
namespace agents {
namespace {

constexpr std::string_view kAgentsPath = "/agents/";
constexpr std::string_view kInternalScheme = "internal:";
constexpr std::size_t kSeedBytes = 32;
constexpr std::size_t kPublicKeyBytes = 32;

// The path part P of a legacy agent URL, or nothing when the subject is not
// of a form that can carry one.
std::optional<std::string_view> legacy_path(std::string_view subject) {
  // Both "internal:/agents/K" and "internal:name:/agents/K" yield "/agents/K": without ":/" the
  // rest is already the path, otherwise the path starts at the slash after the colon.
  if (subject.starts_with(kInternalScheme)) {
    std::string_view rest = subject.substr(kInternalScheme.size());
    auto colon_slash = rest.find(":/");
    return colon_slash == std::string_view::npos ? rest : rest.substr(colon_slash + 1);
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    if (subject.starts_with(scheme)) {
      std::string_view rest = subject.substr(scheme.size());
      auto slash = rest.find('/');
      if (slash == std::string_view::npos) return std::nullopt;
      return rest.substr(slash);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<crypto::Ed25519Seed> decode_seed(std::string_view private_key) {
  auto bytes = decode_base64(private_key);
  if (!bytes) return std::unexpected(bytes.error());
  // The length must be settled before the copy below, which writes as many bytes as were decoded
  // into a fixed-size array.
  if (bytes->size() != kSeedBytes) return fail("Ed25519 private key must be 32 bytes");
  crypto::Ed25519Seed seed;
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  return seed;
}

// Secrets, signatures and certificate text are decoded here as well as keys, so they accept the
// same spellings. A decoder error becomes a key-style message, whatever the text was meant to be.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  auto bytes = encoding::decode_base64_lenient(text);
  if (!bytes) return fail(encoding::invalid_key_message(bytes.error()));
  return std::move(*bytes);
}

std::string encode_base64(std::span<const std::uint8_t> bytes) { return encoding::encode_base64url(bytes); }

// Tests encoding and length only; whether the 32 bytes form a curve point is left to code that
// verifies signatures.
Status verify_public_key(std::string_view public_key) {
  auto bytes = decode_base64(public_key);
  if (!bytes) return fail("Invalid public key. Not valid Base64. " + bytes.error().message);
  if (bytes->size() != kPublicKeyBytes) {
    return fail(fmt::format("Invalid public key, should be 32 bytes long instead of {}. Key: {}", bytes->size(),
                            public_key));
  }
  return {};
}

// The private half is encoded again from the seed, so the pair has one uniform spelling even when
// the input used another accepted form.
Result<Pair> generate_public_key(std::string_view private_key) {
  auto seed = decode_seed(private_key);
  if (!seed) return std::unexpected(seed.error());
  const auto public_key = crypto::ed25519_public_key(*seed);
  return Pair{encode_base64(*seed), encode_base64(public_key)};
}

Result<std::string> sign_message(std::string_view message, std::string_view private_key) {
  auto seed = decode_seed(private_key);
  if (!seed) return std::unexpected(seed.error());
  return encode_base64(crypto::ed25519_sign(*seed, encoding::as_bytes(message)));
}

std::string migrate_legacy_agent_subject(std::string_view subject) {
  auto path = legacy_path(subject);
  if (!path || !path->starts_with(kAgentsPath) || path->size() == kAgentsPath.size()) {
    return std::string{subject};
  }
  std::string out{kAgentPrefix};
  out += path->substr(kAgentsPath.size());
  return out;
}

std::optional<std::string> legacy_agent_pubkey(std::string_view subject) {
  const std::string migrated = migrate_legacy_agent_subject(subject);
  // An unchanged text means the subject was not in a legacy form, so a subject already in the new
  // form gives nothing here.
  if (migrated == subject) return std::nullopt;
  auto key = identifiers::agent_public_key(migrated);
  if (!key) return std::nullopt;
  return std::string{*key};
}

}  // namespace agents

namespace identifiers {

// Declared with the identifier helpers; defined here because it rests on the
// base64 rules of keys.
std::vector<std::string> agent_pubkey_spellings(std::string_view public_key) {
  auto bytes = agents::decode_base64(public_key);
  if (!bytes) return {};
  using encoding::Base64Alphabet;
  using encoding::Base64Padding;
  // The caller's own spelling comes first and the generated forms follow without repeats. A
  // 32-byte key takes 43 characters unpadded or 44 padded; if it uses neither of the two
  // characters in which the alphabets differ, a key given as unpadded URL-safe text yields two
  // spellings, otherwise four.
  std::vector<std::string> spellings{std::string{public_key}};
  const std::pair<Base64Alphabet, Base64Padding> forms[] = {
      {Base64Alphabet::url_safe, Base64Padding::unpadded},
      {Base64Alphabet::standard, Base64Padding::padded},
      {Base64Alphabet::url_safe, Base64Padding::padded},
      {Base64Alphabet::standard, Base64Padding::unpadded},
  };
  for (const auto& [alphabet, padding] : forms) {
    std::string text = encoding::encode_base64(*bytes, alphabet, padding);
    if (std::find(spellings.begin(), spellings.end(), text) == spellings.end()) spellings.push_back(std::move(text));
  }
  return spellings;
}

}  // namespace identifiers

namespace authentication {

// Compares decoded bytes, so padding and alphabet do not matter. Identical texts match before any
// decoding, even when they are not valid base64; differing texts match only if both decode.
bool public_keys_match(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto da = agents::decode_base64(a);
  auto db = agents::decode_base64(b);
  return da && db && *da == *db;
}

}  // namespace authentication

// ---------------------------------------------------------------------------
// Agent

namespace {

// Shared by the constructors below, which set name or initial_drive afterwards. The creation time
// is the moment of this call, also for an agent restored from a secret, since the secret carries
// no time.
Agent agent_with_keys(std::optional<std::string> private_key, std::string public_key, std::string_view subject) {
  Agent agent;
  agent.private_key = std::move(private_key);
  agent.public_key = std::move(public_key);
  agent.subject = Subject::from_raw(subject);
  agent.created_at = utils::now();
  return agent;
}

std::string agent_subject_text(std::string_view public_key) {
  return std::string{agents::kAgentPrefix} + std::string{public_key};
}

}  // namespace

Agent Agent::generate(std::optional<std::string> name) {
  // A fresh 32-byte seed always makes a valid key, so this cannot fail.
  return *new_from_private_key(std::move(name), agents::encode_base64(crypto::ed25519_generate_seed()));
}

Result<Agent> Agent::new_from_private_key(std::optional<std::string> name, std::string_view private_key) {
  auto pair = agents::generate_public_key(private_key);
  if (!pair) return std::unexpected(pair.error());
  // Only the private key is moved. The public key is read by two arguments whose evaluation order
  // is unspecified, so moving it could leave the subject with an empty key.
  Agent agent = agent_with_keys(std::move(pair->private_key), pair->public_key, agent_subject_text(pair->public_key));
  agent.name = std::move(name);
  return agent;
}

// The given spelling is kept in both the key and the subject, so two spellings of one key give
// different subject texts; use public_keys_match to compare the keys themselves.
Result<Agent> Agent::new_from_public_key(std::string_view public_key) {
  if (auto ok = agents::verify_public_key(public_key); !ok) return std::unexpected(ok.error());
  return agent_with_keys(std::nullopt, std::string{public_key}, agent_subject_text(public_key));
}

namespace {

// The JSON object inside an agent secret, read field by field. Messages name
// the field but never its value: the object holds a private key.
struct DecodedSecret {
  std::string private_key;
  std::string subject;
  std::optional<std::string> initial_drive;
};

constexpr std::string_view kPrivateKeyField = "privateKey";
constexpr std::string_view kSubjectField = "subject";
constexpr std::string_view kInitialDriveField = "initial_drive";

Result<DecodedSecret> read_decoded_secret(std::string_view text) {
  // Repeats are kept so that a repeated known field can be refused below.
  auto parsed = json::parse(text, {.duplicates = json::Duplicates::keep});
  if (!parsed) return fail(parsed.error().display());
  if (!parsed->is_object()) return fail("invalid type: expected an agent secret object");

  // Slot i belongs to names[i]: slots 0 and 1 are required, slot 2 is optional. The pointers refer
  // into the parsed value, so the strings are copied out before it goes away.
  const json::Value* found[3] = {nullptr, nullptr, nullptr};
  const std::string_view names[3] = {kPrivateKeyField, kSubjectField, kInitialDriveField};
  // Keys outside the three names are skipped without error, so a secret may carry additional
  // fields.
  for (const json::Member& member : parsed->as_object()) {
    for (int i = 0; i < 3; ++i) {
      if (member.key != names[i]) continue;
      if (found[i]) return fail(fmt::format("duplicate field `{}`", names[i]));
      found[i] = &member.value;
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (!found[i]) return fail(fmt::format("missing field `{}`", names[i]));
  }
  for (int i = 0; i < 3; ++i) {
    // A null initial_drive counts as absent; null in either required field is a type error.
    const bool optional_null = i == 2 && found[i] && found[i]->is_null();
    if (found[i] && !found[i]->is_string() && !optional_null) {
      return fail(fmt::format("invalid type for field `{}`, expected a string", names[i]));
    }
  }
  DecodedSecret secret{found[0]->as_string(), found[1]->as_string(), std::nullopt};
  if (found[2] && found[2]->is_string()) secret.initial_drive = found[2]->as_string();
  return secret;
}

}  // namespace

// Unwraps base64, then JSON, then derives the public key from the private key. The first step that
// fails supplies the error, and no partly filled agent is returned.
Result<Agent> Agent::from_secret(std::string_view secret) {
  auto bytes = agents::decode_base64(secret);
  if (!bytes) return std::unexpected(bytes.error());
  auto decoded = read_decoded_secret(encoding::to_string(*bytes));
  if (!decoded) return std::unexpected(decoded.error());
  const std::string subject = agents::migrate_legacy_agent_subject(decoded->subject);
  auto pair = agents::generate_public_key(decoded->private_key);
  if (!pair) return std::unexpected(pair.error());
  // The key is kept as written; the subject is not checked against it.
  Agent agent = agent_with_keys(std::move(decoded->private_key), std::move(pair->public_key), subject);
  if (decoded->initial_drive) agent.initial_drive = Subject::from_raw(*decoded->initial_drive);
  return agent;
}

// Writes the JSON that from_secret reads, wrapped in base64url. Name, public key and creation time
// are not stored: from_secret derives the public key again, stamps a new time and leaves the name
// unset.
Result<std::string> Agent::build_secret() const {
  if (!private_key) return fail("No private key on agent");
  std::string text;
  json::Writer writer(text);
  writer.begin_object();
  writer.key(kPrivateKeyField);
  writer.string(*private_key);
  writer.key(kSubjectField);
  writer.string(subject.to_string());
  // An unset drive is left out rather than written as null, though the reader accepts both.
  if (initial_drive) {
    writer.key(kInitialDriveField);
    writer.string(initial_drive->to_string());
  }
  writer.end_object();
  return agents::encode_base64(encoding::as_bytes(text));
}

// Shows whether a private key is present but never its text. Stream output goes through here too,
// so a new field that holds key material must be redacted in this format.
std::string Agent::debug_string() const {
  auto quoted = [](const std::optional<std::string>& text) {
    return text ? "Some(" + utils::debug_quoted(*text) + ")" : std::string{"None"};
  };
  return fmt::format(
      "Agent {{ private_key: {}, public_key: {}, subject: {}, created_at: {}, name: {}, "
      "initial_drive: {} }}",
      private_key ? "Some(<redacted>)" : "None", utils::debug_quoted(public_key),
      utils::debug_quoted(subject.to_string()), created_at, quoted(name),
      quoted(initial_drive ? std::optional<std::string>{initial_drive->to_string()} : std::nullopt));
}

std::ostream& operator<<(std::ostream& os, const Agent& agent) { return os << agent.debug_string(); }

// ---------------------------------------------------------------------------
// ForAgent

ForAgent ForAgent::agent_subject(Subject subject) { return ForAgent(Kind::AgentSubject, std::move(subject)); }
ForAgent ForAgent::sudo() { return ForAgent(Kind::Sudo, std::nullopt); }
ForAgent ForAgent::public_agent() { return ForAgent(Kind::Public, std::nullopt); }

// The two reserved texts must be tested first, since otherwise they would be wrapped as ordinary
// agent subjects. Both comparisons are exact, and to_string returns the same texts.
ForAgent ForAgent::from(std::string_view text) {
  if (text == urls::PUBLIC_AGENT) return public_agent();
  if (text == agents::kSudoAgent) return sudo();
  return agent_subject(Subject::from_raw(text));
}

std::string ForAgent::to_string() const {
  switch (kind_) {
    case Kind::Sudo:
      return std::string{agents::kSudoAgent};
    case Kind::Public:
      return std::string(urls::PUBLIC_AGENT);
    case Kind::AgentSubject:
      break;
  }
  // Only AgentSubject reaches this point. The factories above give that kind a subject and the
  // other two none, so this dereference depends on the switch having returned for them.
  return subject_->to_string();
}

}  // namespace quillet
