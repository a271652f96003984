#pragma once
// Module identity: agents and their keys, genesis of self-certifying
// resources and parse options. May use crdt/ and every module beneath it.
//
// Agents: the signing identities of the library. An agent is an Ed25519 key
// pair named "quillet:agent:" + its public key. Keys, signatures and secrets
// are base64: written in the canonical form (URL-safe alphabet, no padding;
// 43 characters for a key, 86 for a signature) and read in any accepted form
// (standard or URL-safe alphabet, mixed, with missing or excess padding).
//
// The private key is the 32-byte Ed25519 seed (RFC 8032). It is never logged,
// never part of an error text and never shown by the debug forms below.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/base/errors.hpp"
#include "quillet/model/subject.hpp"

namespace quillet {

class Resource;

// A key pair derived from a seed, both in canonical base64.
struct Pair {
  std::string private_key;
  std::string public_key;
};

struct Agent {
  std::optional<std::string> private_key;  // base64 seed; absent for a public-key-only agent
  std::string public_key;                  // base64 of the 32-byte public key
  Subject subject;                         // normally "quillet:agent:" + public_key
  std::int64_t created_at = 0;             // ms since the Unix epoch, at construction
  std::optional<std::string> name;
  std::optional<Subject> initial_drive;  // the personal drive, carried in the secret

  // A new agent with a fresh random key. Never fails.
  static Agent generate(std::optional<std::string> name = std::nullopt);
  // The agent of a base64 private key (any accepted form; stored canonically).
  static Result<Agent> new_from_private_key(std::optional<std::string> name, std::string_view private_key);
  // An agent known only by its public key; the key text is kept unchanged.
  static Result<Agent> new_from_public_key(std::string_view public_key);
  // Restores an agent from its secret. Errors never quote the secret or any
  // value inside it.
  static Result<Agent> from_secret(std::string_view secret);

  // The agent secret: canonical base64 of the compact JSON object
  // {"privateKey":..,"subject":..[,"initial_drive":..]}, in that order.
  Result<std::string> build_secret() const;
  // The agent's publicly readable resource: class Agent, name, public key,
  // creation time and personal drive. The private key never enters it.
  // Built in resources/ (agent_resource.cpp), the module above this one.
  Result<Resource> to_resource() const;
  // Diagnostic form with the private key redacted.
  std::string debug_string() const;
};

// Prints debug_string(), so test output and logs never show the private key.
std::ostream& operator<<(std::ostream& os, const Agent& agent);

// On whose behalf a read, write or append right is decided.
class ForAgent {
 public:
  enum class Kind : std::uint8_t { AgentSubject, Sudo, Public };

  static ForAgent agent_subject(Subject subject);
  static ForAgent sudo();
  static ForAgent public_agent();
  // The public agent's URL gives Public, "sudo:agent" gives Sudo, any other
  // text an AgentSubject (no legacy rewrite).
  static ForAgent from(std::string_view text);

  Kind kind() const { return kind_; }
  // The agent's subject; only meaningful for AgentSubject.
  const std::optional<Subject>& subject() const { return subject_; }
  // "sudo:agent", the public agent's URL, or the subject's text.
  std::string to_string() const;

  friend bool operator==(const ForAgent&, const ForAgent&) = default;

 private:
  ForAgent(Kind kind, std::optional<Subject> subject) : kind_(kind), subject_(std::move(subject)) {}
  Kind kind_;
  std::optional<Subject> subject_;
};

namespace agents {

inline constexpr std::string_view kSudoAgent = "sudo:agent";
inline constexpr std::string_view kAgentPrefix = "quillet:agent:";

// Decodes base64 in any accepted form; the error is "Invalid key. Not valid
// Base64. " followed by the fault.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);
// The canonical form: URL-safe alphabet, no padding.
std::string encode_base64(std::span<const std::uint8_t> bytes);

// Success when the text decodes to 32 bytes (the curve point is not checked).
Status verify_public_key(std::string_view public_key);
// Derives the key pair of a base64 private key.
Result<Pair> generate_public_key(std::string_view private_key);
// Signs the message's UTF-8 bytes; gives the 86-character canonical signature.
Result<std::string> sign_message(std::string_view message, std::string_view private_key);

// Rewrites a legacy agent URL (internal: or http(s) with path /agents/K) to
// "quillet:agent:K"; every other subject is returned unchanged.
std::string migrate_legacy_agent_subject(std::string_view subject);
// The public key of a legacy agent URL; none when there is nothing to migrate.
std::optional<std::string> legacy_agent_pubkey(std::string_view subject);

}  // namespace agents
}  // namespace quillet
