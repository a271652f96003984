// The gate every commit from outside passes before it is judged. A commit is
// made on a state: its resource as its author had it, under the parent it
// names. Judged where part of that state is missing, it would be judged on
// another one (an edit before its genesis would create the resource with
// its signer as writer; a move before its new parent would keep its old
// drive), and the outcome would depend on the order commits arrive in. Such
// a commit is held instead, in plugin_meta so that it survives a reopen, and
// judged once what it waits for is written here. Held commits are bounded in
// count and bytes, and one that waits past the bound in time is dropped with
// a warning naming its subject.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "base/log_targets.hpp"
#include "encoding/base64.hpp"
#include "encoding/bytes.hpp"
#include "json/record.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/base/utils.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/commits/envelopes.hpp"
#include "quillet/crdt/crdt_doc.hpp"
#include "quillet/db/db.hpp"
#include "held_rows.hpp"
#include "quillet/db/encoding.hpp"
#include "quillet/identity/genesis.hpp"
#include "quillet/rights/hierarchy.hpp"

namespace quillet {

namespace db {

// A resource a destroy took below its own subject, as its row keeps it.
struct BuriedRow {
  std::int64_t at = 0;
  std::string destroyed;
  std::optional<std::string> parent;
  std::string record;                   // standard base64 of the stored record
  std::optional<std::string> snapshot;  // standard base64
  // For a resource taken as it was created, when that life began.
  std::optional<std::int64_t> began;
  // For a resource taken as a change moved it there, when that was signed,
  // and its parent, record and state as that move left it (in the drive
  // below the folder as the destroy kept it): a change signed after the
  // move was made on that state. (Of the state noted of an earlier life,
  // when the latest move among the changes noted was signed; of the state a
  // record's removal kept, when the latest change taken in since that wrote
  // what a judgement reads was signed, or, of one an end of an earlier life
  // kept as the latest change noted of it left it, when that was signed.)
  std::optional<std::int64_t> placed;
  // Of the state noted of an earlier life, when that life ended where the
  // latest move noted shows it: with the removal of the folder it moved the
  // resource into.
  std::optional<std::int64_t> ended;
  // Of the state a removal kept, when a later life than the one it holds
  // began, where a genesis of that life signed before the removal reached
  // this node after the state was kept: a change signed since then was made
  // on that later life, which the state does not show.
  std::optional<std::int64_t> next_began;
  std::optional<std::string> moved_parent;
  std::optional<std::string> moved;           // standard base64 of the stored record
  std::optional<std::string> moved_snapshot;  // standard base64
  // For a creation kept aside unjudged (the rights it was signed under lay
  // only in what the destroy took), the commit as a held row keeps it: it
  // is judged when what the destroy took comes back.
  std::optional<std::string> unjudged;
};

constexpr json::Field buried_fields[] = {
    json::field<&BuriedRow::at>("at"),
    json::field<&BuriedRow::destroyed>("destroyed"),
    json::field<&BuriedRow::parent>("parent"),
    json::field<&BuriedRow::record>("record"),
    json::field<&BuriedRow::snapshot>("snapshot"),
    json::field<&BuriedRow::began>("began"),
    json::field<&BuriedRow::placed>("placed"),
    json::field<&BuriedRow::ended>("ended"),
    json::field<&BuriedRow::next_began>("nextBegan"),
    json::field<&BuriedRow::moved_parent>("movedParent"),
    json::field<&BuriedRow::moved>("moved"),
    json::field<&BuriedRow::moved_snapshot>("movedSnapshot"),
    json::field<&BuriedRow::unjudged>("unjudged"),
};
constexpr json::RecordTable buried_table{"BuriedResource", buried_fields};
const json::RecordTable& json_record(const BuriedRow*) { return buried_table; }

std::string held_key(std::string_view waited_for, std::string_view signature) {
  std::string key(kHeldPrefix);
  key.append(waited_for);
  key.push_back('\0');
  key.append(signature);
  return key;
}

}  // namespace db

namespace {

// Agents one commit took out of a resource's write or append list.
struct Revocation {
  std::int64_t at = 0;
  std::vector<std::string> agents;
};

constexpr json::Field revocation_fields[] = {
    json::field<&Revocation::at>("at"),
    json::field<&Revocation::agents>("agents"),
};
constexpr json::RecordTable revocation_table{"Revocation", revocation_fields};
const json::RecordTable& json_record(const Revocation*) { return revocation_table; }

std::vector<std::string> listed_agents(const Resource& resource, std::string_view property) {
  auto value = resource.get(property);
  if (!value) return {};
  auto subjects = value->get().to_subjects();
  return subjects ? std::move(*subjects) : std::vector<std::string>{};
}

}  // namespace

bool Db::revoked_after(std::string_view subject, std::string_view agent, std::int64_t after) const {
  auto row = kv_->get(db::Tree::PluginMeta,
                      std::string(db::kRevokedPrefix) + db::canonical_key(Subject::from_raw(subject).pure_id()));
  if (!row || !*row) return false;
  auto revocations = json::from_text<std::vector<Revocation>>(**row);
  if (!revocations) return false;
  return std::ranges::any_of(*revocations, [&](const Revocation& revocation) {
    return revocation.at > after && std::ranges::find(revocation.agents, agent) != revocation.agents.end();
  });
}

Status Db::record_revocations(const Resource& before, const Resource& after, std::int64_t at,
                              std::vector<db::Operation>& ops) const {
  Revocation revocation{at, {}};
  for (std::string_view property : {urls::WRITE, urls::APPEND}) {
    const auto now = listed_agents(after, property);
    for (auto& agent : listed_agents(before, property))
      if (std::ranges::find(now, agent) == now.end() && std::ranges::find(revocation.agents, agent) == revocation.agents.end())
        revocation.agents.push_back(std::move(agent));
  }
  if (revocation.agents.empty()) return {};
  const std::string key =
      std::string(db::kRevokedPrefix) + db::canonical_key(normalize_subject(after.subject()).pure_id());
  std::vector<Revocation> kept;
  if (auto row = kv_->get(db::Tree::PluginMeta, key); row && *row)
    if (auto read = json::from_text<std::vector<Revocation>>(**row)) kept = std::move(*read);
  kept.push_back(std::move(revocation));
  ops.push_back(db::Operation::insert(db::Tree::PluginMeta, key, json::to_text(kept)));
  return {};
}

namespace {

// A version as the signed rows keep it: "peer:counter" pairs joined by ",".
std::string version_text(const crdt::VersionVector& version) {
  std::string out;
  for (const auto& [peer, end] : version.entries()) {
    if (!out.empty()) out.push_back(',');
    out += fmt::format("{}:{}", peer, end);
  }
  return out;
}

std::optional<crdt::VersionVector> parse_version(std::string_view text) {
  crdt::VersionVector out;
  while (!text.empty()) {
    const std::size_t comma = std::min(text.find(','), text.size());
    const std::string_view pair = text.substr(0, comma);
    const std::size_t colon = pair.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    crdt::PeerId peer = 0;
    crdt::Counter end = 0;
    const auto peer_end = pair.data() + colon;
    if (std::from_chars(pair.data(), peer_end, peer).ptr != peer_end) return std::nullopt;
    if (std::from_chars(peer_end + 1, pair.data() + pair.size(), end).ptr != pair.data() + pair.size())
      return std::nullopt;
    out.extend(peer, end);
    text.remove_prefix(std::min(comma + 1, text.size()));
  }
  return out;
}

}  // namespace

namespace {

// What a judgement reads of a resource as it stood at a signing time
// (rights_walk.cpp): the lists, the drive and the parent.
bool judged_property(std::string_view property) {
  return property == urls::WRITE || property == urls::APPEND || property == urls::READ || property == urls::DRIVE ||
         property == urls::PARENT;
}

// Those properties of a record.
PropVals judged_of(const PropVals& record) {
  PropVals judged;
  for (const auto& [property, value] : record)
    if (judged_property(property)) judged.emplace(property, value);
  return judged;
}

}  // namespace

void Db::record_signed(const CommitResponse& response, std::vector<db::Operation>& ops) const {
  const Commit& commit = response.commit;
  if (!commit.signature || !commit.crdt_update || commit.destroys()) return;
  auto range = QuilletCrdtDoc::update_range(*commit.crdt_update);
  if (!range) return;
  const Subject subject = normalize_subject(commit.subject);
  // A change that writes nothing a judgement reads, in a life begun here,
  // and brings here nothing else that writes one, leaves every state judged
  // the same: its row would only grow the record's history. (The genesis
  // writes the parent; a change of a resource whose genesis this store
  // never had keeps its row, which tells state_signed_at that this life
  // reaches back to it. An edit that carries a move or a list this store
  // lacked keeps its row, even where that move loses here to a later one
  // or waits for a later life: without it, a change signed before it would
  // be judged with the resource where that move put it.)
  if (!commit.genesis() && response.resource_after && response.resource_after->crdt())
    if (const auto began = life_started_at(subject.to_string()); began && *began <= commit.created_at) {
      const QuilletCrdtDoc& doc = *response.resource_after->crdt();
      auto writes_judged = [&](const Bytes& update) {
        auto blob = crdt::Doc::decode_blob_meta(update, false);
        auto written = blob ? doc.properties_written(*blob) : std::nullopt;
        return !written || std::ranges::any_of(*written, judged_property);
      };
      if (!writes_judged(*commit.crdt_update) && (!response.crdt_delta || !writes_judged(*response.crdt_delta)))
        return;
    }
  const std::string id = db::canonical_key(subject.pure_id());
  ops.push_back(db::Operation::insert(db::Tree::PluginMeta,
                                      db::signed_key(id, commit.created_at, *commit.signature),
                                      version_text(range->second)));
}

namespace {

// Whether a commit of the resource (a pure id) signed after `at` (and
// before `before`, where given) changed what a judgement reads here.
bool signed_later(db::KvStore& kv, const std::string& id, std::int64_t at,
                  std::optional<std::int64_t> before = std::nullopt) {
  bool later = false;
  (void)kv.visit_range_keys(db::Tree::PluginMeta, db::signed_key(id, at + 1, ""),
                            before ? db::signed_key(id, *before, "") : std::string(db::kSignedPrefix) + id + '\1',
                            false, [&](std::string_view) {
                              later = true;
                              return false;
                            });
  return later;
}

std::optional<db::BuriedRow> kept_by(db::KvStore& kv, const std::string& key, std::int64_t at,
                                     std::optional<std::int64_t> signed_at = std::nullopt);
std::optional<Resource> kept_record(const db::BuriedRow& row, const Subject& subject);
std::optional<std::int64_t> life_ended_after(Db& db, const Subject& folder, std::int64_t at);

// The state a kept row holds, if it holds one.
std::optional<Bytes> kept_state(const db::BuriedRow& row) {
  if (!row.snapshot) return std::nullopt;
  auto snapshot = encoding::decode_base64(*row.snapshot);
  if (!snapshot) return std::nullopt;
  return std::move(*snapshot);
}

std::optional<Bytes> kept_state(const std::optional<db::BuriedRow>& row) {
  return row ? kept_state(*row) : std::nullopt;
}

// The state the removal at `removed` kept of `id` (a pure id): where it
// took it below a folder, as a change signed at `signed_at` finds it there
// (as_signed_at); else as its own destroy kept it.
std::optional<Bytes> removed_state(Db& db, const std::string& id, std::int64_t removed,
                                   std::optional<std::int64_t> signed_at = std::nullopt) {
  if (auto buried = db.buried_state(id, removed, signed_at)) return buried;
  return kept_state(kept_by(*db.kv(), db::removed_key(id), removed));
}

// The row noted of the earlier life of the resource (a pure id), if any.
std::optional<db::BuriedRow> noted_life(db::KvStore& kv, const std::string& id) {
  auto row = kv.get(db::Tree::PluginMeta, db::earlier_key(id));
  if (!row || !*row) return std::nullopt;
  auto noted = json::from_text<db::BuriedRow>(**row);
  if (!noted) return std::nullopt;
  return std::move(*noted);
}

// When the earlier life a noted row keeps ended with the folder the move it
// notes put it in: as noted, where that folder's end reached this node
// first, or else at the end of that folder's life known here since, where
// it came after the move and before the life begun here at `began`.
std::optional<std::int64_t> noted_end(Db& db, const db::BuriedRow& noted, std::int64_t began) {
  if (noted.ended || !noted.placed || !noted.parent) return noted.ended;
  const auto ended = life_ended_after(db, db.normalize_subject(Subject::from_raw(*noted.parent)), *noted.placed);
  if (!ended || *ended >= began) return std::nullopt;
  return ended;
}

// A life of the resource (a pure id) ended at `ended`. Lives do not
// overlap: one that ended later began after then, so a state kept for a
// later end that took in a change signed before `ended` that wrote what a
// judgement reads (one that reached this node after the removal, or the
// latest change noted of that life) is of the life that ended then, or of
// one before, and is dated so. (Without such a change, it is what this node
// had of the resource when it was removed, as good as it knows of the later
// life: it stays.)
Status date_kept_life(db::KvStore& kv, const std::string& id, std::int64_t ended) {
  const std::string key = db::removed_key(id);
  auto kept = kv.get(db::Tree::PluginMeta, key);
  if (!kept || !*kept) return {};
  auto row = json::from_text<db::BuriedRow>(**kept);
  if (!row || row->at <= ended || row->placed.value_or(ended) >= ended) return {};
  row->at = ended;
  return kv.insert(db::Tree::PluginMeta, key, json::to_text(*row));
}

}  // namespace

std::optional<PropVals> Db::earlier_life_signed_at(std::string_view subject, std::int64_t at) {
  // Signed before the life stored here began, in an earlier life whose end
  // is known here: that life as its end kept it, where nothing of it signed
  // after `at` reached this store (a change of it signed later, applied or
  // noted, may have granted what the signer lacked then).
  const Subject normalized = normalize_subject(Subject::from_raw(subject));
  const std::string text = normalized.to_string();
  const std::string id = db::canonical_key(normalized.pure_id());
  const auto began = life_started_at(text);
  const auto ended = earlier_life_ended_at(text);
  if (!began || *began <= at || !ended || *ended < at || !has_resource_locally(id) ||
      signed_later(*kv_, id, at, *began))
    return std::nullopt;
  if (auto row = kv_->get(db::Tree::PluginMeta, db::earlier_key(normalized.pure_id())); row && *row)
    if (auto noted = json::from_text<db::BuriedRow>(**row); !noted || (noted->began == began && noted->at > at))
      return std::nullopt;
  const auto kept = kept_by(*kv_, db::removed_key(id), *ended);
  if (!kept || (kept->began && *kept->began > at) || kept->placed.value_or(0) > at ||
      (kept->next_began && *kept->next_began <= at))
    return std::nullopt;
  auto record = kept_record(*kept, normalized);
  if (!record) return std::nullopt;
  return judged_of(record->propvals());
}

std::optional<PropVals> Db::state_signed_at(std::string_view subject, std::int64_t at) {
  const std::string id = db::canonical_key(Subject::from_raw(subject).pure_id());
  if (auto earlier = earlier_life_signed_at(subject, at)) return earlier;
  // Nothing signed later changed it here: the stored state is the one.
  if (!signed_later(*kv_, id, at)) return std::nullopt;
  const std::string after = db::signed_key(id, at + 1, "");
  const std::string text = normalize_subject(Subject::from_raw(subject)).to_string();
  // What the commits of its current life signed by then had made.
  std::int64_t began = life_started_at(text).value_or(0);
  std::string last = std::string(db::kSignedPrefix) + id + '\1';
  std::optional<Bytes> stored;
  std::optional<crdt::VersionVector> life_held;
  if (began > at) {
    // Signed in an earlier life. Of one this node never had, as the changes
    // of it noted here, all signed before, left it, where the move the latest
    // of them noted shows that life lasted past then; of one that lived here,
    // from the state the latest end known here kept of it (where that end
    // took it below a folder a move signed before then put it in, as that
    // move left it), as the changes of that life signed by then had made it.
    // Otherwise it is not known here.
    if (auto noted = noted_life(*kv_, id); noted && noted->began == began && noted->at < at)
      if (const auto went = noted_end(*this, *noted, began); went && at < *went)
        if (auto was = kept_record(*noted, Subject::from_raw(subject))) return was->propvals();
    const auto ended = earlier_life_ended_at(text);
    if (!ended || *ended < at) return std::nullopt;
    // (Taken below a folder after a move into it signed by then, as that
    // move left it.)
    stored = removed_state(*this, id, *ended, at);
    auto kept = stored ? QuilletCrdtDoc::from_snapshot(*stored) : std::unexpected(QuilletError("no kept state"));
    if (!kept) return std::nullopt;
    life_held = kept->oplog_vv();
    // (From the start of a later life of it known here, where signed since:
    // the kept state is not of that life.)
    const auto row = kept_by(*kv_, db::removed_key(id), *ended);
    began = row ? row->began.value_or(0) : 0;
    if (row && row->next_began && *row->next_began <= at) began = *row->next_began;
    last = db::signed_key(id, *ended + 1, "");
  }
  const std::string first = db::signed_key(id, began, "");
  crdt::VersionVector version;
  std::set<crdt::PeerId> signers;
  bool any = false;
  for (db::KvIter rows = kv_->range(db::Tree::PluginMeta, first, last, false); auto item = rows.next();) {
    if (!*item) continue;
    auto read = parse_version((*item)->second);
    // (Of an earlier life, only the changes the kept state holds: rows of a
    // life before it are of another history.)
    if (!read || (life_held && !life_held->includes(*read))) continue;
    for (const auto& [peer, end] : read->entries()) signers.insert(peer);
    if ((*item)->first < after) {
      version.merge(*read);
      any = true;
    }
  }
  // Signed before anything known here of this life: judged on what is stored.
  if (!any) return std::nullopt;
  // (Of one removed here, the state its removal kept, as a change signed
  // then finds it: after a move into the folder the removal took, as that
  // move left it; or the state its own destroy kept.)
  if (!stored) stored = get_crdt_snapshot_bytes(id);
  if (!stored)
    if (const auto removed = tombstone_removed_at(text)) stored = removed_state(*this, id, *removed, at);
  if (!stored) return std::nullopt;
  auto doc = QuilletCrdtDoc::from_snapshot(*stored);
  if (!doc) return std::nullopt;
  // What this store wrote itself, which no signed commit carries (the
  // creator's right to write, say), counts as far as it was written on
  // nothing signed later.
  auto made_on_then = [&](crdt::PeerId peer, crdt::Counter count) {
    auto past = doc->raw().frontiers_to_vv(crdt::Frontiers({crdt::Id{peer, count - 1}}));
    return past && std::ranges::all_of(past->entries(), [&](const auto& entry) {
             return !signers.contains(entry.first) || entry.second <= version.get(entry.first);
           });
  };
  const crdt::VersionVector held = doc->oplog_vv();
  for (const auto& [peer, end] : held.entries()) {
    if (signers.contains(peer)) continue;
    crdt::Counter low = 0, high = end;
    while (low < high) {
      const crdt::Counter mid = low + (high - low + 1) / 2;
      if (made_on_then(peer, mid)) low = mid;
      else high = mid - 1;
    }
    version.extend(peer, low);
  }
  auto then = doc->raw().fork_at(doc->raw().vv_to_frontiers(version));
  if (!then) return std::nullopt;
  return Resource::propvals_from_crdt_update(then->export_snapshot());
}

std::optional<std::int64_t> Db::earlier_life_end_from(std::string_view subject, std::int64_t at) const {
  // None after the latest end; else the first row from `at` on, or that
  // latest end where no row is earlier (a store from before the rows).
  std::optional<std::int64_t> first = earlier_life_ended_at(subject);
  if (!first || *first < at) return std::nullopt;
  const std::string id = db::canonical_key(Subject::from_raw(subject).pure_id());
  (void)kv_->visit_range_keys(db::Tree::PluginMeta, db::end_key(subject, at),
                              std::string(db::kEndsPrefix) + id + '\1', false, [&](std::string_view key) {
                                const auto time = envelopes::key_time(key.substr(db::kEndsPrefix.size()), id);
                                if (time && *time < *first) first = time;
                                return false;
                              });
  return first;
}

namespace db {

std::string signed_key(std::string_view subject, std::int64_t at, std::string_view signature) {
  return std::string(kSignedPrefix) + envelopes::key(subject, at, signature);
}

std::string end_key(std::string_view subject, std::int64_t at) {
  return std::string(kEndsPrefix) + envelopes::key(canonical_key(Subject::from_raw(subject).pure_id()), at, "");
}

void add_life_end(std::vector<Operation>& ops, std::string_view subject, std::int64_t at, bool latest) {
  ops.push_back(Operation::insert(Tree::PluginMeta, end_key(subject, at), std::to_string(at)));
  if (latest) ops.push_back(Operation::insert(Tree::PluginMeta, ended_key(subject), std::to_string(at)));
}

void move_life_end(std::vector<Operation>& ops, std::string_view subject, std::int64_t from, std::int64_t to,
                   bool latest) {
  ops.push_back(Operation::remove(Tree::PluginMeta, end_key(subject, from)));
  add_life_end(ops, subject, to, latest);
}

std::string buried_key(std::string_view subject) {
  return std::string(kBuriedPrefix) + canonical_key(Subject::from_raw(subject).pure_id());
}

std::optional<std::string> buried_row(const PropVals& record, std::string_view destroyed, std::int64_t at,
                                      const std::optional<Bytes>& snapshot, std::optional<std::int64_t> began,
                                      std::optional<std::string> unjudged) {
  auto encoded = encode_propvals(record);
  if (!encoded) return std::nullopt;
  db::BuriedRow row;
  row.at = at;
  row.destroyed = std::string(destroyed);
  if (auto parent = record.find(urls::PARENT); parent != record.end()) row.parent = parent->second.to_string();
  row.record = encoding::encode_base64(encoding::as_bytes(*encoded));
  if (snapshot) row.snapshot = encoding::encode_base64(*snapshot);
  row.began = began;
  row.unjudged = std::move(unjudged);
  return json::to_text(row);
}

std::string moved_key(std::string_view subject) {
  return std::string(kMovedPrefix) + canonical_key(Subject::from_raw(subject).pure_id());
}

std::string removed_key(std::string_view subject) {
  return std::string(kRemovedPrefix) + canonical_key(Subject::from_raw(subject).pure_id());
}

std::optional<std::string> removed_row(const PropVals& record, std::string_view subject, std::int64_t at,
                                       const std::optional<Bytes>& snapshot, std::optional<std::int64_t> began) {
  return buried_row(judged_of(record), subject, at, snapshot, began);
}

}  // namespace db

namespace {

// A held commit and the options it is judged with, as its row stores them.
struct HeldRow {
  std::int64_t since = 0;
  std::string subject;
  std::string signer;
  std::optional<std::string> update;  // standard base64
  std::string signature;
  std::optional<std::string> previous;
  std::int64_t created_at = 0;
  std::optional<bool> destroy;
  std::optional<bool> genesis;
  std::optional<std::string> for_agent;
  std::optional<std::string> tag;
  bool schema = false;
  bool constraints = false;
  bool signature_checked = false;
  bool timestamp = false;
  bool guard = false;
  bool index = false;
};

constexpr json::Field held_fields[] = {
    json::field<&HeldRow::since>("since"),
    json::field<&HeldRow::subject>("subject"),
    json::field<&HeldRow::signer>("signer"),
    json::field<&HeldRow::update>("update"),
    json::field<&HeldRow::signature>("signature"),
    json::field<&HeldRow::previous>("previous"),
    json::field<&HeldRow::created_at>("createdAt"),
    json::field<&HeldRow::destroy>("destroy"),
    json::field<&HeldRow::genesis>("isGenesis"),
    json::field<&HeldRow::for_agent>("forAgent"),
    json::field<&HeldRow::tag>("tag"),
    json::field<&HeldRow::schema>("schema", json::Presence::omit_false),
    json::field<&HeldRow::constraints>("constraints", json::Presence::omit_false),
    json::field<&HeldRow::signature_checked>("checkSignature", json::Presence::omit_false),
    json::field<&HeldRow::timestamp>("timestamp", json::Presence::omit_false),
    json::field<&HeldRow::guard>("guard", json::Presence::omit_false),
    json::field<&HeldRow::index>("index", json::Presence::omit_false),
};
constexpr json::RecordTable held_table{"HeldCommit", held_fields};
const json::RecordTable& json_record(const HeldRow*) { return held_table; }

}  // namespace

namespace held_rows {

std::string encode_row(const Commit& commit, const CommitOpts& opts, std::int64_t since) {
  HeldRow row;
  row.since = since;
  row.subject = commit.subject.to_string();
  row.signer = commit.signer.to_string();
  if (commit.crdt_update) row.update = encoding::encode_base64(*commit.crdt_update);
  row.signature = commit.signature.value_or("");
  row.previous = commit.previous_commit;
  row.created_at = commit.created_at;
  row.destroy = commit.destroy;
  row.genesis = commit.is_genesis;
  row.for_agent = opts.validate_for_agent;
  row.tag = opts.caller_tag;
  row.schema = opts.validate_schema;
  row.constraints = opts.validate_constraints;
  row.signature_checked = opts.validate_signature;
  row.timestamp = opts.validate_timestamp;
  row.guard = opts.causality_guard;
  row.index = opts.update_index;
  return json::to_text(row);
}

std::optional<Held> decode_row(std::string key, std::string_view text) {
  auto row = json::from_text<HeldRow>(text);
  if (!row) return std::nullopt;
  Held held{std::move(key), row->since, {}, {}};
  held.commit.subject = Subject::from_raw(row->subject);
  held.commit.signer = Subject::from_raw(row->signer);
  if (row->update) {
    auto bytes = encoding::decode_base64(*row->update);
    if (!bytes) return std::nullopt;
    held.commit.crdt_update = std::move(*bytes);
  }
  held.commit.signature = row->signature;
  held.commit.previous_commit = row->previous;
  held.commit.created_at = row->created_at;
  held.commit.destroy = row->destroy;
  held.commit.is_genesis = row->genesis;
  held.opts.validate_for_agent = row->for_agent;
  held.opts.caller_tag = row->tag;
  held.opts.validate_schema = row->schema;
  held.opts.validate_constraints = row->constraints;
  held.opts.validate_signature = row->signature_checked;
  held.opts.validate_timestamp = row->timestamp;
  held.opts.validate_rights = true;
  held.opts.causality_guard = row->guard;
  held.opts.update_index = row->index;
  return held;
}

}  // namespace held_rows

namespace {

using held_rows::decode_row;
using held_rows::encode_row;
using held_rows::Held;

// The commits held here, and their bytes.
std::pair<std::size_t, std::size_t> held_load(db::KvStore& kv) {
  std::pair<std::size_t, std::size_t> out;
  for (db::KvIter rows = kv.scan_prefix(db::Tree::PluginMeta, db::kHeldPrefix); auto item = rows.next();)
    if (*item) {
      ++out.first;
      out.second += (*item)->second.size();
    }
  return out;
}

// The commits kept here unjudged, and their bytes: those held, and the
// creations kept aside with what a destroy took, which share their bound.
std::pair<std::size_t, std::size_t> unjudged_load(db::KvStore& kv) {
  auto out = held_load(kv);
  for (db::KvIter rows = kv.scan_prefix(db::Tree::PluginMeta, db::kBuriedPrefix); auto item = rows.next();) {
    if (!*item) continue;
    auto row = json::from_text<db::BuriedRow>((*item)->second);
    if (!row || !row->unjudged) continue;
    ++out.first;
    out.second += row->unjudged->size();
  }
  return out;
}

// What the gate makes of a commit: judge it now, hold it until `what`
// arrives, bury it with the parent `what` destroyed at `at`, bring `what`
// back from the destroy at `at` first, date the removal of `what`, kept
// since `at`, back to the commit (a destroy signed earlier), or date what
// went with an earlier life of `what`, removed since at `at`, from the
// `guessed` end of that life to the commit, or end the life of `what` that a
// removal at `at` took before the commit (a genesis of a later life), then
// judge it.
struct Verdict {
  enum class Kind : std::uint8_t { Judge, Hold, Bury, Restore, Retime, DateEnd, EndBefore } kind = Kind::Judge;
  std::string what;
  std::int64_t at = 0;
  std::int64_t guessed = 0;
};

// The key a subject is waited for under.
std::string wait_key(const Db& db, const Subject& subject) {
  return db::canonical_key(db.normalize_subject(subject).pure_id());
}

std::optional<std::string> reference(const Resource& resource, std::string_view property) {
  auto value = resource.get(property);
  if (!value) return std::nullopt;
  return value->get().to_string();
}

// A resource that, missing here, can still arrive: not one of another
// server (fetched when validation asks for it) and not an agent (made up
// from its key).
bool can_arrive(const Subject& subject) {
  if (subject.is_external()) return false;
  const std::string& text = subject.to_string();
  return !identifiers::is_quillet_identifier(text) || identifiers::identifier_kind(text) != IdentifierKind::Agent;
}

// The key a commit judged in the drive `drive` waits under, while that
// drive can still arrive here; none when it is here or removed.
std::optional<std::string> drive_awaited(Db& db, const std::string& drive) {
  const Subject subject = db.normalize_subject(Subject::from_raw(drive));
  const std::string id = wait_key(db, subject);
  if (!can_arrive(subject) || db.has_resource_locally(id) || db.has_tombstone(subject.to_string())) return std::nullopt;
  return id;
}

// The drive a genesis names (its parent's where it was signed), if any.
std::optional<std::string> drive_named(const Commit& commit) {
  if (!commit.genesis() || !commit.crdt_update) return std::nullopt;
  auto doc = QuilletCrdtDoc::from_snapshot(*commit.crdt_update);
  if (!doc) return std::nullopt;
  auto drive = doc->get_string_property(urls::DRIVE);
  if (!drive) return std::nullopt;
  return std::string(*drive);
}

// The parent the resource had in the state the commit was made on: its
// snapshot without the change its author made last. None for a genesis, for
// an update (made on changes the store holds, or waits for), and where that
// state names none.
std::optional<std::string> parent_made_on(const Commit& commit) {
  if (commit.genesis() || !commit.crdt_update) return std::nullopt;
  auto blob = crdt::Doc::decode_blob_meta(*commit.crdt_update, false);
  if (!blob || blob->mode == crdt::BlobMode::Updates) return std::nullopt;
  auto doc = QuilletCrdtDoc::from_snapshot(*commit.crdt_update);
  if (!doc) return std::nullopt;
  auto newest = doc->raw().newest_change(blob->end);
  if (!newest) return std::nullopt;
  crdt::VersionVector before = blob->end;
  before.set(newest->id.peer, newest->id.counter);
  auto then = doc->fork_at(VersionID::from_frontiers(doc->raw().vv_to_frontiers(before)));
  if (!then) return std::nullopt;
  auto parent = then->get_string_property(urls::PARENT);
  if (!parent) return std::nullopt;
  return std::string(*parent);
}

// Whether the commit, taken into the stored state of its resource (or the
// state a removal kept of it), puts the resource under another parent than
// that state's: a change carries the state it was made on, and so a move its
// author had and this node lacks, whatever its own change writes. (One that
// cannot be read so is taken to move it when its own change writes the
// parent.)
bool moves_from(Db& db, const std::optional<Bytes>& stored, const std::string& stored_parent, const Commit& commit) {
  if (commit.genesis() || !commit.crdt_update || !stored) return commit::writes_property(commit, urls::PARENT);
  auto doc = QuilletCrdtDoc::from_snapshot(*stored);
  if (!doc || !doc->import_update(*commit.crdt_update)) return commit::writes_property(commit, urls::PARENT);
  const auto merged = doc->get_string_property(urls::PARENT);
  return merged && wait_key(db, Subject::from_raw(*merged)) != wait_key(db, Subject::from_raw(stored_parent));
}

// Whether the commit was made on the change that put the resource under the
// parent its stored state (or the state its removal kept) names: its own
// history holds that change. A later change that carried an older move here
// (one made on an older state) placed the resource then, but the move itself
// is older than the commit.
bool made_on_placement(Db& db, const std::string& subject, const Commit& commit) {
  if (!commit.crdt_update) return false;
  const std::string id = wait_key(db, Subject::from_raw(subject));
  auto stored = db.get_crdt_snapshot_bytes(id);
  if (!stored)
    if (const auto removed = db.tombstone_removed_at(subject)) stored = db.buried_state(id, *removed);
  auto range = QuilletCrdtDoc::update_range(*commit.crdt_update);
  if (!stored || !range) return false;
  auto doc = QuilletCrdtDoc::from_snapshot(*stored);
  if (!doc) return false;
  const auto parent = doc->get_string_property(urls::PARENT);
  if (!parent) return false;
  const crdt::VersionVector held = doc->oplog_vv();
  crdt::VersionVector known;
  for (const auto& [peer, end] : held.entries()) known.set(peer, std::min(end, range->second.get(peer)));
  auto then = doc->fork_at(VersionID::from_frontiers(doc->raw().vv_to_frontiers(known)));
  if (!then) return false;
  const auto was = then->get_string_property(urls::PARENT);
  return was && *was == *parent;
}

// Whether a change signed at `at` is older than where the resource now is:
// a later move placed it, or a later genesis began its life. Such a change
// moves nothing (the later one wins), and validation judges it. (With the
// change itself given, a later change that placed it by carrying a move the
// change was made on does not count.)
bool superseded(Db& db, const std::string& subject, std::int64_t at, const Commit* change = nullptr) {
  const auto placed = db.placed_at(subject);
  const auto began = db.life_started_at(subject);
  return (placed && *placed >= at && (!change || !made_on_placement(db, subject, *change))) ||
         (began && *began > at);
}

// The genesis certificate of a self-certifying resource, from its text: the
// parent and drive its creation names, the same in every life of it.
std::optional<GenesisCert> read_certificate(std::string_view text) {
  auto certificate = GenesisCert::decode_text(text);
  if (!certificate) return std::nullopt;
  return std::move(*certificate);
}

// The certificate a record carries.
std::optional<GenesisCert> certificate_of(const Resource& record) {
  auto genesis = record.get(urls::GENESIS);
  if (!genesis) return std::nullopt;
  return read_certificate(genesis->get().to_string());
}

// The folder that the earlier life of `folder`, which lives here again in a
// life begun after `ended`, lay under when that life ended then: the one its
// creation names, the same in every life. None for one not so.
std::optional<Subject> earlier_parent(Db& db, const Subject& folder, std::int64_t ended) {
  if (db.life_started_at(db.normalize_subject(folder).to_string()).value_or(0) <= ended) return std::nullopt;
  const auto live = db.get_resource_shallow(folder);
  if (!live) return std::nullopt;
  const auto certificate = certificate_of(*live);
  if (!certificate || certificate->parent.empty()) return std::nullopt;
  return db.normalize_subject(Subject::from_raw(certificate->parent));
}

// When the life of `folder` that stood at `at` ended, where it ended since:
// at the first end recorded here since, at its removal here, or, where a
// later life of it is here, at the latest just before that life began.
std::optional<std::int64_t> life_ended_after(Db& db, const Subject& folder, std::int64_t at) {
  if (const auto ended = db.earlier_life_end_from(folder.to_string(), at)) return ended;
  if (!db.has_resource_locally(wait_key(db, folder))) {
    const auto removed = db.tombstone_removed_at(folder.to_string());
    if (removed && *removed >= at) return removed;
    return std::nullopt;
  }
  const auto began = db.life_started_at(folder.to_string());
  if (began && *began > at) return *began - 1;
  return std::nullopt;
}

// The latest time a life of a resource before its current one (begun at
// `began`), in which a change signed at `at` was made and whose end never
// reached this node, can have ended: just before the current life began, or,
// where the life of the folder its lives are made under (its genesis names
// it) that stood at `at` ended before then, at that end, which took the life
// with it (as far as this node knows, the life lay there).
std::int64_t latest_end(Db& db, const std::optional<GenesisCert>& certificate, std::int64_t at, std::int64_t began) {
  const std::int64_t before = began - 1;
  if (!certificate || certificate->parent.empty()) return before;
  const Subject above = db.normalize_subject(Subject::from_raw(certificate->parent));
  if (!can_arrive(above)) return before;
  const auto ended = life_ended_after(db, above, at);
  return ended ? std::min(*ended, before) : before;
}

// The first end of a life of `subject` known here since `at`; but where a
// life of it noted here (one a genesis replaced while it lived here) began
// after `at` and by that end, that end is of a later life: the one that
// stood at `at` ended before the noted one began, at the latest just before
// it, or with the end of the life of the folder it lay under as noted, where
// that came first.
std::optional<std::int64_t> first_end_since(Db& db, const Subject& subject, std::int64_t at) {
  const auto first = db.earlier_life_end_from(subject.to_string(), at);
  if (!first) return first;
  const auto noted = noted_life(*db.kv(), wait_key(db, subject));
  if (!noted || !noted->began || *noted->began <= at || *noted->began > *first) return first;
  std::int64_t ended = std::min(*first, noted->ended.value_or(*noted->began - 1));
  if (noted->parent) {
    const Subject above = db.normalize_subject(Subject::from_raw(*noted->parent));
    if (can_arrive(above))
      if (const auto gone = life_ended_after(db, above, at)) ended = std::min(ended, *gone);
  }
  return ended;
}

// When a change signed at `at` under the stored parent was made in an
// earlier life of it, the destroy that ended that life: the first end
// recorded here since, or, where it never reached this node, the latest
// time it can have had (the parent's current life began after `at`, and
// after its first creation; a
// genesis begins a life again only once its resource was destroyed, itself
// or with a folder above it). A change signed after the latest end recorded
// here and before the current life began was made in a life between them,
// whose end never reached this node either. None when the change is of the
// current life.
std::optional<std::int64_t> life_ended_since(Db& db, const Subject& parent, const Resource& stored, std::int64_t at) {
  if (const auto first = first_end_since(db, parent, at)) return first;
  const auto ended = db.earlier_life_ended_at(parent.to_string());
  const auto began = db.life_started_at(parent.to_string());
  if (!began || at >= *began) return std::nullopt;
  if (ended) return latest_end(db, certificate_of(stored), at, *began);
  auto created = stored.get(urls::CREATED_AT);
  if (!created) return std::nullopt;
  const auto first = created->get().to_int();
  if (!first || *began <= *first || at < *first) return std::nullopt;
  return latest_end(db, certificate_of(stored), at, *began);
}

// When the life of `parent`, removed here at `removed`, that a change signed
// at `at` put something in ended: at that removal, or, for an earlier life
// than the one it ended, at the first end of a life known here since, or at
// the latest time that life can have ended (whether the removal took the
// parent below a folder or was its own destroy: either keeps the state its
// creation names the folder above in).
std::int64_t removed_life_end(Db& db, const Subject& parent, std::int64_t removed, std::int64_t at) {
  if (const auto ended = first_end_since(db, parent, at)) return *ended;
  if (const auto began = db.life_started_at(parent.to_string()); began && *began > at)
    if (auto kept = removed_state(db, wait_key(db, parent), removed))
      if (auto text = Resource::genesis_cert_b64_from_crdt_update(*kept))
        return latest_end(db, read_certificate(*text), at, *began);
  return removed;
}

// Where the commit was made on a state that had its resource under another
// parent than `kept` (the one it lies under here, or lay under as a removal
// kept it), one this store lacks and can still get (a move it carries and
// moves on from): its signer's rights are judged under that parent, as the
// signer had it, so it waits for it, under this key.
std::optional<std::string> parent_awaited(Db& db, const Commit& commit, const std::string& kept) {
  auto seen = parent_made_on(commit);
  if (!seen) return std::nullopt;
  const Subject under = db.normalize_subject(Subject::from_raw(*seen));
  const std::string under_id = wait_key(db, under);
  if (under_id == wait_key(db, Subject::from_raw(kept)) || !can_arrive(under) || db.has_resource_locally(under_id) ||
      db.has_tombstone(under.to_string()))
    return std::nullopt;
  return under_id;
}

Verdict look(Db& db, const Commit& commit, const CommitOpts& opts) {
  if (!opts.validate_rights || !commit.signature) return {};
  const Subject subject = db.normalize_subject(commit.subject);
  const std::string& text = subject.to_string();
  const std::string id = wait_key(db, subject);
  const bool stored = db.has_resource_locally(id);
  const bool self_certifying = identifiers::is_quillet_identifier(text) &&
                               identifiers::identifier_kind(text) != IdentifierKind::Agent &&
                               identifiers::identifier_kind(text) != IdentifierKind::Commit;
  // Only its genesis creates a self-certifying resource: a later commit
  // waits for it. (One dated no later than a destroy recorded here belongs
  // to the life that destroy ended, and validation refuses it.)
  if (!stored && self_certifying && !commit.genesis()) {
    if (db.has_tombstone(text)) {
      const auto removed = db.tombstone_removed_at(text);
      if (!removed) return {};
      if (commit.created_at <= *removed) {
        // A destroy of it signed before the removal recorded here ended its
        // life then, as on a node that had that destroy first.
        // (One of an earlier life than the one that removal ended is judged.)
        if (commit.destroys()) {
          // (The life a removal took as its genesis made it began then.)
          const auto began = db.buried_life_began(id, *removed).or_else([&] { return db.life_started_at(text); });
          if (commit.created_at < *removed && (!began || *began <= commit.created_at))
            return {Verdict::Kind::Retime, id, *removed};
          // One of a life before the one that removal ended, signed after
          // every end of a life known here, says when that life ended, which
          // was taken to be just before the next one began.
          if (began && *began > commit.created_at && db.earlier_life_ended_at(text).value_or(0) < commit.created_at)
            return {Verdict::Kind::DateEnd, id, *removed, *began - 1};
          return {};
        }
        // Unless it moves the resource out from under what a later destroy
        // took it with: then the resource comes back and moves, as it
        // moved before that destroy on a node that had the move first. (A
        // change that carries a move this node lacks moves it as that move
        // does, taken into the state the destroy kept.)
        const auto buried = db.buried_parent(id, *removed, commit.created_at);
        auto named = commit::parent_named(commit);
        if (!buried || commit.destroys() || !named || !*named ||
            wait_key(db, Subject::from_raw(**named)) == wait_key(db, Subject::from_raw(*buried)) ||
            !moves_from(db, db.buried_state(id, *removed, commit.created_at), *buried, commit))
          return {};
        // (Nor one signed before the life that destroy took began: it moves
        // an earlier life, not the one kept.)
        const auto kept_began = db.buried_life_began(id, *removed);
        if (superseded(db, text, commit.created_at) || (kept_began && *kept_began > commit.created_at)) return {};
        // (One made on a state that had the resource under a folder this
        // store lacks waits for it, as for a resource that lives here.)
        if (auto awaited = parent_awaited(db, commit, *buried)) return {Verdict::Kind::Hold, *awaited, 0};
        const Subject parent = db.normalize_subject(Subject::from_raw(**named));
        const std::string parent_id = wait_key(db, parent);
        // Into a life of the new parent that a destroy since ended: it went
        // with that end instead, as it does from here, whether that end came
        // before or after the removal that took it here (which, signed after
        // the move, found it gone already).
        if (db.has_resource_locally(parent_id))
          if (auto read = db.get_resource_shallow(parent))
            if (auto ended = life_ended_since(db, parent, *read, commit.created_at))
              return {Verdict::Kind::Bury, parent.to_string(), *ended};
        if (db.has_resource_locally(parent_id) || !can_arrive(parent)) return {Verdict::Kind::Restore, id, *removed};
        if (db.has_tombstone(parent.to_string())) {
          const auto parent_removed = db.tombstone_removed_at(parent.to_string());
          if (!parent_removed || commit.created_at > *parent_removed) return {};
          return {Verdict::Kind::Bury, parent.to_string(),
                  removed_life_end(db, parent, *parent_removed, commit.created_at)};
        }
        return {Verdict::Kind::Hold, parent_id, 0};
      }
    }
    return {Verdict::Kind::Hold, id, 0};
  }
  // A genesis sent again after a destroy is refused by validation. (One
  // signed after the life that a removal of a folder above took began, and
  // before that removal, under a folder that same removal took, is of a
  // later life, which that removal took: the life taken here had ended by
  // then, on its signer's node, in an end that never reached this one.)
  if (!stored && commit.genesis() && db.has_tombstone(text)) {
    const auto removed = db.tombstone_removed_at(text);
    if (!removed) return {};
    if (commit.created_at <= *removed) {
      const auto began = db.buried_life_began(id, *removed).or_else([&] { return db.life_started_at(text); });
      const auto named = commit::parent_named(commit);
      if (db.buried_parent(id, *removed) && began && *began < commit.created_at && named && *named &&
          db.tombstone_removed_at(db.normalize_subject(Subject::from_raw(**named)).to_string()) == removed)
        return {Verdict::Kind::EndBefore, id, *removed};
      return {};
    }
  }
  // A creation or a move waits for the parent it names, and for that
  // parent's drive. (Under a parent destroyed here before the change was
  // made, it is judged: refused, or an orphan where validation lets it be.)
  if (!commit.destroys()) {
    auto named = commit::parent_named(commit);
    if (named && *named) {
      const Subject parent = db.normalize_subject(Subject::from_raw(**named));
      std::optional<Resource> was;
      if (stored)
        if (auto read = db.get_resource_shallow(subject)) was = std::move(*read);
      const auto old_parent = was ? reference(*was, urls::PARENT) : std::nullopt;
      const bool placed =
          !was || (!old_parent ? commit::writes_property(commit, urls::PARENT)
                               : wait_key(db, Subject::from_raw(*old_parent)) != wait_key(db, parent) &&
                                     moves_from(db, db.get_crdt_snapshot_bytes(id), *old_parent, commit));
      if (old_parent)
        if (auto awaited = parent_awaited(db, commit, *old_parent)) return {Verdict::Kind::Hold, *awaited, 0};
      if (placed && can_arrive(parent)) {
        const std::string parent_id = wait_key(db, parent);
        if (!db.has_resource_locally(parent_id)) {
          if (db.has_tombstone(parent.to_string())) {
            const auto removed = db.tombstone_removed_at(parent.to_string());
            if (!removed || commit.created_at > *removed || superseded(db, text, commit.created_at, &commit)) return {};
            // A creation there is judged in the drive it names, as one under
            // a parent here is in the parent's drive: it waits for it.
            if (auto drive = drive_named(commit))
              if (auto awaited = drive_awaited(db, *drive)) return {Verdict::Kind::Hold, *awaited, 0};
            return {Verdict::Kind::Bury, parent.to_string(), removed_life_end(db, parent, *removed, commit.created_at)};
          }
          return {Verdict::Kind::Hold, parent_id, 0};
        }
        if (auto read = db.get_resource_shallow(parent)) {
          // Made in an earlier life of the parent, which a destroy ended:
          // it went with that destroy.
          if (auto ended = life_ended_since(db, parent, *read, commit.created_at);
              ended && !superseded(db, text, commit.created_at))
            return {Verdict::Kind::Bury, parent.to_string(), *ended};
          if (auto drive = reference(*read, urls::DRIVE))
            if (auto awaited = drive_awaited(db, *drive)) return {Verdict::Kind::Hold, *awaited, 0};
        }
      }
    }
  }
  // An update that starts from changes of the resource this store lacks
  // waits for them.
  if (stored && commit.crdt_update && !commit.genesis()) {
    auto range = QuilletCrdtDoc::update_range(*commit.crdt_update);
    if (range && !range->first.empty())
      if (auto snapshot = db.get_crdt_snapshot_bytes(id))
        if (auto held_here = QuilletCrdtDoc::update_range(*snapshot);
            held_here && !held_here->second.includes(range->first))
          return {Verdict::Kind::Hold, id, 0};
  }
  return {};
}

// The row as a change signed at `signed_at` finds its resource: one signed
// after the move that put the resource where the destroy took it was made
// on it as that move left it, under the folder the destroy took.
db::BuriedRow as_signed_at(db::BuriedRow row, std::optional<std::int64_t> signed_at) {
  if (!signed_at || !row.moved || !row.placed || *row.placed >= *signed_at) return row;
  row.parent = std::move(row.moved_parent);
  row.record = std::move(*row.moved);
  row.snapshot = std::move(row.moved_snapshot);
  row.moved_parent.reset();
  row.moved.reset();
  row.moved_snapshot.reset();
  return row;
}

// The record a buried row keeps, as the resource it was.
std::optional<Resource> kept_record(const db::BuriedRow& row, const Subject& subject) {
  auto record = encoding::decode_base64(row.record);
  if (!record) return std::nullopt;
  auto map = db::decode_propvals(encoding::to_string(*record));
  if (!map) return std::nullopt;
  return Resource::from_propvals(std::move(*map), subject);
}

// When the record a buried row keeps (of `id`) was made, where it says: for
// one taken as a genesis made it, when that life began (the creation time its
// certificate names is its first life's, the same in every life of it).
std::optional<std::int64_t> kept_made_at(const db::BuriedRow& row, const std::string& id) {
  if (row.began) return row.began;
  const auto record = kept_record(row, Subject::from_raw(id));
  const auto made = record ? record->get(urls::CREATED_AT) : std::unexpected(QuilletError("no record"));
  if (!made) return std::nullopt;
  return made->get().to_int().value_or(0);
}

// When the resource was put where it lies: by the latest move of its life
// kept here, where that came after `made`, or else when it was made.
std::optional<std::int64_t> put_since(const Db& db, const Subject& resource, std::optional<std::int64_t> made) {
  const std::string subject = db.normalize_subject(resource).to_string();
  const auto moved = db.placed_at(subject);
  const auto began = db.life_started_at(subject);
  if (moved && (!began || *moved >= *began) && (!made || *moved > *made)) return moved;
  return made;
}

// When what a buried row keeps (of `id`) was put where the row keeps it.
std::optional<std::int64_t> kept_put_at(const Db& db, const db::BuriedRow& row, const std::string& id) {
  return put_since(db, Subject::from_raw(id), kept_made_at(row, id));
}

ForAgent signer_of(const Commit& commit, const CommitOpts& opts) {
  return ForAgent::from(opts.validate_for_agent.value_or(commit.signer.to_string()));
}

// Whether the commit's signer could write the resource as `was` holds it
// when the commit was signed.
Status writer_when_signed(Db& db, const Commit& commit, const CommitOpts& opts, const Resource& was) {
  const hierarchy::SignedAt signed_at(commit.created_at);
  if (auto allowed = hierarchy::check_write(db, was, signer_of(commit, opts)); !allowed)
    return std::unexpected(allowed.error());
  return {};
}

// Whether the commit's signer could, when it was signed, write the resource
// as `was` holds it and add it to `folder` (as the removal kept it), where
// the commit moves it there from elsewhere: a move takes the right to append
// to its new parent, as on a node that judged it while the folder stood,
// where it was refused and left the record where it lay.
Status mover_when_signed(Db& db, const Commit& commit, const CommitOpts& opts, const Resource& was,
                         const std::optional<Resource>& folder) {
  if (auto allowed = writer_when_signed(db, commit, opts, was); !allowed) return allowed;
  if (!folder) return {};
  if (const auto before = reference(was, urls::PARENT);
      before && wait_key(db, Subject::from_raw(*before)) == wait_key(db, folder->subject()))
    return {};
  const hierarchy::SignedAt signed_at(commit.created_at);
  if (auto allowed = hierarchy::check_rights(db, *folder, signer_of(commit, opts), Right::Append); !allowed)
    return std::unexpected(allowed.error());
  return {};
}

// Whether the commit is signed by its signer, who could write the resource
// as `was` holds it when the commit was signed.
Status signed_by_writer(Db& db, const Commit& commit, const CommitOpts& opts, const Resource& was) {
  if (opts.validate_signature)
    if (auto signed_ok = commit::check_signature(commit, db); !signed_ok) return signed_ok;
  return writer_when_signed(db, commit, opts, was);
}

QuilletError held_error(const Commit& commit, std::string_view waited_for) {
  QuilletError error(fmt::format("Commit for {} is held until {} arrives on this node; it is judged then",
                                 commit.subject.to_string(), waited_for));
  error.held = true;
  return error;
}

// A genesis begins a life of its resource after every earlier one ended:
// what was put under the resource before the genesis was signed (in a life
// whose end never reached this node, or while the resource lay removed
// here) went with that end, as on a node that had the end first. What was
// put there since stays. Each child goes at the latest time the life it was
// put in can have ended (latest_end): just before the genesis, or with the
// end of the folder the resource's creation names, where that came first.
// Dated so, a record made below the child after that end (on a node that
// had the end, a creation under a removed folder) is judged again as such
// when it is sent again, not refused as older than the removal. (A life
// that lived here from `lived_since` until the genesis ended no earlier:
// what was put in it went just before the genesis, whatever became of the
// folder its creation names.)
Status end_lives_before(Db& db, const std::string& subject, std::int64_t began,
                        std::optional<std::int64_t> lived_since = std::nullopt) {
  const std::int64_t before = began - 1;
  auto resource = db.get_resource(Subject::from_raw(subject));
  if (!resource) return {};
  auto children = resource->get_children(db);
  if (!children) return std::unexpected(children.error());
  const auto certificate = certificate_of(*resource);
  const Subject drive = Subject::from_raw(commit::drive_below(*resource));
  std::vector<db::Operation> ops;
  std::vector<RemovedSubject> removed;
  for (const Resource& child : *children) {
    if (db.placed_after(child.subject(), before, true)) continue;
    // When it was put there: by its latest move of its own life, or else as
    // that life began.
    const auto life = db.life_started_at(db.normalize_subject(child.subject()).to_string());
    const auto put = put_since(db, child.subject(), life);
    const std::int64_t ended =
        put && (!lived_since || *put < *lived_since) ? latest_end(db, certificate, *put, began) : before;
    const std::size_t first = removed.size();
    if (auto walked = db.recursive_remove(child.subject(), drive, ops, removed, ended, subject); !walked)
      return walked;
    db::add_tombstones(
        ops, std::vector<RemovedSubject>(removed.begin() + static_cast<std::ptrdiff_t>(first), removed.end()), ended);
  }
  if (removed.empty()) return {};
  if (auto written = db.apply_transaction(ops); !written) return written;
  db.emit_destroyed(removed);
  return {};
}

std::string taken_by(db::KvStore& kv, const std::string& parent, std::int64_t at);

// A new life that takes over a change held here from it (one that
// carried a move its genesis does not make) lies under the folder that
// move named. Where that folder was removed here, after the new life began
// and after that move was signed, the resource went with the removal, as on
// a node that had the move first: it is kept aside as the removal keeps
// what it took. (Moved there after the removal, it lies under a removed
// folder, as such a move leaves it.)
Status go_with_removed_parent(Db& db, const std::string& subject, const CommitResponse& answer,
                              const std::optional<std::string>& named) {
  const auto parent = answer.resource_after ? reference(*answer.resource_after, urls::PARENT) : std::nullopt;
  if (!parent || (named && wait_key(db, Subject::from_raw(*named)) == wait_key(db, Subject::from_raw(*parent))))
    return {};
  const Subject folder = db.normalize_subject(Subject::from_raw(*parent));
  if (db.has_resource_locally(wait_key(db, folder)) || !db.has_tombstone(folder.to_string())) return {};
  const auto removed_at = db.tombstone_removed_at(folder.to_string());
  const std::int64_t put = std::max(answer.commit.created_at, db.placed_at(subject).value_or(0));
  if (!removed_at || *removed_at < put) return {};
  // Its rows name the destroy that took the folder (the folder's own, or
  // that of one above it), so that a move out that brings the folder back
  // brings it along.
  const std::string destroyed = taken_by(*db.kv(), folder.to_string(), *removed_at);
  std::vector<db::Operation> ops;
  std::vector<RemovedSubject> removed;
  {
    SubjectLockGuard guard = db.lock_subject(Subject::from_raw(subject));
    if (auto walked =
            db.recursive_remove(Subject::from_raw(subject), std::nullopt, ops, removed, *removed_at, destroyed);
        !walked)
      return walked;
    db::add_tombstones(ops, removed, *removed_at);
    if (auto written = db.apply_transaction(ops); !written) return written;
  }
  db.emit_destroyed(removed);
  return {};
}

// The row under `key` a destroy signed at `at` keeps of a resource, if it
// keeps one, as a change signed at `signed_at` finds the resource
// (as_signed_at).
std::optional<db::BuriedRow> kept_by(db::KvStore& kv, const std::string& key, std::int64_t at,
                                     std::optional<std::int64_t> signed_at) {
  auto kept = kv.get(db::Tree::PluginMeta, key);
  if (!kept || !*kept) return std::nullopt;
  auto row = json::from_text<db::BuriedRow>(**kept);
  if (!row || row->at != at) return std::nullopt;
  return as_signed_at(std::move(*row), signed_at);
}

// The rows a destroy signed at `at` keeps of what it took below its subject
// (a pure id), by pure id, for the destroys whose subject `of` picks.
std::map<std::string, db::BuriedRow> kept_below(db::KvStore& kv, std::int64_t at,
                                                const std::function<bool(const std::string&)>& of) {
  std::map<std::string, db::BuriedRow> taken;
  for (db::KvIter rows = kv.scan_prefix(db::Tree::PluginMeta, db::kBuriedPrefix); auto item = rows.next();) {
    if (!*item) continue;
    auto row = json::from_text<db::BuriedRow>((*item)->second);
    if (row && row->at == at && of(row->destroyed))
      taken.emplace((*item)->first.substr(db::kBuriedPrefix.size()), std::move(*row));
  }
  return taken;
}

// Those of the destroy of `destroyed` (a pure id).
std::map<std::string, db::BuriedRow> kept_below(db::KvStore& kv, const std::string& destroyed, std::int64_t at) {
  return kept_below(kv, at, [&](const std::string& subject) { return subject == destroyed; });
}

// The first time after `after`, and before `before`, at which what lay
// below the resource (a pure id) went with an end of one of its lives here.
std::optional<std::int64_t> first_taken_below(db::KvStore& kv, const std::string& id, std::int64_t after,
                                              std::int64_t before) {
  std::optional<std::int64_t> first;
  for (db::KvIter rows = kv.scan_prefix(db::Tree::PluginMeta, db::kBuriedPrefix); auto item = rows.next();) {
    if (!*item) continue;
    auto row = json::from_text<db::BuriedRow>((*item)->second);
    if (row && row->destroyed == id && row->at > after && row->at < before && (!first || row->at < *first))
      first = row->at;
  }
  return first;
}

}  // namespace

std::optional<std::string> Db::commit_waits_for(const Commit& commit, const CommitOpts& opts) {
  const Verdict verdict = look(*this, commit, opts);
  if (verdict.kind != Verdict::Kind::Hold) return std::nullopt;
  return verdict.what;
}

namespace {

// The life of `subject` begun at `began` that lives here, as a genesis
// signed at `ends` that begins its next life finds it: a row of the form a
// change of that life arriving after the next life began leaves (see
// note_earlier_life), dated with the latest change of that life signed here
// that changed what a judgement reads, and placed by the latest move of it.
// None where it does not live here.
std::optional<std::string> replaced_life_row(Db& db, db::KvStore& kv, const Subject& subject, std::int64_t began,
                                             std::int64_t ends) {
  const auto live = db.get_resource_shallow(subject);
  if (!live) return std::nullopt;
  const std::string id = db::canonical_key(subject.pure_id());
  const PropVals judged = judged_of(live->propvals());
  // (A change after which the lists, drive and parent stood as before it,
  // such as an edit made on a state from before a move, leaves the state
  // noted the one a change signed before it was made on.)
  std::int64_t latest = began;
  (void)kv.visit_range_keys(db::Tree::PluginMeta, db::signed_key(id, began + 1, ""), db::signed_key(id, ends, ""),
                            true, [&](std::string_view key) {
                              const auto time = envelopes::key_time(key.substr(db::kSignedPrefix.size()), id);
                              if (!time) return true;
                              if (auto before = db.state_signed_at(subject.to_string(), *time - 1);
                                  before && judged_of(*before) == judged)
                                return true;
                              latest = *time;
                              return false;
                            });
  auto row = db::buried_row(judged, subject.pure_id(), latest, std::nullopt, ends);
  if (!row) return std::nullopt;
  auto read = json::from_text<db::BuriedRow>(*row);
  if (!read) return std::nullopt;
  if (const auto moved = db.placed_at(subject.to_string()); moved && *moved >= began && *moved < ends)
    read->placed = moved;
  // That life lasted, as far as this node knows, until just before the
  // genesis that ended it (what was made below it went with it then): a
  // change signed since the state noted, and before then, was made on it.
  read->ended = ends - 1;
  return json::to_text(*read);
}

// The latest move applied to a resource, as its moved row keeps it.
struct MovedRow {
  std::int64_t at = 0;
  std::string signature;
  std::string commit;                   // as a held row keeps it
  std::string record;                   // standard base64 of the record it replaced
  std::optional<std::string> snapshot;  // standard base64
  std::optional<std::int64_t> placed;   // when the move before it was signed
  std::string version;                  // of the state it left
  // The changes applied since that were not made on it, as held rows keep
  // them: undone, the move leaves them.
  std::vector<std::string> since;
};

constexpr json::Field moved_fields[] = {
    json::field<&MovedRow::at>("at"),
    json::field<&MovedRow::signature>("signature"),
    json::field<&MovedRow::commit>("commit"),
    json::field<&MovedRow::record>("record"),
    json::field<&MovedRow::snapshot>("snapshot"),
    json::field<&MovedRow::placed>("placed"),
    json::field<&MovedRow::version>("version"),
    json::field<&MovedRow::since>("since"),
};
constexpr json::RecordTable moved_table{"MovedResource", moved_fields};
const json::RecordTable& json_record(const MovedRow*) { return moved_table; }

// The version of the stored state of a resource (a pure id).
std::optional<std::string> stored_version(Db& db, const std::string& id) {
  auto stored = db.get_crdt_snapshot_bytes(id);
  if (!stored) return std::nullopt;
  auto doc = QuilletCrdtDoc::from_snapshot(*stored);
  if (!doc) return std::nullopt;
  return version_text(doc->oplog_vv());
}

// The moved row of a resource (a pure id), where the move it keeps still
// placed it last and nothing changed it since.
std::optional<MovedRow> undoable_move(Db& db, db::KvStore& kv, const std::string& id) {
  auto text = kv.get(db::Tree::PluginMeta, db::moved_key(id));
  if (!text || !*text) return std::nullopt;
  auto row = json::from_text<MovedRow>(**text);
  if (!row || db.placed_at(id) != row->at || stored_version(db, id) != row->version) return std::nullopt;
  return std::move(*row);
}

// Whether a change was made on the move its resource's moved row keeps:
// its update ends at or past where the move's does.
bool made_on_move(const Commit& change, const MovedRow& row) {
  auto move = decode_row({}, row.commit);
  if (!move || !move->commit.crdt_update || !change.crdt_update) return true;
  auto moved = QuilletCrdtDoc::update_range(*move->commit.crdt_update);
  auto changed = QuilletCrdtDoc::update_range(*change.crdt_update);
  return !moved || !changed || changed->second.includes(moved->second);
}

// After a commit is applied: a move keeps what it replaced, so that a move
// signed before it can undo it. A change made since, not on the move, joins
// what the undone move leaves; any other change of the resource leaves
// nothing to undo (one sent again, which changes nothing, leaves the row).
void keep_move(Db& db, db::KvStore& kv, const CommitResponse& answer, const CommitOpts& opts,
               std::optional<std::int64_t> placed_before) {
  const Commit& commit = answer.commit;
  const std::string id = wait_key(db, commit.subject);
  const std::string key = db::moved_key(id);
  auto parent_of = [](const Resource& resource) { return reference(resource, urls::PARENT).value_or(""); };
  const bool moved = commit.signature && !commit.genesis() && !commit.destroys() && !answer.life_started_at &&
                     !answer.ends_earlier_life && answer.resource_before && answer.resource_after &&
                     !parent_of(*answer.resource_after).empty() &&
                     parent_of(*answer.resource_before) != parent_of(*answer.resource_after);
  if (!moved) {
    if (!answer.crdt_delta && answer.resource_after) return;
    auto there = kv.get(db::Tree::PluginMeta, key);
    if (!there || !*there) return;
    auto row = json::from_text<MovedRow>(**there);
    auto version = stored_version(db, id);
    if (row && version && commit.signature && answer.resource_after && !commit.genesis() && !commit.destroys() &&
        !answer.life_started_at && !answer.ends_earlier_life && !made_on_move(commit, *row)) {
      row->since.push_back(encode_row(commit, opts, commit.created_at));
      row->version = std::move(*version);
      if (kv.insert(db::Tree::PluginMeta, key, json::to_text(*row))) return;
    }
    (void)kv.remove(db::Tree::PluginMeta, key);
    return;
  }
  Resource before = *answer.resource_before;
  PropVals record = before.propvals();
  for (auto& [property, value] : record) value.canonicalize_identifier_refs();
  record.erase(std::string(urls::CRDT_UPDATE));
  auto encoded = db::encode_propvals(record);
  auto version = stored_version(db, id);
  if (!encoded || !version) return;
  MovedRow row;
  row.at = commit.created_at;
  row.signature = *commit.signature;
  row.commit = encode_row(commit, opts, commit.created_at);
  row.record = encoding::encode_base64(encoding::as_bytes(*encoded));
  if (auto snapshot = before.materialized_state()) row.snapshot = encoding::encode_base64(*snapshot);
  row.placed = placed_before;
  row.version = std::move(*version);
  if (auto kept = kv.insert(db::Tree::PluginMeta, key, json::to_text(row)); !kept)
    detail::db_log().warn({{"subject", commit.subject.to_string()}, {"error", kept.error().message}},
                          "Could not keep what a move of a resource replaced");
}

// A cycle between moves is decided by signing order, the same on every
// node: the move signed first stands (of two signed at once, the one whose
// signature sorts first). Where the commit's move would put its resource
// below itself through links placed here by moves signed after it, those
// give way: the resources (pure ids) whose latest moves are to be undone,
// the latest signed first, until the chain from the new parent no longer
// comes back. None where it would not, or where undoing those it may does
// not break the cycle: the commit is then refused as any such move is.
std::vector<std::string> giving_way(Db& db, db::KvStore& kv, const Commit& commit) {
  if (commit.genesis() || commit.destroys() || !commit.signature || !commit.crdt_update) return {};
  auto named = commit::parent_named(commit);
  if (!named || !*named) return {};
  const std::string id = wait_key(db, commit.subject);
  auto stored = db.get_resource_shallow(Subject::from_raw(id));
  if (!stored) return {};
  const auto stored_parent = reference(*stored, urls::PARENT);
  if (stored_parent && wait_key(db, Subject::from_raw(*stored_parent)) == wait_key(db, Subject::from_raw(**named)))
    return {};
  std::map<std::string, std::optional<std::string>> undone;  // the parent each had before
  std::vector<std::string> order;
  std::optional<std::string> start = **named;
  bool confirmed = false;
  for (std::size_t round = 0; round < 64; ++round) {
    std::vector<std::string> path;
    std::set<std::string> walked;
    bool cycle = false;
    for (std::optional<std::string> at = start; at;) {
      const std::string key = wait_key(db, Subject::from_raw(*at));
      if (key == id) {
        cycle = true;
        break;
      }
      if (!walked.insert(key).second) break;
      path.push_back(key);
      if (auto gave = undone.find(key); gave != undone.end()) {
        at = gave->second;
        continue;
      }
      auto above = db.get_resource_shallow(Subject::from_raw(key));
      if (!above) break;
      at = reference(*above, urls::PARENT);
    }
    if (!cycle) return order;
    // Only a move the commit makes (one that wins over the stored parent
    // once merged) can close the cycle.
    if (!confirmed) {
      auto state = db.get_crdt_snapshot_bytes(id);
      auto doc = state ? QuilletCrdtDoc::from_snapshot(*state) : std::unexpected(QuilletError("no state"));
      if (!doc || !doc->import_update(*commit.crdt_update)) return {};
      const auto merged = doc->get_string_property(urls::PARENT);
      if (!merged || wait_key(db, Subject::from_raw(std::string(*merged))) != wait_key(db, Subject::from_raw(**named)))
        return {};
      confirmed = true;
    }
    std::optional<std::pair<std::string, MovedRow>> latest;
    for (const auto& key : path) {
      if (undone.contains(key)) continue;
      auto row = undoable_move(db, kv, key);
      if (!row || std::tie(row->at, row->signature) <= std::tie(commit.created_at, *commit.signature)) continue;
      if (!latest || std::tie(row->at, row->signature) > std::tie(latest->second.at, latest->second.signature))
        latest.emplace(key, std::move(*row));
    }
    if (!latest) return {};
    auto was = kept_record(db::BuriedRow{.record = latest->second.record}, Subject::from_raw(latest->first));
    if (!was) return {};
    undone.emplace(latest->first, reference(*was, urls::PARENT));
    order.push_back(latest->first);
  }
  return {};
}

}  // namespace

Status Db::undo_move(const std::string& id) {
  const Subject subject = Subject::from_raw(id);
  std::vector<ResourceChanged> carried;
  std::optional<Resource> restored;
  {
    SubjectLockGuard guard = lock_subject(subject);
    auto row = undoable_move(*this, *kv_, id);
    if (!row) return fail(fmt::format("The move of {} kept here can no longer be undone", id));
    auto current = get_resource(subject);
    restored = kept_record(db::BuriedRow{.record = row->record}, subject);
    if (!current || !restored) return fail(fmt::format("The state a move of {} replaced does not read", id));
    std::optional<Bytes> snapshot;
    if (row->snapshot)
      if (auto decoded = encoding::decode_base64(*row->snapshot)) snapshot = std::move(*decoded);
    // With the changes applied since, that were not made on it.
    if (!row->since.empty()) {
      auto doc = snapshot ? QuilletCrdtDoc::from_snapshot(*snapshot) : std::unexpected(QuilletError("no state"));
      if (!doc) return fail(fmt::format("The state a move of {} replaced does not read", id));
      const auto last = current->get(urls::LAST_COMMIT);
      const std::optional<Value> last_commit = last ? std::optional<Value>(last->get()) : std::nullopt;
      restored->apply_state_doc(std::move(*doc));
      for (const auto& text : row->since) {
        auto change = decode_row(id, text);
        if (!change) return fail(fmt::format("A change kept with the move of {} does not decode", id));
        auto applied = commit::apply_changes(change->commit, std::move(*restored));
        if (!applied) return std::unexpected(applied.error());
        restored = std::move(applied->resource_after);
      }
      snapshot = restored->materialized_state();
      if (last_commit) {
        PropVals map = restored->propvals();
        map.insert_or_assign(std::string(urls::LAST_COMMIT), *last_commit);
        std::optional<QuilletCrdtDoc> kept = std::move(restored->crdt());
        restored->set_propvals_unsafe(std::move(map));
        restored->crdt() = std::move(kept);
      }
    }
    std::vector<db::Operation> ops;
    if (auto built = build_projection_tx(*restored, snapshot, ops, false, true, true); !built) return built;
    const bool drive_changed = reference(*current, urls::DRIVE) != reference(*restored, urls::DRIVE);
    if (drive_changed)
      if (auto refiled = refile_drive_change(*current, *restored, ops); !refiled) return refiled;
    if (row->placed)
      ops.push_back(db::Operation::insert(db::Tree::PluginMeta, db::placed_key(id), std::to_string(*row->placed)));
    else
      ops.push_back(db::Operation::remove(db::Tree::PluginMeta, db::placed_key(id)));
    // As though it never came: no signed row dates a state by it, and no
    // envelope offers it on.
    ops.push_back(db::Operation::remove(db::Tree::PluginMeta, db::signed_key(id, row->at, row->signature)));
    const auto held = decode_row(id, row->commit);
    const std::string moved = held ? held->commit.subject.to_string() : id;
    ops.push_back(db::Operation::remove(db::Tree::EnvelopesV1, envelopes::key(moved, row->at, row->signature)));
    ops.push_back(db::Operation::remove(db::Tree::PluginMeta, db::moved_key(id)));
    if (auto written = apply_transaction(ops); !written) return written;
    if (!drive_changed) restored.reset();
  }
  announce_changed(subject);
  // What lies below it goes back into the drive below it.
  if (restored)
    if (auto resource = get_resource(subject)) {
      std::vector<db::Operation> ops;
      std::vector<SubjectLockGuard> locks;
      if (auto walked = carry_subtree_to_drive(*resource, true, ops, locks, carried); !walked) return walked;
      if (!ops.empty())
        if (auto written = apply_transaction(ops); !written) return written;
      locks.clear();
      for (auto& event : carried) send_event(std::move(event));
    }
  return {};
}

Result<CommitResponse> Db::apply_in_place(Commit commit, const CommitOpts& opts) {
  const std::string id = wait_key(*this, commit.subject);
  auto answer = gate_and_apply(std::move(commit), opts, utils::now());
  if (answer) release_held(id);
  return answer;
}

Result<CommitResponse> Db::gate_and_apply(Commit commit, const CommitOpts& opts, std::int64_t held_since) {
  Verdict verdict;
  {
    std::lock_guard lock(held_mutex_);
    verdict = look(*this, commit, opts);
    if (verdict.kind == Verdict::Kind::Hold) {
      drop_expired_held(utils::now());
      const std::string key = db::held_key(verdict.what, *commit.signature);
      if (auto there = kv_->get(db::Tree::PluginMeta, key); there && *there)
        return std::unexpected(held_error(commit, verdict.what));
      std::string row = encode_row(commit, opts, held_since);
      const auto [count, bytes] = held_load(*kv_);
      if (count + 1 > hold_limits_.max_count || bytes + row.size() > hold_limits_.max_bytes)
        return fail(fmt::format("Commit for {} waits for {}, which this node lacks, but cannot be held: {} commits "
                                "({} bytes) already wait here, the most it keeps. Send it again once {} is here.",
                                commit.subject.to_string(), verdict.what, count, bytes, verdict.what));
      if (auto kept = kv_->insert(db::Tree::PluginMeta, key, row); !kept) return std::unexpected(kept.error());
      detail::db_log().info({{"subject", commit.subject.to_string()}, {"waits_for", verdict.what}},
                            "Holding a commit until what it was made on arrives");
      return std::unexpected(held_error(commit, verdict.what));
    }
  }
  if (verdict.kind == Verdict::Kind::Bury) {
    auto answer = bury_under_destroyed(commit, opts, verdict.what, verdict.at);
    // What waited for it is judged now: it will not arrive.
    release_held(wait_key(*this, commit.subject));
    return answer;
  }
  if (verdict.kind == Verdict::Kind::Restore) {
    // Brought back only for one who may move it, as it was then, with the
    // rights that stood when the move was signed (a revocation since, here
    // first, takes nothing from it).
    auto kept = kv_->get(db::Tree::PluginMeta, db::buried_key(verdict.what));
    if (kept && *kept)
      if (auto row = json::from_text<db::BuriedRow>(**kept))
        if (auto was = kept_record(as_signed_at(std::move(*row), commit.created_at), normalize_subject(commit.subject))) {
          if (auto allowed = signed_by_writer(*this, commit, opts, *was); !allowed)
            return std::unexpected(allowed.error());
          if (auto restored = restore_buried(verdict.what, verdict.at, commit.created_at); !restored)
            return std::unexpected(restored.error());
        }
  }
  if (verdict.kind == Verdict::Kind::EndBefore) {
    if (opts.validate_signature)
      if (auto signed_ok = commit::check_signature(commit, *this); !signed_ok) return std::unexpected(signed_ok.error());
    if (auto ended = end_taken_life(verdict.what, verdict.at, commit.created_at - 1); !ended)
      return std::unexpected(ended.error());
    return gate_and_apply(std::move(commit), opts, held_since);
  }
  if (verdict.kind == Verdict::Kind::Retime) return end_buried_life(commit, opts, verdict.what, verdict.at);
  if (verdict.kind == Verdict::Kind::DateEnd)
    return date_earlier_end(commit, opts, verdict.at, verdict.guessed);
  // A destroy of an earlier life than the current one, later than any end
  // known here: what went under the resource as made in that life was taken
  // at the latest time the life can have ended, and now its end is known.
  // Signed before an end known here, it ends a life that was taken to have
  // lasted until the first such end: what went with that end, put under the
  // resource before this destroy, goes from this destroy.
  std::optional<std::int64_t> guessed_end;
  bool later_known = false;
  const std::string subject = normalize_subject(commit.subject).to_string();
  const auto current = life_started_at(subject);
  if (commit.destroys() && opts.validate_rights && current && commit.created_at < *current) {
    later_known = earlier_life_ended_at(subject).value_or(0) >= commit.created_at;
    guessed_end = later_known ? earlier_life_end_from(subject, commit.created_at + 1) : *current - 1;
    // (Where a genesis signed after this destroy began a life while the
    // one before still lived here, what lay below that life went with it
    // just before the genesis, an end guessed here that keeps no row of its
    // own: that is the end this destroy dates, not a later one known.)
    if (later_known && guessed_end)
      guessed_end = first_taken_below(*kv_, Subject::from_raw(subject).pure_id(), commit.created_at, *guessed_end)
                        .value_or(*guessed_end);
  }
  // A change of the life before the current one, signed after every end of
  // a life known here, is refused (it predates the current life), but says
  // where that life lay: a destroy of it, here later, is judged there.
  if (!commit.genesis() && !commit.destroys() && opts.validate_rights && commit.signature && current &&
      commit.created_at < *current && earlier_life_ended_at(subject).value_or(0) < commit.created_at)
    if (auto noted = note_earlier_life(commit, opts, *current); !noted)
      detail::db_log().warn({{"subject", subject}, {"error", noted.error().message}},
                            "Could not keep where a change of an earlier life of a resource put it");
  // A change of a life of the resource that a removal here ended (its own
  // destroy, or the latest end of an earlier life known here), signed
  // before that removal, is refused (that life is gone), but says how the
  // removal found it: what a judgement reads of it, and the drive of what
  // it took below it, as on a node that had the change first.
  if (!commit.genesis() && !commit.destroys() && opts.validate_rights && commit.signature)
    if (auto noted = note_removed_change(commit, opts); !noted)
      detail::db_log().warn({{"subject", subject}, {"error", noted.error().message}},
                            "Could not keep how a change signed before a resource's removal left it");
  if (commit.genesis() && opts.validate_rights && commit.signature)
    if (auto noted = note_later_life(commit, opts); !noted)
      detail::db_log().warn({{"subject", subject}, {"error", noted.error().message}},
                            "Could not keep when the life a removal of a resource ended began");
  const bool begins_again = commit.genesis() && opts.validate_rights &&
                            (has_tombstone(subject) || (current && commit.created_at > *current));
  const std::int64_t signed_at = commit.created_at;
  std::optional<std::string> named;
  if (begins_again)
    if (auto parent = commit::parent_named(commit); parent && *parent) named = **parent;
  // The life a genesis ends while it lives here still (its end never reached
  // this node) is noted as it stood, as a change of that life arriving after
  // the new life began would note it: what was made below it in that life
  // lies in the drive that life lay in, not in the one the new life begins in.
  std::optional<std::string> replaced;
  if (begins_again && current && signed_at > *current)
    replaced = replaced_life_row(*this, *kv_, Subject::from_raw(subject), *current, signed_at);
  // Moves signed after this one, which would make it put its resource below
  // itself, give way to it: undone now, and judged again after it.
  std::vector<Held> again;
  if (opts.validate_rights)
    for (const auto& id : giving_way(*this, *kv_, commit)) {
      auto row = undoable_move(*this, *kv_, id);
      auto held = row ? decode_row(id, row->commit) : std::nullopt;
      if (!held) break;
      if (auto undone = undo_move(id); !undone) {
        detail::db_log().warn({{"subject", id}, {"error", undone.error().message}},
                              "Could not undo a move that an earlier one makes put a resource below itself");
        break;
      }
      again.push_back(std::move(*held));
    }
  const std::optional<std::int64_t> placed_before = placed_at(subject);
  auto answer = judge_and_apply(std::move(commit), opts);
  if (answer) keep_move(*this, *kv_, *answer, opts, placed_before);
  if (answer && answer->ends_earlier_life)
    if (auto dated = date_kept_life(*kv_, Subject::from_raw(subject).pure_id(), signed_at); !dated)
      detail::db_log().warn({{"subject", subject}, {"error", dated.error().message}},
                            "Could not date the state kept of an earlier life of a resource by its end");
  if (answer && begins_again && answer->life_started_at == signed_at) {
    if (replaced)
      if (auto noted = kv_->insert(db::Tree::PluginMeta, db::earlier_key(Subject::from_raw(subject).pure_id()),
                                   *replaced);
          !noted)
        detail::db_log().warn({{"subject", subject}, {"error", noted.error().message}},
                              "Could not keep where the life a new genesis ended lay");
    if (auto ended = end_lives_before(*this, subject, signed_at, replaced ? current : std::nullopt); !ended)
      detail::db_log().warn({{"subject", subject}, {"error", ended.error().message}},
                            "Could not take out what was put under a resource before its new life began");
    if (auto gone = go_with_removed_parent(*this, subject, *answer, named); !gone)
      detail::db_log().warn({{"subject", subject}, {"error", gone.error().message}},
                            "Could not take a new life out with the removed folder it was moved into");
  }
  if (answer && answer->ends_earlier_life && guessed_end)
    if (auto dated = date_guessed_end(subject, *guessed_end, signed_at, later_known); !dated)
      detail::db_log().warn({{"subject", subject}, {"error", dated.error().message}},
                            "Could not bring back what was made after an earlier life of a resource ended");
  // The latest end of an earlier life known here keeps that life's state as
  // the removal of a resource keeps it, where no removal here kept one: as
  // the latest change of that life noted left it, or as the current life
  // began. What was made below it is judged in the drive below it, and a
  // change of that life arriving later is taken in.
  if (answer && answer->ends_earlier_life && current && earlier_life_ended_at(subject) == signed_at &&
      !kept_by(*kv_, db::removed_key(Subject::from_raw(subject).pure_id()), signed_at)) {
    const Subject normalized = Subject::from_raw(subject);
    // (Kept as a change noted left it, it is dated by that change.)
    auto was = earlier_life_state(subject, signed_at);
    std::optional<std::int64_t> noted_at;
    if (was) noted_at = noted_life(*kv_, normalized.pure_id()).transform([](const db::BuriedRow& row) { return row.at; });
    if (!was) was = as_life_began(normalized, *current);
    if (was)
      if (auto kept = keep_removed_state(normalized, signed_at, judged_of(was->propvals()), std::nullopt, noted_at);
          !kept)
        detail::db_log().warn({{"subject", subject}, {"error", kept.error().message}},
                              "Could not keep the state of an earlier life of a resource its end found");
  }
  if (answer && answer->commit.destroys())
    if (auto ended = end_noted_lives(signed_at); !ended)
      detail::db_log().warn({{"subject", subject}, {"error", ended.error().message}},
                            "Could not end the earlier lives that lay under what a removal took");
  // A destroy keeps what it took below its subject: what has waited too
  // long goes then, so the kept rows do not grow without bound.
  if (answer && answer->commit.destroys()) {
    std::lock_guard lock(held_mutex_);
    drop_expired_held(utils::now());
  }
  std::ranges::sort(again, [](const Held& a, const Held& b) {
    return std::tie(a.commit.created_at, a.commit.signature) < std::tie(b.commit.created_at, b.commit.signature);
  });
  for (Held& held : again) {
    const std::string gave = held.commit.subject.to_string();
    if (auto judged = apply_in_place(std::move(held.commit), held.opts); !judged && !judged.error().held)
      detail::db_log().info({{"subject", gave}, {"error", judged.error().message}},
                            "A move that gave way to one signed before it was refused once judged again");
  }
  return answer;
}

void Db::release_held(std::string_view subject) {
  // What one arrival makes judgeable is judged in signing order (then by
  // signature), as every host judges it whatever order it came in: where
  // several wait for the same thing, the first signed is judged first, not
  // the one whose random signature sorts first. One released by another's
  // arrival joins the same run, after that one, in its own signing place
  // among the rest.
  auto earlier = [](const Held& a, const Held& b) {
    return std::tie(a.commit.created_at, a.commit.signature, a.key) >
           std::tie(b.commit.created_at, b.commit.signature, b.key);
  };
  std::vector<Held> ready;
  std::set<std::string> queued;
  auto take = [&](const std::string& id) {
    std::lock_guard lock(held_mutex_);
    std::string prefix = db::held_key(id, "");
    for (db::KvIter rows = kv_->scan_prefix(db::Tree::PluginMeta, prefix); auto item = rows.next();) {
      if (!*item) continue;
      auto& [key, value] = **item;
      if (queued.contains(std::string(key))) continue;
      if (auto held = decode_row(std::string(key), value)) {
        queued.insert(held->key);
        ready.push_back(std::move(*held));
        std::ranges::push_heap(ready, earlier);
      } else {
        detail::db_log().warn({{"key", std::string(key)}}, "Dropping a held commit that does not decode");
        (void)kv_->remove(db::Tree::PluginMeta, key);
      }
    }
  };
  take(wait_key(*this, Subject::from_raw(subject)));
  while (!ready.empty()) {
    std::ranges::pop_heap(ready, earlier);
    Held held = std::move(ready.back());
    ready.pop_back();
    queued.erase(held.key);
    const std::string own = wait_key(*this, held.commit.subject);
    const std::string subject_text = held.commit.subject.to_string();
    // Taken out before it is judged: a hold again writes the row anew. (One
    // a release inside this run's judgements took already is judged.)
    {
      std::lock_guard lock(held_mutex_);
      auto there = kv_->get(db::Tree::PluginMeta, held.key);
      if (!there || !*there) continue;
      (void)kv_->remove(db::Tree::PluginMeta, held.key);
    }
    auto answer = gate_and_apply(std::move(held.commit), held.opts, held.since);
    if (answer) {
      take(own);
    } else if (!answer.error().held) {
      detail::db_log().warn({{"subject", subject_text}, {"error", answer.error().message}},
                            "A held commit was refused once judged");
    }
  }
}

void Db::drop_expired_held(std::int64_t now) {
  std::vector<std::string> expired;
  for (db::KvIter rows = kv_->scan_prefix(db::Tree::PluginMeta, db::kHeldPrefix); auto item = rows.next();) {
    if (!*item) continue;
    auto& [key, value] = **item;
    auto row = json::from_text<HeldRow>(value);
    if (row && now - row->since <= hold_limits_.max_wait.count()) continue;
    const std::string waited = key.substr(db::kHeldPrefix.size(), key.find('\0') - db::kHeldPrefix.size());
    detail::db_log().warn({{"subject", row ? row->subject : std::string("(unreadable)")}, {"waits_for", waited}},
                          "Dropping a held commit for {}: it waited for {} longer than {} ms",
                          row ? row->subject : std::string("(unreadable)"), waited, hold_limits_.max_wait.count());
    expired.push_back(key);
  }
  // Resources a destroy took wait as long for a move that brings them back,
  // and the records of those removed, or of an earlier life, for a late
  // destroy of an earlier life.
  for (std::string_view prefix : {db::kBuriedPrefix, db::kRemovedPrefix, db::kEarlierPrefix})
    for (db::KvIter rows = kv_->scan_prefix(db::Tree::PluginMeta, prefix); auto item = rows.next();) {
      if (!*item) continue;
      auto row = json::from_text<db::BuriedRow>((*item)->second);
      if (!row || now - row->at > hold_limits_.max_wait.count()) expired.push_back((*item)->first);
    }
  // The ends of earlier lives date what such a late destroy or change took
  // for as long; "ended:" keeps the latest beyond that.
  for (db::KvIter rows = kv_->scan_prefix(db::Tree::PluginMeta, db::kEndsPrefix); auto item = rows.next();) {
    if (!*item) continue;
    const auto ended = db::time_row((*item)->second);
    if (!ended || now - *ended > hold_limits_.max_wait.count()) expired.push_back((*item)->first);
  }
  for (const auto& key : expired) (void)kv_->remove(db::Tree::PluginMeta, key);
}

std::optional<std::int64_t> Db::buried_life_began(std::string_view subject, std::int64_t at) {
  auto row = kept_by(*kv_, db::buried_key(subject), at);
  return row ? row->began : std::nullopt;
}

std::optional<std::string> Db::buried_parent(std::string_view subject, std::int64_t at,
                                            std::optional<std::int64_t> signed_at) {
  auto row = kept_by(*kv_, db::buried_key(subject), at, signed_at);
  return row ? row->parent : std::nullopt;
}

std::optional<Bytes> Db::buried_state(std::string_view subject, std::int64_t at,
                                     std::optional<std::int64_t> signed_at) {
  return kept_state(kept_by(*kv_, db::buried_key(subject), at, signed_at));
}

namespace {

// Adds to `reached` (pure ids) every kept row that lay below one of them.
void reach_below(const Db& db, const std::map<std::string, db::BuriedRow>& rows, std::set<std::string>& reached) {
  for (bool grew = !reached.empty(); grew;) {
    grew = false;
    for (const auto& [id, row] : rows)
      if (!reached.contains(id) && row.parent && reached.contains(wait_key(db, Subject::from_raw(*row.parent))))
        grew = reached.insert(id).second || grew;
  }
}

// The kept rows that lay below one of `tops` (pure ids), not those.
std::set<std::string> kept_below(const Db& db, const std::map<std::string, db::BuriedRow>& rows,
                                 const std::set<std::string>& tops) {
  std::set<std::string> reached;
  for (const auto& [id, row] : rows)
    if (row.parent && tops.contains(wait_key(db, Subject::from_raw(*row.parent)))) reached.insert(id);
  reach_below(db, rows, reached);
  return reached;
}

// The kept rows made on a creation kept aside unjudged: they stand only if
// it does.
std::set<std::string> below_unjudged(const Db& db, const std::map<std::string, db::BuriedRow>& rows) {
  std::set<std::string> unjudged;
  for (const auto& [id, row] : rows)
    if (row.unjudged) unjudged.insert(id);
  return kept_below(db, rows, unjudged);
}

// What a destroy signed at `at` took with the resource `top` (a pure id):
// the resource and what lay below it then, by pure id. Empty when no row of
// that destroy keeps the resource.
std::map<std::string, db::BuriedRow> taken_with(db::KvStore& kv, const Db& db, const std::string& top, std::int64_t at) {
  std::map<std::string, db::BuriedRow> taken;
  std::optional<std::string> destroyed;
  for (db::KvIter rows = kv.scan_prefix(db::Tree::PluginMeta, db::kBuriedPrefix); auto item = rows.next();) {
    if (!*item) continue;
    auto row = json::from_text<db::BuriedRow>((*item)->second);
    if (!row || row->at != at) continue;
    const std::string id = (*item)->first.substr(db::kBuriedPrefix.size());
    if (id == top) destroyed = row->destroyed;
    taken.emplace(id, std::move(*row));
  }
  if (!destroyed) return {};
  std::erase_if(taken, [&](const auto& entry) { return entry.second.destroyed != *destroyed; });
  std::set<std::string> back{top};
  reach_below(db, taken, back);
  std::erase_if(taken, [&](const auto& entry) { return !back.contains(entry.first); });
  return taken;
}

}  // namespace

Status Db::restore_buried(const std::string& subject, std::int64_t at, std::optional<std::int64_t> signed_at) {
  const std::string top = db::canonical_key(Subject::from_raw(subject).pure_id());
  // Written under the lock of the resource brought back, as the destroy
  // that took it held it; what was kept aside unjudged is judged after.
  // It comes back as the change that brings it back found it.
  auto taken = taken_with(*kv_, *this, top, at);
  if (auto own = taken.find(top); own != taken.end()) own->second = as_signed_at(std::move(own->second), signed_at);
  {
    SubjectLockGuard guard = lock_subject(Subject::from_raw(subject));
    if (auto restored = restore_rows(taken); !restored) return restored;
  }
  judge_kept_aside(taken, top);
  return {};
}

Status Db::restore_rows(const std::map<std::string, db::BuriedRow>& taken) {
  if (taken.empty()) return {};
  std::vector<db::Operation> ops;
  std::vector<Subject> announced;
  const auto waiting = below_unjudged(*this, taken);
  for (const auto& [id, row] : taken) {
    // Below a creation not judged yet: it comes back once that stands.
    if (waiting.contains(id)) continue;
    if (row.unjudged) {
      // Never applied here: it comes back as the commit it came as.
      ops.push_back(db::Operation::remove(db::Tree::PluginMeta, db::tombstone_key(id)));
      ops.push_back(db::Operation::remove(db::Tree::PluginMeta, db::buried_key(id)));
      continue;
    }
    auto record = encoding::decode_base64(row.record);
    if (!record) return fail(fmt::format("The kept record of {} does not decode", id));
    std::string stored = encoding::to_string(*record);
    auto map = db::decode_propvals(stored);
    if (!map) return std::unexpected(map.error());
    const Resource resource = Resource::from_propvals(std::move(*map), Subject::from_raw(id));
    ops.push_back(db::Operation::insert(db::Tree::ResourcesV3, id, std::move(stored)));
    if (row.snapshot)
      if (auto snapshot = encoding::decode_base64(*row.snapshot))
        ops.push_back(db::Operation::insert(db::Tree::CrdtSnapshots, id, std::string(snapshot->begin(), snapshot->end())));
    for (const auto& atom : resource.to_atoms())
      if (auto indexed = indexer_->add_atom_to_index(*this, atom, resource, ops); !indexed) return indexed;
    if (auto searched = indexer_->index_resource(*this, resource, ops); !searched) return searched;
    ops.push_back(db::Operation::remove(db::Tree::PluginMeta, db::tombstone_key(id)));
    ops.push_back(db::Operation::remove(db::Tree::PluginMeta, db::buried_key(id)));
    // One taken as it was created comes back in the life that creation
    // began, as one created here lives in it: a change of an earlier life,
    // arriving later, is of that life and not of this one.
    if (row.began && life_started_at(id).value_or(0) < *row.began)
      ops.push_back(db::Operation::insert(db::Tree::PluginMeta, db::life_key(id), std::to_string(*row.began)));
    announced.push_back(Subject::from_raw(id));
  }
  if (auto written = apply_transaction(ops); !written) return written;
  for (const auto& restored : announced) announce_changed(restored);
  // What was put under them while they lay removed here (made below one
  // after the removal, standing on its own) lies below them again, in the
  // drive below, as what is put under a resource made anew does: carried
  // from each that came back without its parent, one walk at a time.
  for (const auto& [id, row] : taken) {
    if (row.unjudged || (row.parent && taken.contains(wait_key(*this, Subject::from_raw(*row.parent))))) continue;
    auto resource = get_resource(Subject::from_raw(id));
    if (!resource) continue;
    std::vector<db::Operation> carried_ops;
    std::vector<SubjectLockGuard> carried_locks;
    std::vector<ResourceChanged> carried;
    if (auto walked = carry_subtree_to_drive(*resource, true, carried_ops, carried_locks, carried); !walked)
      return walked;
    if (carried_ops.empty()) continue;
    if (auto written = apply_transaction(carried_ops); !written) return written;
    carried_locks.clear();
    for (auto& event : carried) send_event(std::move(event));
  }
  return {};
}

void Db::judge_kept_aside(const std::map<std::string, db::BuriedRow>& taken, std::string_view alone) {
  const auto waiting = below_unjudged(*this, taken);
  std::vector<Held> kept;
  for (const auto& [id, row] : taken)
    if (row.unjudged && !waiting.contains(id)) {
      if (auto held = decode_row(id, *row.unjudged)) kept.push_back(std::move(*held));
      else detail::db_log().warn({{"subject", id}}, "Dropping a kept creation that does not decode");
    }
  // In signing order, as on a node that had them in place: one made below
  // another comes after it.
  std::ranges::sort(kept, [](const Held& a, const Held& b) {
    return std::tie(a.commit.created_at, a.commit.signature) < std::tie(b.commit.created_at, b.commit.signature);
  });
  for (Held& held : kept) {
    const std::string own = wait_key(*this, held.commit.subject);
    const Subject subject = held.commit.subject;
    // What was made on it comes back with it once it stands. Where it does
    // not, that never stood: made on a parent that never comes, as on a node
    // that had them in creation order, it goes, leaving no removal behind.
    std::map<std::string, db::BuriedRow> below;
    for (const auto& id : kept_below(*this, taken, {own})) below.emplace(id, taken.at(id));
    // One that came back alone (a move signed before the removal took it out
    // of the folder it was made in, which stays removed here) never went
    // with that removal: it is judged as made there, with the folder as the
    // removal kept it, not buried with it again.
    std::optional<Result<CommitResponse>> judged;
    if (auto named = commit::parent_named(held.commit); own == alone && named && *named) {
      const Subject parent = normalize_subject(Subject::from_raw(**named));
      if (!has_resource_locally(wait_key(*this, parent)) && has_tombstone(parent.to_string())) {
        const hierarchy::KeptParent kept_parent;
        judged = judge_and_apply(held.commit, held.opts);
      }
    }
    auto answer = judged ? std::move(*judged) : gate_and_apply(std::move(held.commit), held.opts, held.since);
    if (answer) {
      {
        SubjectLockGuard guard = lock_subject(subject);
        if (auto restored = restore_rows(below); !restored)
          detail::db_log().warn({{"subject", subject.to_string()}, {"error", restored.error().message}},
                                "Could not bring back what was made on a creation kept aside with its removed folder");
        // What comes back lies in the drive below the creation as it was
        // judged (the drive it names, say, where a move before the removal
        // put the folder above it elsewhere), not in the one the removal kept
        // it in: a later move of the creation into the drive it already has
        // carries nothing.
        if (auto created = get_resource(subject)) {
          std::vector<db::Operation> carried_ops;
          std::vector<SubjectLockGuard> carried_locks;
          std::vector<ResourceChanged> carried;
          auto walked = carry_subtree_to_drive(*created, true, carried_ops, carried_locks, carried);
          if (walked && !carried_ops.empty()) walked = apply_transaction(carried_ops);
          carried_locks.clear();
          if (walked)
            for (auto& event : carried) send_event(std::move(event));
          else
            detail::db_log().warn({{"subject", subject.to_string()}, {"error", walked.error().message}},
                                  "Could not carry what was made on a creation kept aside into its drive");
        }
      }
      judge_kept_aside(below);
      release_held(own);
      continue;
    }
    std::vector<db::Operation> ops;
    for (const auto& [id, row] : below) {
      ops.push_back(db::Operation::remove(db::Tree::PluginMeta, db::tombstone_key(id)));
      ops.push_back(db::Operation::remove(db::Tree::PluginMeta, db::buried_key(id)));
    }
    if (auto dropped = ops.empty() ? Status{} : apply_transaction(ops); !dropped)
      detail::db_log().warn({{"subject", subject.to_string()}, {"error", dropped.error().message}},
                            "Could not drop what was made on a creation kept aside with its removed folder");
    if (!answer.error().held)
      detail::db_log().warn({{"subject", subject.to_string()}, {"error", answer.error().message}},
                            "A creation kept aside with its removed folder was refused once judged");
  }
}

namespace {

// Whether a record made at `made`, after the removal of the folder it was
// made under, stands on a node that had that removal first: its creation is
// judged there under a removed parent, in the drive it names, with the
// rights of its signing time, as validation judges such a creation.
bool made_after_removal_stands(Db& db, const Resource& record, std::int64_t made) {
  auto creator = record.get(urls::CREATED_BY);
  if (!creator) return false;
  const hierarchy::SignedAt signed_at(made);
  return hierarchy::check_append(db, record, ForAgent::from(creator->get().to_string())).has_value();
}

// The kept row and the record it keeps, as they lie in `drive`: the
// record and the state the row keeps name it. False where they do not read.
bool place_in_drive(db::BuriedRow& row, Resource& record, const std::string& drive) {
  const Value value = Value::quillet_url(Subject::from_raw(drive));
  PropVals placed = record.propvals();
  placed.insert_or_assign(std::string(urls::DRIVE), value);
  auto encoded = db::encode_propvals(placed);
  if (!encoded) return false;
  if (row.snapshot) {
    auto snapshot = kept_state(row);
    auto doc = snapshot ? QuilletCrdtDoc::from_snapshot(*snapshot) : std::unexpected(QuilletError("no snapshot"));
    if (!doc || !doc->set_property(urls::DRIVE, value)) return false;
    row.snapshot = encoding::encode_base64(doc->export_snapshot());
  }
  row.record = encoding::encode_base64(encoding::as_bytes(*encoded));
  record = Resource::from_propvals(std::move(placed), record.subject());
  return true;
}

// A kept row of a record made after the removal that took it, and the
// record, as a node that had the removal first made it (`back` holds what
// comes back with it, by pure id); none where the row does not read.
std::optional<std::pair<db::BuriedRow, Resource>> made_after_removal(Db& db, const db::BuriedRow& row,
                                                                     const std::string& id,
                                                                     const std::map<std::string, Resource>& back) {
  auto record = kept_record(row, Subject::from_raw(id));
  if (!record || !record->get(urls::CREATED_AT)) return std::nullopt;
  std::pair<db::BuriedRow, Resource> made{row, std::move(*record)};
  // Kept aside unjudged, it is judged as it comes back.
  if (row.unjudged || !row.parent) return made;
  // Below what comes back with it, or a folder here, in the drive below
  // that; under a folder that stays removed, in the drive its creation
  // names, as a creation under a removed folder keeps it (it lived here under
  // the folder alive, in the drive below it).
  std::optional<std::string> drive;
  const Subject parent = Subject::from_raw(*row.parent);
  if (auto found = back.find(wait_key(db, parent)); found != back.end()) drive = commit::drive_below(found->second);
  else if (auto here = db.get_resource_shallow(parent)) drive = commit::drive_below(*here);
  else if (auto certificate = certificate_of(made.second)) drive = certificate->drive;
  if (!drive || drive->empty() || reference(made.second, urls::DRIVE) == drive) return made;
  if (!place_in_drive(made.first, made.second, *drive)) return std::nullopt;
  return made;
}

}  // namespace

Status Db::end_taken_life(const std::string& subject, std::int64_t removed_at, std::int64_t ended) {
  // The life a removal at `removed_at` took ended by `ended` at the latest:
  // it, and what lay below it then, go from then. What was made or put below
  // it after then was of a later life, and stays taken with the removal (so
  // that a move out of that life, signed before the removal, brings it back).
  const std::string top = db::canonical_key(Subject::from_raw(subject).pure_id());
  std::map<std::string, db::BuriedRow> taken = taken_with(*kv_, *this, top, removed_at);
  std::set<std::string> later;
  for (const auto& [id, row] : taken) {
    if (id == top) continue;
    const auto made = kept_made_at(row, id);
    if ((made && *made > ended) || row.placed.value_or(0) > ended)
      later.insert(id);
  }
  reach_below(*this, taken, later);
  std::vector<db::Operation> ops;
  for (auto& [id, row] : taken) {
    if (later.contains(id)) continue;
    row.at = ended;
    ops.push_back(db::Operation::insert(db::Tree::PluginMeta, db::tombstone_key(id), db::tombstone_row(ended)));
    ops.push_back(db::Operation::insert(db::Tree::PluginMeta, db::buried_key(id), json::to_text(row)));
  }
  return apply_transaction(ops);
}

Status Db::redate_rows(std::map<std::string, db::BuriedRow> taken, std::int64_t removed_at) {
  // What was made, or moved, where the destroy took it after the destroy
  // never went with it: it comes back.
  // Taken only as it arrived after the later removal, it was judged as made
  // under a removed folder already; one that lived here was judged under the
  // folder alive, and comes back only where that judgement stands too. Each
  // comes back as a node that had the removal first made it (see
  // made_after_removal): judged so, first made first, so that what comes back
  // below another lies in the drive below it. What lay below one moved there
  // since came with it, and comes back with it, unjudged.
  std::map<std::string, std::pair<std::int64_t, std::size_t>> arrived;  // when, and how deep below that
  std::function<std::pair<std::int64_t, std::size_t>(const std::string&, std::size_t)> arrival =
      [&](const std::string& id, std::size_t steps) {
        if (auto known = arrived.find(id); known != arrived.end()) return known->second;
        const db::BuriedRow& row = taken.at(id);
        std::pair<std::int64_t, std::size_t> at{kept_put_at(*this, row, id).value_or(removed_at), 0};
        if (row.parent && steps < taken.size())
          if (const std::string above = wait_key(*this, Subject::from_raw(*row.parent)); taken.contains(above)) {
            const auto [time, depth] = arrival(above, steps + 1);
            if (time > at.first) at = {time, depth + 1};
          }
        return arrived.emplace(id, at).first->second;
      };
  std::vector<std::tuple<std::int64_t, std::size_t, std::string>> by_making;
  for (const auto& [id, row] : taken) {
    const auto [time, depth] = arrival(id, 0);
    by_making.emplace_back(time, depth, id);
  }
  std::ranges::sort(by_making);
  std::map<std::string, db::BuriedRow> outlived;
  std::map<std::string, Resource> back;
  std::vector<db::Operation> ops;
  for (const auto& [made_at, carried, id] : by_making) {
    db::BuriedRow& row = taken.at(id);
    const auto began = life_started_at(id);
    if (made_at > removed_at)
      if (auto made = made_after_removal(*this, row, id, back)) {
        if (carried ? row.parent && back.contains(wait_key(*this, Subject::from_raw(*row.parent)))
                    : !began || made_after_removal_stands(*this, made->second, made_at)) {
          back.emplace(id, std::move(made->second));
          outlived.emplace(id, std::move(made->first));
          continue;
        }
      }
    // Made anew here since that removal: what it is now, or its own later
    // removal, is of that later life, which this date does not end. (Living
    // here again, its earlier life, which ended with the removal, ended
    // then: that end, and the row kept of that life, are dated so, so that
    // what was made below that life goes with this removal too. That holds
    // whether or not a later end of it is known here: the end kept beside
    // the latest moves, and the latest stays.)
    if (began && *began > row.at) {
      const bool latest = earlier_life_ended_at(id) == row.at;
      const auto kept_end = kv_->get(db::Tree::PluginMeta, db::end_key(id, row.at));
      if (has_resource_locally(id) && (latest || (kept_end && *kept_end))) {
        db::move_life_end(ops, id, row.at, removed_at, latest);
        row.at = removed_at;
        ops.push_back(db::Operation::insert(db::Tree::PluginMeta, db::buried_key(id), json::to_text(row)));
      }
      continue;
    }
    row.at = removed_at;
    ops.push_back(db::Operation::insert(db::Tree::PluginMeta, db::tombstone_key(id), db::tombstone_row(row.at)));
    ops.push_back(db::Operation::insert(db::Tree::PluginMeta, db::buried_key(id), json::to_text(row)));
  }
  if (auto written = apply_transaction(ops); !written) return written;
  if (auto restored = restore_rows(outlived); !restored) return restored;
  judge_kept_aside(outlived);
  for (const auto& [id, row] : outlived) release_held(id);
  // One that comes back under a parent living here in a life begun after it
  // was put there lay below an earlier life of that parent: it goes as that
  // life's genesis takes what was put under the parent before it, as on a
  // node that had it before the genesis.
  std::map<std::string, std::int64_t> later_lives;
  for (const auto& [put_at, depth, id] : by_making) {
    if (!outlived.contains(id)) continue;
    const auto record = get_resource_shallow(Subject::from_raw(id));
    const auto parent = record ? reference(*record, urls::PARENT) : std::nullopt;
    if (!parent) continue;
    const std::string above = normalize_subject(Subject::from_raw(*parent)).to_string();
    if (const auto began = life_started_at(above); began && *began > put_at) later_lives.emplace(above, *began);
  }
  for (const auto& [parent, began] : later_lives)
    if (auto ended = end_lives_before(*this, parent, began); !ended) return ended;
  return {};
}

Status Db::date_guessed_end(const std::string& subject, std::int64_t guessed, std::int64_t removed_at,
                            bool known) {
  const std::string destroyed = db::canonical_key(Subject::from_raw(subject).pure_id());
  std::map<std::string, db::BuriedRow> taken = kept_below(*kv_, destroyed, guessed);
  // What was put under the subject after that destroy (made there, or
  // moved there, as the taking or the move kept here says), and before its
  // current life began, lay there in a life between, whose end is still the
  // guess: it stays taken then, with what lay below it. (Taken with a later
  // end known here, so is what was made then in a folder whose creation
  // names the subject: that folder lived again below it, in that life.)
  // Moved after that destroy below another that the destroy took, it found
  // that one gone, and comes back (redate_rows).
  auto under_subject = [&](const std::string& parent) {
    if (parent == destroyed) return true;
    const auto folder = known ? taken.find(parent) : taken.end();
    if (folder == taken.end()) return false;
    const auto record = kept_record(folder->second, Subject::from_raw(parent));
    const auto certificate = record ? certificate_of(*record) : std::nullopt;
    return certificate && !certificate->parent.empty() &&
           wait_key(*this, Subject::from_raw(certificate->parent)) == destroyed;
  };
  // (What was put after then below a folder that went with that destroy
  // went into a removed folder: it comes back as put there, see redate_rows.)
  std::set<std::string> between;
  for (const auto& [id, row] : taken)
    if ((row.parent && under_subject(wait_key(*this, Subject::from_raw(*row.parent))) &&
         kept_put_at(*this, row, id).value_or(0) > removed_at) ||
        row.placed.value_or(0) > removed_at)
      between.insert(id);
  reach_below(*this, taken, between);
  std::erase_if(taken, [&](const auto& entry) { return between.contains(entry.first); });
  return redate_rows(std::move(taken), removed_at);
}

Result<CommitResponse> Db::end_buried_life(const Commit& commit, const CommitOpts& opts, const std::string& subject,
                                           std::int64_t removed_at) {
  const std::string top = db::canonical_key(Subject::from_raw(subject).pure_id());
  std::map<std::string, db::BuriedRow> taken = taken_with(*kv_, *this, top, removed_at);
  // Removed by a later destroy of its own: it stays removed from then, and
  // this commit dates the end of an earlier life. What went with the later
  // removal goes from this commit where it was put there before (what was
  // put there since lay in the later life, and stays dated from its removal).
  if (!taken.contains(top)) return date_earlier_end(commit, opts, removed_at, removed_at);
  // Without its record, whether the signer could destroy it is not known.
  // (Signed after the move that put it where the removal took it, it was
  // made on the state that move left.)
  const auto was = kept_record(as_signed_at(taken.at(top), commit.created_at), normalize_subject(commit.subject));
  if (!was) return judge_and_apply(commit, opts);
  if (auto allowed = signed_by_writer(*this, commit, opts, *was); !allowed) return std::unexpected(allowed.error());
  if (auto redated = redate_rows(std::move(taken), commit.created_at); !redated)
    return std::unexpected(redated.error());
  return fail(fmt::format("Commit for {} is not applied: the resource was already removed here, by a change signed "
                          "after it; its removal now dates from this commit",
                          commit.subject.to_string()));
}

namespace {

// What a judgement reads of the resource as `was` holds it, with what the
// change writes of that taken in; the drive follows the parent, which the
// caller derives. None where the change does not read. A change made on a
// state that carries changes the state stored here (`here`) lacks (a move
// into a folder, say) writes what they wrote too, as its signer had it.
std::optional<PropVals> judged_with(const Commit& commit, const Resource& was,
                                    const std::optional<Bytes>& here = std::nullopt) {
  if (!commit.crdt_update) return std::nullopt;
  auto blob = crdt::Doc::decode_blob_meta(*commit.crdt_update, false);
  auto doc = QuilletCrdtDoc::from_snapshot(*commit.crdt_update);
  auto values = Resource::propvals_from_crdt_update(*commit.crdt_update);
  auto written = blob && doc ? doc->properties_written(*blob) : std::nullopt;
  if (!written || !values) return std::nullopt;
  if (here && blob->mode != crdt::BlobMode::Updates)
    if (auto stored = QuilletCrdtDoc::from_snapshot(*here))
      if (auto carried = doc->properties_written_beyond(stored->oplog_vv()))
        written->insert(carried->begin(), carried->end());
  PropVals judged = judged_of(was.propvals());
  for (const auto& property : *written) {
    if (!judged_property(property) || property == urls::DRIVE) continue;
    if (auto value = values->find(property); value != values->end()) judged.insert_or_assign(property, value->second);
    else judged.erase(property);
  }
  return judged;
}

}  // namespace

std::optional<Resource> Db::as_life_began(const Subject& subject, std::int64_t began) {
  auto then = state_signed_at(subject.to_string(), began);
  if (!then) {
    auto stored = get_resource_shallow(subject);
    if (!stored) return std::nullopt;
    then = stored->propvals();
  }
  return Resource::from_propvals(std::move(*then), subject);
}

Status Db::note_earlier_life(const Commit& commit, const CommitOpts& opts, std::int64_t began) {
  if (!commit.crdt_update) return {};
  const Subject subject = normalize_subject(commit.subject);
  const std::string key = db::earlier_key(subject.pure_id());
  // Made on that life as the latest change of it noted before left it, or
  // else as it began: with the genesis the current life began with too. (One
  // signed before a change noted already is judged too, on how that life
  // began, unless a move noted was signed after it; the later change stays
  // the one noted, lying where this one moved it.)
  std::optional<Resource> was;
  std::optional<std::int64_t> placed, life_end;
  bool from_noted = false;
  auto noted = noted_life(*kv_, subject.pure_id());
  if (noted && noted->began != began) noted.reset();
  const bool noted_later = noted && noted->at >= commit.created_at;
  if (noted) {
    placed = noted->placed;
    life_end = noted->ended;
    if (placed && *placed >= commit.created_at) return {};
    if (!noted_later) was = kept_record(*noted, subject);
    from_noted = was.has_value();
  }
  if (!was) was = as_life_began(subject, began);
  if (!was) return {};
  auto written = judged_with(commit, *was, get_crdt_snapshot_bytes(db::canonical_key(subject.pure_id())));
  if (!written) return {};
  PropVals& judged = *written;
  if (auto allowed = signed_by_writer(*this, commit, opts, *was); !allowed) return {};
  const auto parent = judged.find(urls::PARENT);
  const auto old_parent = reference(*was, urls::PARENT);
  if (parent != judged.end() && (!old_parent || wait_key(*this, Subject::from_raw(*old_parent)) !=
                                                   wait_key(*this, Subject::from_raw(parent->second.to_string())))) {
    const Subject into = normalize_subject(Subject::from_raw(parent->second.to_string()));
    auto folder = get_resource_shallow(into);
    // Into a folder removed here after the change was signed and before the
    // current life began: that life went with the removal, as on a node that
    // had the change first.
    std::optional<std::int64_t> went_at;
    if (!folder) {
      const auto removed = tombstone_removed_at(into.to_string());
      if (!removed || *removed <= commit.created_at || *removed >= began) return {};
      auto kept = removed_after(into, commit.created_at);
      if (!kept) return {};
      folder = std::move(*kept);
      went_at = *removed;
    } else if (const auto ended = life_ended_since(*this, into, *folder, commit.created_at); ended && *ended < began) {
      // Into an earlier life of a folder that lives here again, which ended
      // after the change was signed and before the current life began: that
      // life went with that end too (lying where its removal kept it, where
      // that is known, or else where the folder lies now).
      if (auto kept = removed_record(into, *ended)) folder = std::move(*kept);
      went_at = *ended;
    }
    judged.insert_or_assign(std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(commit::drive_below(*folder))));
    placed = commit.created_at;
    life_end = went_at;
    const Resource moved = Resource::from_propvals(judged, subject);
    {
      const hierarchy::SignedAt signed_at(commit.created_at);
      if (auto allowed = hierarchy::check_append(*this, moved, signer_of(commit, opts)); !allowed) return {};
    }
    // What was made below it after that removal, taken at the latest time
    // the life could have ended, comes back where its maker may add to its
    // drive; the rest stays removed from then.
    if (went_at)
      if (auto ended = end_guessed_life(subject.to_string(), began, *went_at); !ended) return ended;
  }
  // One that leaves what a judgement reads, and where that life ended, as
  // the change noted left them leaves that change the one noted: a change of
  // that life signed before it is still judged on no later state than its own.
  if (!noted_later && from_noted && judged == judged_of(was->propvals()) && life_end == noted->ended) return {};
  std::int64_t noted_at = commit.created_at;
  if (noted_later) {
    // The move is the latest noted, and the later change noted was made on
    // it or on a state before it: the state noted lies where it put it.
    auto record = placed == commit.created_at ? kept_record(*noted, subject) : std::nullopt;
    if (!record) return {};
    PropVals kept = record->propvals();
    for (const std::string_view property : {urls::PARENT, urls::DRIVE})
      kept.insert_or_assign(std::string(property), judged.at(std::string(property)));
    judged = std::move(kept);
    noted_at = noted->at;
  }
  auto row = db::buried_row(judged, subject.pure_id(), noted_at, std::nullopt, began);
  if (!row) return {};
  auto read = json::from_text<db::BuriedRow>(*row);
  if (!read) return {};
  read->placed = placed;
  read->ended = life_end;
  return kv_->insert(db::Tree::PluginMeta, key, json::to_text(*read));
}

Status Db::end_guessed_life(const std::string& subject, std::int64_t began, std::int64_t removed_at) {
  // (An end known since that removal settles it where it ended that life;
  // one at or after `began` ended a later life.)
  if (const auto known = earlier_life_end_from(subject, removed_at); known && *known < began) return {};
  if (auto dated = date_guessed_end(subject, began - 1, removed_at); !dated) return dated;
  std::vector<db::Operation> ops;
  db::add_life_end(ops, subject, removed_at, true);
  return apply_transaction(ops);
}

Status Db::end_noted_lives(std::int64_t removed_at) {
  // As note_earlier_life ends such a life where the removal came first: what
  // was made below it after then comes back, the rest goes from then. (A
  // life noted as a genesis replaced it, unmoved since the state noted, lay
  // under its parent then; the end guessed for it, just before the genesis,
  // gives way to an earlier removal of that parent.)
  std::vector<db::BuriedRow> ended;
  for (db::KvIter rows = kv_->scan_prefix(db::Tree::PluginMeta, db::kEarlierPrefix); auto item = rows.next();) {
    if (!*item) continue;
    auto row = json::from_text<db::BuriedRow>((*item)->second);
    if (!row || (row->ended && *row->ended <= removed_at) || !row->parent || !row->began ||
        row->placed.value_or(row->at) >= removed_at || *row->began <= removed_at)
      continue;
    const Subject parent = normalize_subject(Subject::from_raw(*row->parent));
    if (!has_resource_locally(wait_key(*this, parent)) && tombstone_removed_at(parent.to_string()) == removed_at)
      ended.push_back(std::move(*row));
  }
  for (db::BuriedRow& row : ended) {
    const std::string& subject = row.destroyed;
    // Ended with a later removal of the folder the move put it in, which
    // this removal now took first: what went with that end, made or put
    // below it before this removal, goes from this one, and that end is this.
    if (row.ended) {
      if (auto dated = date_guessed_end(subject, *row.ended, removed_at); !dated) return dated;
      std::vector<db::Operation> ops;
      db::move_life_end(ops, subject, *row.ended, removed_at, earlier_life_ended_at(subject) == row.ended);
      if (auto written = apply_transaction(ops); !written) return written;
    } else if (auto dated = end_guessed_life(subject, *row.began, removed_at); !dated) {
      return dated;
    }
    row.ended = removed_at;
    if (auto kept = kv_->insert(db::Tree::PluginMeta, db::earlier_key(subject), json::to_text(row)); !kept) return kept;
  }
  // So does an earlier life of a resource that this node never had, where
  // what was put under it went with the latest end that life can have had
  // (latest_end: just before the next life began, or the end of the life of
  // the folder its creation names that stood then, as far as it was known):
  // where this removal ended that folder's life, it took that life with it.
  std::map<std::string, std::int64_t> guessed;
  for (db::KvIter rows = kv_->scan_prefix(db::Tree::PluginMeta, db::kBuriedPrefix); auto item = rows.next();) {
    if (!*item) continue;
    auto row = json::from_text<db::BuriedRow>((*item)->second);
    // (Its rows of what was put right under it: moved there, as the move
    // left it, or made there.)
    const auto under = row ? (row->moved_parent ? row->moved_parent : row->parent) : std::nullopt;
    if (!row || row->at <= removed_at || !under || guessed.contains(row->destroyed) ||
        wait_key(*this, Subject::from_raw(*under)) != row->destroyed)
      continue;
    const auto began = life_started_at(row->destroyed);
    const auto put = row->placed ? row->placed : kept_made_at(*row, (*item)->first.substr(db::kBuriedPrefix.size()));
    if (!began || *began <= removed_at || !put) continue;
    const Subject subject = Subject::from_raw(row->destroyed);
    std::optional<Resource> record;
    if (auto live = get_resource_shallow(subject)) record = std::move(*live);
    else if (auto kept = kv_->get(db::Tree::PluginMeta, db::buried_key(row->destroyed)); kept && *kept)
      if (auto taken = json::from_text<db::BuriedRow>(**kept)) record = kept_record(*taken, subject);
    const auto certificate = record ? certificate_of(*record) : std::nullopt;
    if (certificate && latest_end(*this, certificate, *put, *began) == removed_at)
      guessed.emplace(row->destroyed, row->at);
  }
  for (const auto& [subject, kept_at] : guessed) {
    if (earlier_life_ended_at(subject).value_or(0) >= removed_at) continue;
    if (auto dated = date_guessed_end(subject, kept_at, removed_at); !dated) return dated;
    std::vector<db::Operation> ops;
    db::add_life_end(ops, subject, removed_at, true);
    if (auto written = apply_transaction(ops); !written) return written;
  }
  return {};
}

namespace {

// What the latest removal of the resource known here kept of it (its own
// destroy, or, for one made anew since, the end of its earlier life): when
// that removal was signed, its row, and when the life it ended began (as
// the row says, or, for one removed still, as its life here does; a row
// kept of a life that never lived here does not say).
struct KeptLife {
  std::int64_t removed = 0;
  db::BuriedRow row;
  std::optional<std::int64_t> began;
};

std::optional<KeptLife> kept_life(Db& db, const Subject& subject) {
  const std::string text = subject.to_string();
  const bool lives = db.has_resource_locally(db::canonical_key(subject.pure_id()));
  const auto removed = lives ? db.earlier_life_ended_at(text) : db.tombstone_removed_at(text);
  if (!removed) return std::nullopt;
  auto row = kept_by(*db.kv(), db::removed_key(subject.pure_id()), *removed);
  if (!row) return std::nullopt;
  const auto began = row->began ? row->began : lives ? std::nullopt : db.life_started_at(text);
  return KeptLife{*removed, std::move(*row), began};
}

}  // namespace

Status Db::note_removed_change(const Commit& commit, const CommitOpts& opts) {
  const Subject subject = normalize_subject(commit.subject);
  const std::string id = db::canonical_key(subject.pure_id());
  if (!commit.crdt_update) return {};
  // Removed here, or made anew since that removal: of the life that
  // removal ended.
  const bool lives = has_resource_locally(id);
  auto kept = kept_life(*this, subject);
  if (!kept || commit.created_at >= kept->removed || kept->began.value_or(0) > commit.created_at) return {};
  const std::optional<std::int64_t> removed = kept->removed;
  const std::optional<db::BuriedRow> row = std::move(kept->row);
  const auto was = kept_record(*row, subject);
  if (!was) return {};
  // Where the row keeps the state the removal found, the change merges into
  // it as it would have there, with what it carries of changes this node
  // lacks (a move made on an earlier change, say), whatever order such
  // changes come in; the drive stays the record's, unless the merge moved it.
  std::optional<PropVals> judged;
  std::optional<Bytes> merged;
  if (auto state = kept_state(row))
    if (auto doc = QuilletCrdtDoc::from_snapshot(*state); doc && doc->import_update(*commit.crdt_update)) {
      merged = doc->export_snapshot();
      if (auto values = Resource::propvals_from_crdt_update(*merged)) {
        judged = judged_of(*values);
        if (auto drive = was->get(urls::DRIVE)) judged->insert_or_assign(std::string(urls::DRIVE), drive->get());
        else judged->erase(std::string(urls::DRIVE));
      }
    }
  // Without that state, only the latest change of it known here that
  // writes what a judgement reads counts: a later one, here before the
  // removal or noted since, wins. (Of one that lives here again, what it
  // carries beyond the state of the life here counts too, as for a change
  // of an earlier life noted.)
  if (!judged) {
    merged.reset();
    if (row->placed.value_or(0) >= commit.created_at || signed_later(*kv_, id, commit.created_at, *removed))
      return {};
    judged = judged_with(commit, *was, lives ? get_crdt_snapshot_bytes(id) : std::nullopt);
  }
  if (!judged) return {};
  if (auto allowed = signed_by_writer(*this, commit, opts, *was); !allowed) return {};
  // Moved under another parent: into the drive below it, where its signer
  // may add.
  const auto parent = judged->find(urls::PARENT);
  const auto old_parent = reference(*was, urls::PARENT);
  if (parent != judged->end() && (!old_parent || wait_key(*this, Subject::from_raw(*old_parent)) !=
                                                    wait_key(*this, Subject::from_raw(parent->second.to_string())))) {
    const Subject into = normalize_subject(Subject::from_raw(parent->second.to_string()));
    auto folder = get_resource_shallow(into);
    if (!folder) {
      auto kept = removed_after(into, commit.created_at);
      if (!kept) return {};
      folder = std::move(*kept);
    }
    judged->insert_or_assign(std::string(urls::DRIVE),
                             Value::quillet_url(Subject::from_raw(commit::drive_below(*folder))));
    const hierarchy::SignedAt signed_at(commit.created_at);
    if (auto allowed = hierarchy::check_append(*this, Resource::from_propvals(*judged, subject), signer_of(commit, opts));
        !allowed)
      return {};
  }
  // The row says when the latest change taken in that wrote what a
  // judgement reads was signed.
  const bool rewrites = *judged != judged_of(was->propvals());
  return keep_removed_state(subject, *removed, *judged, row->began,
                            rewrites ? std::max(row->placed.value_or(0), commit.created_at) : row->placed, merged,
                            merged ? &commit : nullptr);
}

Status Db::note_later_life(const Commit& genesis, const CommitOpts& opts) {
  // A genesis refused here as older than the removal, though signed after
  // the life whose state the removal kept began: it began a later life,
  // which the removal ended, and the life kept had ended by then in an end
  // that never reached this node. So a change signed since is judged on
  // that later life, not on the state kept.
  const Subject subject = normalize_subject(genesis.subject);
  auto kept = kept_life(*this, subject);
  if (!kept || genesis.created_at >= kept->removed || !kept->began || *kept->began >= genesis.created_at ||
      (kept->row.next_began && *kept->row.next_began <= genesis.created_at))
    return {};
  if (opts.validate_signature)
    if (auto signed_ok = commit::check_signature(genesis, *this); !signed_ok) return {};
  kept->row.next_began = genesis.created_at;
  if (auto noted = kv_->insert(db::Tree::PluginMeta, db::removed_key(subject.pure_id()), json::to_text(kept->row));
      !noted)
    return std::unexpected(noted.error());
  return {};
}

Status Db::keep_removed_state(const Subject& subject, std::int64_t removed_at, const PropVals& judged,
                              std::optional<std::int64_t> began, std::optional<std::int64_t> placed,
                              const std::optional<Bytes>& snapshot, const Commit* merged) {
  const std::string id = db::canonical_key(subject.pure_id());
  const auto noted = db::removed_row(judged, id, removed_at, snapshot, began);
  if (!noted) return {};
  auto read = json::from_text<db::BuriedRow>(*noted);
  if (!read) return {};
  read->placed = placed;
  // (A later life the row knows began before the removal stays known.)
  if (auto kept = kept_by(*kv_, db::removed_key(subject.pure_id()), removed_at)) read->next_began = kept->next_began;
  std::vector<db::Operation> ops;
  ops.push_back(db::Operation::insert(db::Tree::PluginMeta, db::removed_key(subject.pure_id()), json::to_text(*read)));
  // A change merged into the kept state counts among the record's signed
  // changes, as on a node that had it before the removal: a commit signed
  // before that change is judged on the record without it (a late destroy
  // of an earlier life, say, where a change of the next life, refused here,
  // moved the record elsewhere).
  if (merged) record_signed(CommitResponse{.commit = *merged}, ops);
  // What the removal took below it lay in the drive below it as it then
  // stood, and below each of those in the drive below that. So did what
  // went, at that end, with the earlier life of a folder made under it that
  // lives here again (its creation names this one): that life lay below it.
  const std::string drive = commit::drive_below(Resource::from_propvals(judged, subject));
  std::map<std::string, std::string> drive_of{{id, drive}};
  std::map<std::string, db::BuriedRow> taken = kept_below(*kv_, removed_at, [&](const std::string& destroyed) {
    if (destroyed == id) return true;
    const auto in = earlier_parent(*this, Subject::from_raw(destroyed), removed_at);
    if (!in || wait_key(*this, *in) != id) return false;
    drive_of.emplace(destroyed, drive);
    return true;
  });
  for (bool grew = true; grew;) {
    grew = false;
    for (auto& [below, kept] : taken) {
      if (drive_of.contains(below) || !kept.parent) continue;
      const auto above = drive_of.find(wait_key(*this, Subject::from_raw(*kept.parent)));
      if (above == drive_of.end()) continue;
      auto record = kept_record(kept, Subject::from_raw(below));
      if (!record) continue;
      if (reference(*record, urls::DRIVE) != above->second) {
        if (!place_in_drive(kept, *record, above->second)) continue;
        ops.push_back(db::Operation::insert(db::Tree::PluginMeta, db::buried_key(below), json::to_text(kept)));
      }
      drive_of.emplace(below, commit::drive_below(*record));
      grew = true;
    }
  }
  return apply_transaction(ops);
}

std::optional<Resource> Db::earlier_life_state(std::string_view subject, std::int64_t at) {
  const Subject normalized = normalize_subject(Subject::from_raw(subject));
  auto noted = noted_life(*kv_, normalized.pure_id());
  if (!noted || noted->at >= at || noted->began != life_started_at(normalized.to_string())) return std::nullopt;
  return kept_record(*noted, normalized);
}

namespace {

// The row a removal at `removed_at` kept of a resource, buried below another
// or its own (see kept_by).
std::optional<db::BuriedRow> removed_row(db::KvStore& kv, const Subject& subject, std::int64_t removed_at,
                                         std::optional<std::int64_t> signed_at) {
  for (const std::string& key : {db::buried_key(subject.pure_id()), db::removed_key(subject.pure_id())})
    if (auto row = kept_by(kv, key, removed_at, signed_at)) return row;
  return std::nullopt;
}

}  // namespace

std::optional<Resource> Db::removed_record(const Subject& subject, std::int64_t removed_at,
                                          std::optional<std::int64_t> signed_at) {
  if (auto row = removed_row(*kv_, subject, removed_at, signed_at)) return kept_record(*row, subject);
  return std::nullopt;
}

std::optional<Resource> Db::removed_after(const Subject& subject, std::int64_t at) {
  const Subject normalized = normalize_subject(subject);
  const std::string text = normalized.to_string();
  const std::string id = wait_key(*this, normalized);
  if (!can_arrive(normalized) || has_resource_locally(id) || !has_tombstone(text)) return std::nullopt;
  const auto removed = tombstone_removed_at(text);
  // Gone by then: it did not stand so then.
  if (!removed || *removed <= at) return std::nullopt;
  // In a life begun since, it stood then only in an earlier life whose end
  // this node knows, from then to that end, as that end kept it; or, where
  // a later removal keeps the only row, as the genesis of the later life
  // made it, where nothing changed that life since (every life of it begins
  // from a genesis that names the same parent and drive).
  std::int64_t ended = *removed;
  const auto began = life_started_at(text);
  const bool earlier = began && *began > at;
  if (earlier) {
    const auto end = earlier_life_end_from(text, at);
    if (!end || *end >= *began) return std::nullopt;
    ended = *end;
  }
  auto was = removed_record(normalized, ended, at);
  if (!was && earlier && !signed_later(*kv_, id, *began)) was = removed_record(normalized, *removed, at);
  if (!was) return std::nullopt;
  // Changed by commits signed after `at` (in the life that stood then), it
  // is read as those signed no later left it, where its removal kept its
  // history; without that, the lists it was removed with could hold a
  // grant made after the signing.
  if (signed_later(*kv_, id, at, earlier ? std::optional(ended + 1) : std::nullopt) && !state_signed_at(text, at))
    return std::nullopt;
  return was;
}

Result<CommitResponse> Db::date_earlier_end(const Commit& commit, const CommitOpts& opts, std::int64_t removed_at,
                                            std::optional<std::int64_t> guessed) {
  const Subject normalized = normalize_subject(commit.subject);
  // Judged as a destroy of an earlier life of a live resource is, on the
  // resource as it was last here (as the latest end known here kept it,
  // where the removal at `removed_at` keeps no state of its own life);
  // without that record, it is not known.
  const std::string text = normalized.to_string();
  auto was = removed_record(normalized, removed_at);
  if (const auto ended = earlier_life_ended_at(text); !was && ended) was = removed_record(normalized, *ended);
  if (!was) return judge_and_apply(commit, opts);
  if (auto allowed = signed_by_writer(*this, commit, opts, *was); !allowed) return std::unexpected(allowed.error());
  if (auto dated = date_kept_life(*kv_, normalized.pure_id(), commit.created_at); !dated)
    return std::unexpected(dated.error());
  if (guessed)
    if (auto dated = date_guessed_end(text, *guessed, commit.created_at); !dated) return std::unexpected(dated.error());
  std::vector<db::Operation> ops;
  db::add_life_end(ops, text, commit.created_at, earlier_life_ended_at(text).value_or(0) < commit.created_at);
  if (auto kept = apply_transaction(ops); !kept) return std::unexpected(kept.error());
  return fail(fmt::format("Commit for {} is not applied: the resource was already removed here, in a later life; "
                          "what went with the life it ends now goes from this commit",
                          commit.subject.to_string()));
}

std::pair<std::size_t, std::size_t> Db::held_commits() {
  std::lock_guard lock(held_mutex_);
  drop_expired_held(utils::now());
  return held_load(*kv_);
}

void Db::set_hold_limits(HoldLimits limits) {
  std::lock_guard lock(held_mutex_);
  hold_limits_ = limits;
}

namespace {

// Whether the resource a genesis makes, with the changes of its life it
// takes over here, lies under another parent than `parent`, removed at
// `removed_at`, and every change of it signed since the genesis was signed
// before that removal.
bool moved_out_before(Db& db, const Commit& genesis, const Resource& made, const std::string& parent,
                      std::int64_t removed_at) {
  const auto now_under = reference(made, urls::PARENT);
  if (!now_under || wait_key(db, Subject::from_raw(*now_under)) == wait_key(db, Subject::from_raw(parent)))
    return false;
  const std::string subject = db.normalize_subject(genesis.subject).to_string();
  return std::ranges::none_of(envelopes::envelopes(db, subject), [&](const StoredEnvelope& envelope) {
    return envelope.created_at > removed_at;
  });
}

// The subject of the destroy that took `parent` at `at`: the parent's own,
// or, where a destroy of a folder above took it, that folder's.
std::string taken_by(db::KvStore& kv, const std::string& parent, std::int64_t at) {
  if (auto above = kept_by(kv, db::buried_key(parent), at)) return above->destroyed;
  return db::canonical_key(Subject::from_raw(parent).pure_id());
}

// The resource as a move into a removed folder leaves it: under that
// folder, in the drive below it as its removal kept it (`folder`). None
// where the move cannot be read so.
std::optional<db::BuriedRow> moved_under_removed(Db& db, const Commit& commit, const Resource& stored,
                                                 const std::optional<Resource>& folder, std::int64_t destroyed_at) {
  if (!folder) return std::nullopt;
  const std::string parent = folder->subject().to_string();
  auto applied = commit::apply_changes(commit, stored);
  if (!applied) return std::nullopt;
  Resource& after = applied->resource_after;
  const auto named = reference(after, urls::PARENT);
  if (!named || wait_key(db, Subject::from_raw(*named)) != wait_key(db, Subject::from_raw(parent))) return std::nullopt;
  if (!after.set_unsafe(std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(commit::drive_below(*folder)))))
    return std::nullopt;
  std::optional<Bytes> snapshot;
  if (after.crdt()) snapshot = after.crdt()->export_snapshot();
  auto row = db::buried_row(after.propvals(), "", destroyed_at, snapshot);
  if (!row) return std::nullopt;
  auto read = json::from_text<db::BuriedRow>(*row);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

Result<CommitResponse> Db::bury_under_destroyed(const Commit& commit, const CommitOpts& opts,
                                                const std::string& parent, std::int64_t destroyed_at) {
  if (opts.validate_signature)
    if (auto signed_ok = commit::check_signature(commit, *this); !signed_ok) return std::unexpected(signed_ok.error());
  // Its signature is checked: a creation is judged below without it.
  CommitOpts judged_opts = opts;
  judged_opts.validate_signature = false;
  // A creation that cannot be judged yet is kept aside only while what is
  // kept unjudged here stays within the bound held commits keep. What is
  // kept so is weighed (a walk of every row a removal keeps) only for one
  // refused for want of a right: most are judged at once.
  std::optional<std::string> unjudged;
  bool weighed = false;
  if (commit.genesis()) {
    auto now = commit::validate_and_build_response(commit, judged_opts, *this);
    // A creation that begins a life after another takes over the changes of
    // that life here: where those, all signed before the removal, moved it
    // out from under the removed folder, it never went with it, and is
    // judged as made where they put it.
    if (now && now->resource_after && moved_out_before(*this, commit, *now->resource_after, parent, destroyed_at))
      return judge_and_apply(commit, opts);
    if (!now && now.error().kind == QuilletErrorType::UnauthorizedError) {
      std::string row = encode_row(commit, opts, utils::now());
      std::lock_guard lock(held_mutex_);
      const auto [count, bytes] = unjudged_load(*kv_);
      weighed = true;
      if (count + 1 <= hold_limits_.max_count && bytes + row.size() <= hold_limits_.max_bytes)
        unjudged = std::move(row);
    }
  }
  const Subject subject = normalize_subject(commit.subject);
  const std::string message =
      fmt::format("Commit for {} is not applied: it puts the resource under {}, which was destroyed on this node "
                  "after the commit was made, and the resource went with it",
                  commit.subject.to_string(), parent);
  // The folder as the destroy found it, as the commit finds it there (after
  // a move of the folder into what the destroy took, signed before the
  // commit, as that move left it); one that lives here again, whose
  // earlier life the destroy ended, lay where it lies now. (One removed again
  // since, in a later life, is not read as that removal found it: that life
  // may lie in another drive than the one the destroy ended. Nor is one kept
  // as a change signed after the commit left it, a move of the folder since,
  // say, where the folder lives here again: the commit found it before that.)
  auto folder_as_removed = [&]() -> std::optional<Resource> {
    const Subject folder_subject = normalize_subject(Subject::from_raw(parent));
    auto live = get_resource_shallow(folder_subject);
    if (auto row = removed_row(*kv_, folder_subject, destroyed_at, commit.created_at);
        row && !(live && row->placed.value_or(0) > commit.created_at))
      return kept_record(*row, folder_subject);
    if (live) return std::move(*live);
    return std::nullopt;
  };
  std::vector<db::Operation> ops;
  std::vector<RemovedSubject> removed;
  {
    SubjectLockGuard guard = lock_subject(subject);
    if (auto stored = get_resource(subject)) {
      // Moved there by one who may move it and add to that folder, with the
      // rights that stood when the move was signed (a revocation since, here
      // first, takes nothing from it): it goes with what lies below it.
      const std::optional<Resource> folder = folder_as_removed();
      if (auto allowed = mover_when_signed(*this, commit, opts, *stored, folder); !allowed)
        return std::unexpected(allowed.error());
      const auto moved = moved_under_removed(*this, commit, *stored, folder, destroyed_at);
      // Its rows name the destroy that took the folder (the folder's own, or
      // that of one above it), as those of what was made there do: a later
      // word on when that removal was finds them all.
      const std::string destroyed = taken_by(*kv_, parent, destroyed_at);
      if (auto walked = recursive_remove(subject, std::nullopt, ops, removed, destroyed_at, destroyed); !walked)
        return std::unexpected(walked.error());
      // Its row keeps when the move was signed (a destroy of an earlier life
      // of the folder, signed before then, did not find it there), and the
      // state the move left it in, which a change signed after it was made on.
      // The move counts among its signed changes, as on a node that applied
      // it before the removal: a change signed later is judged on that state
      // with the move in it.
      if (moved) record_signed(CommitResponse{.commit = commit}, ops);
      const std::string own = db::buried_key(subject.pure_id());
      for (db::Operation& op : ops)
        if (op.tree == db::Tree::PluginMeta && op.key == own && op.value)
          if (auto row = json::from_text<db::BuriedRow>(*op.value)) {
            row->placed = commit.created_at;
            if (moved) {
              row->moved_parent = moved->parent;
              row->moved = moved->record;
              row->moved_snapshot = moved->snapshot;
            }
            op.value = json::to_text(*row);
          }
    } else if (!has_tombstone(subject.to_string()) || commit.genesis()) {
      // Created there (for the first time, or anew after a destroy signed
      // before): it never lives here, as on a node that removed it with its
      // parent. It is kept aside as that destroy keeps what it takes below
      // it, so that a move out signed before the destroy brings it back.
      // A creation is judged first. Where only what the destroy took gave the
      // signer the right to make it there, it cannot be judged now: it is
      // kept aside unjudged, unseen as what the destroy took is, and judged
      // when that comes back (with the rights that stood when it was
      // signed), or dropped with it. One refused otherwise, or past the
      // bound of what waits unjudged, leaves nothing, not even its removal:
      // sent again once the grant is here, it is kept aside as on a node
      // that had the grant first, and the moves out made on it bring it
      // back.
      std::optional<CommitResponse> built;
      if (commit.genesis()) {
        auto validated = commit::validate_and_build_response(commit, judged_opts, *this);
        if (validated) {
          unjudged.reset();
        } else if (validated.error().kind == QuilletErrorType::UnauthorizedError && unjudged) {
          CommitOpts unchecked = judged_opts;
          unchecked.validate_rights = false;
          validated = commit::validate_and_build_response(commit, unchecked, *this);
          // Its creator writes it, as a judged creation grants: a change
          // of its own, signed once the right that let it make it there
          // was gone, is judged on that (the creation itself is judged
          // when what the destroy took comes back).
          if (validated && validated->resource_after)
            if (auto granted = commit::grant_creator_write(commit, *validated->resource_after); !granted)
              return std::unexpected(granted.error());
        } else if (validated.error().kind == QuilletErrorType::UnauthorizedError && weighed) {
          detail::db_log().warn({{"subject", subject.to_string()}},
                                "Not keeping aside a creation under a removed folder: as many commits as are held "
                                "at most wait here unjudged");
        }
        if (!validated) return std::unexpected(validated.error());
        built = std::move(*validated);
      }
      removed.push_back(RemovedSubject{subject.without_params(), std::nullopt});
      if (built && built->resource_after) {
        Resource& created = *built->resource_after;
        // It lies in the drive below its parent as the removal kept the
        // parent, as a creation under a parent here takes the drive below
        // that parent. (The drive it names is the one its author saw, which
        // a move of a folder above, refused here after the removal, may have
        // set.) So a move out that brings the parent back carries it along
        // wherever the parent goes.
        // (A parent that lives here again, whose life the removal ended
        // without keeping it, lay then under the folder its creation names,
        // in the drive below that folder as the removal kept it, or, where
        // that folder lives here again too, as its earlier life was noted.)
        std::optional<Resource> kept_parent = removed_record(Subject::from_raw(parent), destroyed_at);
        if (!kept_parent)
          if (const auto above = earlier_parent(*this, Subject::from_raw(parent), destroyed_at)) {
            kept_parent = removed_record(*above, destroyed_at);
            if (!kept_parent && life_started_at(above->to_string()).value_or(0) > destroyed_at)
              kept_parent = earlier_life_state(above->to_string(), destroyed_at + 1);
          }
        if (kept_parent)
          if (auto set = created.set_unsafe(std::string(urls::DRIVE),
                                            Value::quillet_url(Subject::from_raw(commit::drive_below(*kept_parent))));
              !set)
            return std::unexpected(set.error());
        const std::string destroyed = taken_by(*kv_, parent, destroyed_at);
        std::optional<Bytes> snapshot;
        if (created.crdt()) snapshot = created.crdt()->export_snapshot();
        if (auto row = db::buried_row(created.propvals(), destroyed, destroyed_at, snapshot, commit.created_at,
                                      std::move(unjudged)))
          ops.push_back(db::Operation::insert(db::Tree::PluginMeta, db::buried_key(subject.pure_id()), *row));
        // What was put under it here while it was gone (made in the life
        // this genesis begins, or kept from there) goes with it, as the
        // destroy took it on a node that had it there, but for what was
        // put or made there after the destroy: that was of a later life,
        // which the destroy had ended by then.
        auto children = created.get_children(*this);
        if (children)
          for (const Resource& child : *children) {
            if (placed_after(child.subject(), destroyed_at, true)) continue;
            if (auto walked = recursive_remove(child.subject(), std::nullopt, ops, removed, destroyed_at, destroyed);
                !walked)
              return std::unexpected(walked.error());
          }
      }
    } else if (const auto taken_at = tombstone_removed_at(subject.to_string())) {
      // Taken here by a removal signed after this move, before or after the
      // end, at `destroyed_at`, of the life of this folder the move put it
      // in: it went with that end instead, with what lay below it, as on a
      // node that had the move first. Its row keeps the move as one of a
      // resource here does. (Not where a move signed since placed it, nor under what
      // was taken with it: that would put it below itself.)
      const std::string top = db::canonical_key(subject.pure_id());
      auto taken = taken_with(*kv_, *this, top, *taken_at);
      if (auto own = taken.find(top); own != taken.end() && own->second.placed.value_or(0) < commit.created_at &&
                                      !taken.contains(wait_key(*this, Subject::from_raw(parent)))) {
        db::BuriedRow found = as_signed_at(own->second, commit.created_at);
        auto was = kept_record(found, subject);
        if (!was) return fail(fmt::format("The kept record of {} does not decode", subject.to_string()));
        if (auto snapshot = kept_state(found)) was->restore_persisted_state(std::move(*snapshot));
        const std::optional<Resource> folder = folder_as_removed();
        if (auto allowed = mover_when_signed(*this, commit, opts, *was, folder); !allowed)
          return std::unexpected(allowed.error());
        const auto moved = moved_under_removed(*this, commit, *was, folder, destroyed_at);
        found.placed = commit.created_at;
        found.moved_parent.reset();
        found.moved.reset();
        found.moved_snapshot.reset();
        if (moved) {
          found.moved_parent = moved->parent;
          found.moved = moved->record;
          found.moved_snapshot = moved->snapshot;
        }
        own->second = std::move(found);
        const std::string destroyed = taken_by(*kv_, parent, destroyed_at);
        for (auto& [id, row] : taken) {
          row.at = destroyed_at;
          row.destroyed = destroyed;
          ops.push_back(db::Operation::insert(db::Tree::PluginMeta, db::tombstone_key(id), db::tombstone_row(destroyed_at)));
          ops.push_back(db::Operation::insert(db::Tree::PluginMeta, db::buried_key(id), json::to_text(row)));
        }
        // What was made below it while it lay removed, standing on its own
        // here, lies below it again, as the move would have brought it back
        // there: it goes too, but for what was put there after this removal.
        auto children = was->get_children(*this);
        if (children)
          for (const Resource& child : *children) {
            if (taken.contains(wait_key(*this, child.subject())) || placed_after(child.subject(), destroyed_at, false))
              continue;
            if (auto walked = recursive_remove(child.subject(), std::nullopt, ops, removed, destroyed_at, destroyed);
                !walked)
              return std::unexpected(walked.error());
          }
      }
    }
    db::add_tombstones(ops, removed, destroyed_at);
    if (auto written = apply_transaction_with_source(ops, opts.caller_tag); !written)
      return std::unexpected(written.error());
  }
  emit_destroyed(removed, commit.genesis() ? std::optional<std::string_view>(subject.pure_id()) : std::nullopt);
  return fail(message);
}

}  // namespace quillet
