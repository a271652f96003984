// The envelope rows of applied commits.
#include "quillet/commits/envelopes.hpp"

#include <fmt/format.h>

#include "quillet/base/identifiers.hpp"
#include "quillet/store/storelike.hpp"
#include "quillet/base/urls.hpp"
#include "platform/utf8.hpp"

namespace quillet::envelopes {
namespace {

constexpr db::Tree kTree = db::Tree::EnvelopesV1;

// A row key's identifier ends at its first 0x00; 8 bytes of time and a
// second 0x00 follow it. Npos for a key of another layout.
std::size_t identifier_end(std::string_view k) {
  auto zero = k.find('\0');
  if (zero == std::string_view::npos || k.size() < zero + 10 || k[zero + 9] != '\0') return std::string_view::npos;
  return zero;
}

std::optional<StoredEnvelope> parse_row(const db::KvPair& row) {
  const std::string& k = row.first;
  auto zero = identifier_end(k);
  if (zero == std::string::npos) return std::nullopt;
  StoredEnvelope envelope;
  envelope.subject = k.substr(0, zero);
  std::uint64_t time = 0;
  for (std::size_t i = zero + 1; i < zero + 9; ++i) time = (time << 8) | static_cast<std::uint8_t>(k[i]);
  envelope.created_at = static_cast<std::int64_t>(time);
  envelope.signature = k.substr(zero + 10);
  envelope.json = row.second;
  if (!platform::utf8::is_valid(envelope.subject) || !platform::utf8::is_valid(envelope.signature) ||
      !platform::utf8::is_valid(envelope.json))
    return std::nullopt;
  return envelope;
}

}  // namespace

std::string prefix(std::string_view subject) {
  std::string out = Subject::from_raw(subject).pure_id();
  out.push_back('\0');
  return out;
}

std::string key(std::string_view subject, std::int64_t created_at, std::string_view signature) {
  std::string out = prefix(subject);
  const auto time = static_cast<std::uint64_t>(created_at > 0 ? created_at : 0);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((time >> shift) & 0xff));
  out.push_back('\0');
  out.append(signature);
  return out;
}

std::optional<std::string> genesis_signature(std::string_view subject) {
  const std::string canonical = identifiers::canonicalize_scheme(Subject::from_raw(subject).pure_id());
  if (identifiers::identifier_kind(canonical) != IdentifierKind::Resource) return std::nullopt;
  auto body = identifiers::identifier_body(canonical);
  if (!body) return std::nullopt;
  return std::string(*body);
}

std::optional<StoredEnvelope> genesis_envelope_from_row(Storelike& store, std::string_view subject) {
  auto signature = genesis_signature(subject);
  if (!signature) return std::nullopt;
  const std::string commit_id = identifiers::commit_subject(*signature);
  auto stored = store.get_resource_shallow(Subject::from_raw(commit_id));
  if (!stored) return std::nullopt;
  Resource commit = Resource::from_propvals(stored->propvals(), Subject::from_raw(commit_id));
  auto created = commit.get(urls::CREATED_AT);
  if (!created) return std::nullopt;
  auto created_at = created->get().to_int();
  if (!created_at) return std::nullopt;
  auto json = commit.to_json_qd();
  if (!json) return std::nullopt;
  return StoredEnvelope{std::string(subject), std::move(*signature), std::move(*json), *created_at};
}

Status record_ops(Storelike& store, const CommitResponse& response, std::vector<db::Operation>& batch) {
  const Commit& commit = response.commit;
  db::KvStore* kv = store.kv_store();
  if (!commit.signature || !kv) return {};
  auto json = response.commit_resource.to_json_qd();
  if (!json) return std::unexpected(json.error());
  const std::string& subject = commit.subject.to_string();
  const std::string new_key = key(subject, commit.created_at, *commit.signature);

  const bool created = commit.genesis() || (!response.resource_before && response.resource_after);
  if (created && response.resource_after && genesis_signature(subject) == *commit.signature) return {};

  // Only the keys of the stored envelopes matter here, so their texts are not read.
  if (store.envelope_retention()) {
    // A row that cannot be read still counts as a stored envelope.
    bool any = false;
    Status scanned = kv->visit_prefix_keys(kTree, prefix(subject), [&](std::string_view) {
      any = true;
      return false;
    });
    if (!any && scanned) {
      if (auto genesis = genesis_envelope_from_row(store, subject))
        batch.push_back(db::Operation::insert(kTree, key(subject, genesis->created_at, genesis->signature),
                                              std::move(genesis->json)));
    }
  } else {
    // The row that stays is the newest by signing time (keys sort by it), not
    // the last applied: a commit that arrives late stays behind a newer one.
    // Of two signed in the same millisecond the later applied stays. A row of
    // another layout goes.
    std::vector<std::string> older;
    bool newer_held = false;
    Status scanned = kv->visit_prefix_keys(kTree, prefix(subject), [&](std::string_view stored) {
      const std::size_t end = identifier_end(stored);
      if (end != std::string_view::npos && stored.substr(0, end + 9) > std::string_view(new_key).substr(0, end + 9))
        newer_held = true;
      else if (stored != new_key) older.emplace_back(stored);
      return true;
    });
    if (!scanned) return scanned;
    if (newer_held) return {};
    for (auto& stored : older) batch.push_back(db::Operation::remove(kTree, std::move(stored)));
  }
  batch.push_back(db::Operation::insert(kTree, new_key, std::move(*json)));
  return {};
}

std::vector<StoredEnvelope> envelopes(Storelike& store, std::string_view subject) {
  std::vector<StoredEnvelope> out;
  if (db::KvStore* kv = store.kv_store()) {
    auto rows = kv->scan_prefix(kTree, prefix(subject));
    while (auto row = rows.next()) {
      if (!*row) continue;
      if (auto envelope = parse_row(**row)) out.push_back(std::move(*envelope));
    }
  }
  if (out.empty())
    if (auto genesis = genesis_envelope_from_row(store, subject)) out.push_back(std::move(*genesis));
  return out;
}

std::optional<StoredEnvelope> latest_envelope(Storelike& store, std::string_view subject) {
  auto all = envelopes(store, subject);
  if (all.empty()) return std::nullopt;
  return std::move(all.back());
}

void clear_envelopes(Storelike& store, std::string_view subject) {
  db::KvStore* kv = store.kv_store();
  if (!kv) return;
  auto rows = kv->scan_prefix(kTree, prefix(subject));
  while (auto row = rows.next())
    if (*row) (void)kv->remove(kTree, (*row)->first);
}

}  // namespace quillet::envelopes
