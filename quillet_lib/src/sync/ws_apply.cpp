// Merging replicated CRDT updates into the store: the entries of each
// resource are merged into its stored document and, when the caller's gate
// admits the result, the resource is written with its projections
// (snapshot, record, index rows, search entries, lens values) and announced.

#include "quillet/sync/ws_apply.hpp"

#include <map>

#include "base/log_targets.hpp"
#include "quillet/crdt/crdt_doc.hpp"
#include "quillet/db/db.hpp"
#include "quillet/jsonqd/import_identity.hpp"
#include "quillet/query/search.hpp"
#include "quillet/base/utils.hpp"

namespace quillet::ws_apply {

namespace {

// The entries of one subject, in the order they came.
struct Group {
  Subject subject;
  std::string key;  // the subject's canonical identifier
  std::vector<const protocol::SyncPushEntry*> entries;
};

// The document an entry's bytes make on their own; none when they do not
// read as CRDT state.
std::optional<QuilletCrdtDoc> open_update(const Bytes& update) {
  if (auto doc = QuilletCrdtDoc::from_snapshot(update)) return std::move(*doc);
  QuilletCrdtDoc doc;
  if (!doc.import_update(update)) return std::nullopt;
  return doc;
}

// Merges the update into a document that already holds state; a merge that
// fails leaves the document as it was, and is logged.
void merge_into(QuilletCrdtDoc& doc, const protocol::SyncPushEntry& entry) {
  if (auto imported = doc.import_update(entry.update); !imported)
    detail::library_log().warn("[ws_apply] import_update failed for {}: {}", utils::truncate_string(entry.subject, 20),
                               imported.error().message);
}

// The entries grouped by subject, the groups in the order of each subject's
// first entry.
std::vector<Group> group_by_subject(const std::vector<protocol::SyncPushEntry>& entries,
                                    const std::optional<std::string>& base) {
  std::vector<Group> groups;
  std::map<std::string, std::size_t> at;
  for (const auto& entry : entries) {
    Subject subject = Subject::from_raw(entry.subject, base);
    std::string key = db::canonical_key(subject.pure_id());
    auto [found, added] = at.try_emplace(key, groups.size());
    if (added) groups.push_back(Group{std::move(subject), std::move(key), {}});
    groups[found->second].entries.push_back(&entry);
  }
  return groups;
}

// Merges one subject's entries into what the store holds of it and, when
// the gate admits the result, writes it, all under the subject's lock; the
// resource written, if any. The entries merged into a written resource are
// counted in `applied`, and those the gate holds are added to it.
Result<std::optional<Resource>> merge_subject(Db& db, const Group& group, bool defer_search, const Gate& gate,
                                              Applied& applied) {
  SubjectLockGuard guard = db.lock_subject(group.subject);
  // A subject destroyed here stays destroyed: a hub that has not seen the
  // destroy cannot bring it back. Only a commit that creates it anew can.
  auto tombstone = db.kv()->get(db::Tree::PluginMeta, db::tombstone_key(group.key));
  if (!tombstone || *tombstone) return std::nullopt;
  auto row = db.kv()->get(db::Tree::CrdtSnapshots, group.key);
  // Only a row that is truly absent means nothing is stored: after a failed
  // read the updates alone would overwrite the stored history.
  if (!row) {
    detail::library_log().warn("[ws_apply] cannot read the stored state of {}: {}",
                               utils::truncate_string(group.entries.front()->subject, 20), row.error().message);
    return std::nullopt;
  }
  std::optional<QuilletCrdtDoc> doc;
  if (*row) {
    const Bytes stored((*row)->begin(), (*row)->end());
    if (auto opened = QuilletCrdtDoc::from_snapshot(stored)) doc = std::move(*opened);
  }
  // Each entry merges into what the ones before it made, so no entry's
  // changes are lost; without a stored document that opens, the first
  // entry that reads as a document starts it.
  std::size_t merged = 0;
  for (const protocol::SyncPushEntry* entry : group.entries) {
    if (doc)
      merge_into(*doc, *entry);
    else if (!(doc = open_update(entry->update)))
      continue;
    ++merged;
  }
  if (!doc) return std::nullopt;
  Bytes snapshot = doc->export_snapshot();

  auto read = db.get_resource_shallow(group.subject);
  if (!read && read.error().kind != QuilletErrorType::NotFoundError) return std::nullopt;
  std::optional<Resource> stored;
  if (read) stored = std::move(*read);
  Resource resource = stored ? *stored : Resource(group.entries.front()->subject);
  resource.apply_state_doc_with_lenses(std::move(*doc), snapshot);
  switch (gate(stored, resource)) {
    case Verdict::Admit:
      break;
    case Verdict::Hold:
      for (const protocol::SyncPushEntry* entry : group.entries) applied.held.push_back(*entry);
      return std::nullopt;
    case Verdict::Refuse:
      return std::nullopt;
  }

  // A resource with an import identity is written under the identity's lock
  // too (taken after the subject's: the lock order in db.hpp), which local
  // writes of that identity take, and made durable at once.
  std::optional<SubjectLockGuard> identity_guard;
  const auto identity = import_identity::identity(resource);
  if (identity) identity_guard.emplace(db.subject_locks().lock(import_identity::identity_key(*identity)));
  std::vector<db::Operation> ops;
  if (auto built = db.build_projection_tx(resource, snapshot, ops, false, true, true); !built)
    return std::unexpected(built.error());
  if (defer_search && !identity) {
    ops = db::without_search_writes(std::move(ops));
    ops.push_back(search::pending_marker(group.key));
  }
  if (auto written = db.apply_transaction(ops); !written) return std::unexpected(written.error());
  if (identity)
    if (auto flushed = db.flush(); !flushed) return std::unexpected(flushed.error());
  applied.merged += merged;
  return std::optional<Resource>(std::move(resource));
}

}  // namespace

Result<Applied> apply_state_updates(Db& db, const std::vector<protocol::SyncPushEntry>& entries, bool defer_search,
                                    std::optional<std::string> source, const Gate& gate) {
  ImportScopeGuard scope(ImportScope{std::move(source)});
  Applied applied;
  for (const Group& group : group_by_subject(entries, db.get_base_domain())) {
    auto written = merge_subject(db, group, defer_search, gate, applied);
    if (!written) return std::unexpected(written.error());
    if (!*written) continue;
    // Lens upkeep may take the locks of other subjects: it runs with this
    // one's released.
    db.note_lens_related(**written);
    db.announce_changed((*written)->subject());
    // Signed commits that waited for this resource can be judged now.
    db.release_held((*written)->subject().to_string());
  }
  return applied;
}

Result<std::size_t> apply_state_updates(Db& db, const std::vector<protocol::SyncPushEntry>& entries, bool defer_search,
                                        std::optional<std::string> source) {
  auto applied = apply_state_updates(db, entries, defer_search, std::move(source),
                                     [](const std::optional<Resource>&, const Resource&) { return Verdict::Admit; });
  if (!applied) return std::unexpected(applied.error());
  return applied->merged;
}

}  // namespace quillet::ws_apply
