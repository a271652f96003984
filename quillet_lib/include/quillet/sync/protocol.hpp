#pragma once
// The binary frames of drive sync between a node and a hub, one frame per
// transport message: a type byte, then the payload. Lengths are big-endian:
// 16 bits before texts (drive, subjects, client name) and before counts, 32
// bits before CRDT updates and envelope texts. JSON bodies are compact with
// object members in ascending key order; a JSON body that ends a frame runs
// to its end. Encoders give the whole frame; decoders take the payload
// (the bytes after the type byte, on which the caller dispatches) and give
// a record, or nothing for a frame they refuse. Everything here is pure.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "quillet/base/errors.hpp"

namespace quillet {
struct Agent;
}

namespace quillet::protocol {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t SYNC_HELLO = 55;
inline constexpr std::uint8_t SYNC_CHALLENGE = 66;
inline constexpr std::uint8_t SYNC_AUTH = 1;
inline constexpr std::uint8_t SYNC_AUTH_OK = 2;
inline constexpr std::uint8_t SYNC_ERROR = 3;
inline constexpr std::uint8_t SYNC_REQUEST = 48;
inline constexpr std::uint8_t SYNC_ACK = 49;
inline constexpr std::uint8_t SYNC_DIFF = 50;
inline constexpr std::uint8_t SYNC_PUSH = 51;
// No client of ours dispatches on it; the hub's resend request.
inline constexpr std::uint8_t SYNC_RESEND = 52;

// What one push chunk may hold: entries, and wire bytes of entries with
// their envelope items (the first entry of a chunk goes in whatever its size).
inline constexpr std::size_t kPushChunkEntries = 100;
inline constexpr std::size_t kPushChunkBytes = 1'048'576;

// The flags byte of SYNC_PUSH.
inline constexpr std::uint8_t kPushFinal = 0x01;
inline constexpr std::uint8_t kPushEnvelopes = 0x02;

// One resource's CRDT update or snapshot, the unit of replication.
struct SyncPushEntry {
  std::string subject;
  Bytes update;
  friend bool operator==(const SyncPushEntry&, const SyncPushEntry&) = default;
};

struct SyncPushEnvelope {
  std::string subject;
  std::string envelope;
  friend bool operator==(const SyncPushEnvelope&, const SyncPushEnvelope&) = default;
};

struct DiffJson {
  std::vector<std::string> pull;  // subjects the hub asks this side to push
  std::vector<std::string> push;  // subjects the hub is about to push
  std::vector<std::string> remove;
  std::map<std::string, std::string> remove_commits;
  std::map<std::string, std::map<std::string, std::int32_t>> pull_from;
  friend bool operator==(const DiffJson&, const DiffJson&) = default;
};

struct DecodedSyncDiff {
  std::string drive;
  DiffJson diff;
};

struct DecodedSyncPush {
  std::string drive;
  std::vector<SyncPushEntry> entries;
  std::vector<SyncPushEnvelope> envelopes;
  bool final = false;
};

struct DecodedSyncError {
  std::uint16_t code = 0;
  std::uint16_t detail = 0;
  std::string message;
};

// SYNC_HELLO: the client name cut to its first 65,535 bytes, then the
// capabilities as a JSON array, or nothing when there are none.
Bytes encode_hello_with_caps(std::string_view client_name, std::span<const std::string> capabilities);

// SYNC_AUTH: a JSON object of the agent's subject and public key, the
// requested subject, the Ed25519 signature of "<requested> <timestamp>" and
// the timestamp (ms since the Unix epoch, read from the system clock).
// Fails with "Agent has no private key" for an agent that cannot sign.
Result<Bytes> encode_auth(const Agent& agent, std::string_view requested_subject);
// The same at a given timestamp.
Result<Bytes> encode_auth_at(const Agent& agent, std::string_view requested_subject, std::int64_t timestamp_ms);

// SYNC_REQUEST with the body {"peers": [...], "resources": {subject: [counter per peer]}}.
// Texts longer than a 16-bit length can say are refused, here and in the push encoders.
Result<Bytes> encode_sync(std::string_view drive, std::string_view drive_hash, std::span<const std::string> peers,
                          const std::map<std::string, std::vector<std::int32_t>>& resources);
// SYNC_REQUEST with any body, written compact.
Result<Bytes> encode_sync_json(std::string_view drive, std::string_view drive_hash, const json::Value& body);

// One SYNC_PUSH frame; the envelope section (and flag 0x02) only when there are envelope items.
Result<Bytes> encode_sync_push_with_envelopes(std::string_view drive, std::span<const SyncPushEntry> entries,
                                              std::span<const SyncPushEnvelope> envelopes, bool final);
// The entries cut into frames of at most kPushChunkEntries entries and
// kPushChunkBytes wire bytes; each frame carries the envelope texts listed
// for its entries' subjects; the last frame (only) is final. No entries: one
// empty final frame.
Result<std::vector<Bytes>> encode_sync_push_chunks_with_envelopes(
    std::string_view drive, std::span<const SyncPushEntry> entries,
    const std::map<std::string, std::vector<std::string>>& envelopes);
Result<std::vector<Bytes>> encode_sync_push_chunks(std::string_view drive, std::span<const SyncPushEntry> entries);

// SYNC_CHALLENGE and SYNC_RESEND: the payload as a text; nothing when it is empty or not UTF-8.
std::optional<std::string> decode_challenge(std::span<const std::uint8_t> payload);
std::optional<std::string> decode_sync_resend(std::span<const std::uint8_t> payload);
std::optional<DecodedSyncError> decode_error(std::span<const std::uint8_t> payload);
std::optional<DecodedSyncDiff> decode_sync_diff(std::span<const std::uint8_t> payload);
// A push whose entries (or envelope items) stop cleanly at a missing length
// field is accepted with those read so far; one cut inside a field is refused.
std::optional<DecodedSyncPush> decode_sync_push(std::span<const std::uint8_t> payload);

// The body of a SYNC_DIFF: an object (unknown members skipped, a known one
// given twice refused) or an array of two to five members in the order pull,
// push, remove, removeCommits, pullFrom.
std::optional<DiffJson> parse_diff_json(std::string_view text);

}  // namespace quillet::protocol
