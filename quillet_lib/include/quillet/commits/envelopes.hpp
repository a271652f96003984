#pragma once
// Envelopes: per resource, the signed commits applied to it, each kept as the
// commit's JSON-QD text in the table envelopes_v1 under the key
//   canonical identifier | 0x00 | createdAt u64 big-endian | 0x00 | signature
// so that one resource's rows run oldest first. With retention off the
// newest envelope of a resource (by signing time) stays, and beside it those
// a genesis that begins a new life could still take over. The genesis envelope
// of a self-certifying resource is never written: it is derived from the
// stored genesis commit when read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/resources/commit_response.hpp"
#include "quillet/kv/kv_store.hpp"
#include "quillet/base/errors.hpp"

namespace quillet {

class Storelike;

struct StoredEnvelope {
  std::string subject;
  std::string signature;
  std::string json;
  std::int64_t created_at = 0;
  friend bool operator==(const StoredEnvelope&, const StoredEnvelope&) = default;
};

namespace envelopes {

// Adds the envelope writes of an applied commit to the caller's batch.
Status record_ops(Storelike& store, const CommitResponse& response, std::vector<db::Operation>& batch);
// Every readable envelope of the resource in key order; the derived genesis
// envelope alone when the table holds none.
std::vector<StoredEnvelope> envelopes(Storelike& store, std::string_view subject);
std::optional<StoredEnvelope> latest_envelope(Storelike& store, std::string_view subject);
// Removes every row of the resource at once, outside any batch.
void clear_envelopes(Storelike& store, std::string_view subject);
// For a plain self-certifying identifier "quillet:" + body: the body.
std::optional<std::string> genesis_signature(std::string_view subject);
std::optional<StoredEnvelope> genesis_envelope_from_row(Storelike& store, std::string_view subject);
std::string key(std::string_view subject, std::int64_t created_at, std::string_view signature);
// The signing time a key of the resource's (as `key` writes it) holds; none
// for a key of another resource or one cut short.
std::optional<std::int64_t> key_time(std::string_view key, std::string_view subject);
std::string prefix(std::string_view subject);

}  // namespace envelopes
}  // namespace quillet
