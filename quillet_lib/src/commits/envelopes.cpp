// The envelope rows of applied commits.
#include "quillet/commits/envelopes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "quillet/base/identifiers.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/crdt/crdt_doc.hpp"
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

// The time from which a genesis could still begin a new life of the
// resource, and so take over the envelopes signed from then on: the start of
// its current life, or the destroy that ends it. None for a resource without
// lives.
std::optional<std::int64_t> takeover_from(Storelike& store, const CommitResponse& response) {
  const Commit& commit = response.commit;
  if (commit.destroys() && !response.ends_earlier_life) return commit.created_at;
  if (response.life_started_at) return response.life_started_at;
  return store.life_started_at(store.normalize_subject(commit.subject).to_string());
}

// The version range of an envelope's update; none when it has no update.
std::optional<std::pair<crdt::VersionVector, crdt::VersionVector>> update_range_of(std::string_view json) {
  auto change = commit::change_from_form_text(json);
  if (!change || !change->crdt_update) return std::nullopt;
  auto range = QuilletCrdtDoc::update_range(*change->crdt_update);
  if (!range) return std::nullopt;
  return std::move(*range);
}

// With retention off a resource keeps its newest envelope (by signing time,
// as keys sort; of two signed in the same millisecond the later applied) and,
// beside it, every envelope a later genesis could still take over into a new
// life: one signed after the point `takeover_from` gives, whose changes no
// newer kept envelope holds in full (a complete update whose author had
// them, and which a genesis that takes the older one takes as well). What is
// older than that point, or so held, can no longer matter and goes, and so a
// resource edited in turn keeps one row. Adds the removals to `batch`; true
// when the applied commit's own row stays.
Result<bool> rows_kept_without_retention(Storelike& store, const CommitResponse& response, db::KvStore& kv,
                                         const std::string& new_key, std::vector<db::Operation>& batch) {
  const std::string& subject = response.commit.subject.to_string();
  std::vector<std::string> keys{new_key};
  Status scanned = kv.visit_prefix_keys(kTree, prefix(subject), [&](std::string_view stored) {
    // A row of another layout goes.
    if (identifier_end(stored) == std::string_view::npos)
      batch.push_back(db::Operation::remove(kTree, std::string(stored)));
    else if (stored != new_key)
      keys.emplace_back(stored);
    return true;
  });
  if (!scanned) return std::unexpected(scanned.error());
  const std::size_t end = identifier_end(new_key);
  auto time_of = [&](std::string_view k) { return k.substr(0, end + 9); };
  // Newest first; the applied commit before a held row of the same time.
  std::stable_sort(keys.begin(), keys.end(), [&](const std::string& a, const std::string& b) {
    return time_of(a) > time_of(b);
  });
  const std::optional<std::int64_t> from = takeover_from(store, response);
  const std::optional<std::string> from_key =
      from ? std::optional(key(subject, *from, "").substr(0, end + 9)) : std::nullopt;
  // The complete updates of the rows kept so far.
  std::vector<crdt::VersionVector> complete;
  auto range_of = [&](const std::string& k) -> std::optional<std::pair<crdt::VersionVector, crdt::VersionVector>> {
    if (k == new_key) {
      if (!response.commit.crdt_update) return std::nullopt;
      auto range = QuilletCrdtDoc::update_range(*response.commit.crdt_update);
      return range ? std::optional(std::move(*range)) : std::nullopt;
    }
    auto row = kv.get(kTree, k);
    if (!row || !*row) return std::nullopt;
    return update_range_of(**row);
  };
  // The row of the last commit applied before this one holds no change the
  // stored state lacked then: a row whose changes that state's version takes
  // in is known to be held without reading it (as a resource edited in turn
  // has it, every time).
  std::optional<crdt::VersionVector> stored_version;
  std::optional<std::string> last_commit;
  if (const auto& before = response.resource_before) {
    if (auto state = before->get(urls::CRDT_UPDATE); state && state->get().kind() == Value::Kind::CrdtDoc)
      if (auto range = QuilletCrdtDoc::update_range(state->get().as_bytes())) stored_version = std::move(range->second);
    if (auto last = before->get(urls::LAST_COMMIT)) last_commit = last->get().to_string();
  }
  auto held_in_full = [&](const crdt::VersionVector& version) {
    return std::any_of(complete.begin(), complete.end(),
                       [&](const crdt::VersionVector& held) { return held.includes(version); });
  };
  bool own_kept = false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& k = keys[i];
    bool keep = i == 0;
    std::optional<std::pair<crdt::VersionVector, crdt::VersionVector>> range;
    if (from_key && time_of(k) > *from_key && k != new_key && stored_version && last_commit &&
        held_in_full(*stored_version) && identifiers::commit_subject(k.substr(end + 10)) == *last_commit) {
      batch.push_back(db::Operation::remove(kTree, k));
      continue;
    }
    if (from_key && time_of(k) > *from_key) {
      range = range_of(k);
      keep = keep || !range || !held_in_full(range->second);
    }
    if (keep && range && range->first.empty()) complete.push_back(std::move(range->second));
    if (k == new_key) own_kept = keep;
    else if (!keep) batch.push_back(db::Operation::remove(kTree, k));
  }
  return own_kept;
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

std::optional<std::int64_t> key_time(std::string_view key, std::string_view subject) {
  const std::string start = prefix(subject);
  if (!key.starts_with(start) || key.size() < start.size() + 9) return std::nullopt;
  std::uint64_t time = 0;
  for (std::size_t i = start.size(); i < start.size() + 8; ++i) time = (time << 8) | static_cast<std::uint8_t>(key[i]);
  return static_cast<std::int64_t>(time);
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
    auto kept = rows_kept_without_retention(store, response, *kv, new_key, batch);
    if (!kept) return std::unexpected(kept.error());
    if (!*kept) return {};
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
