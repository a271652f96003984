// Merging replicated CRDT updates into the store: each entry is merged into
// its resource's stored document, then the resources are written with
// their projections (snapshot, record, index rows, search entries, lens
// values) and announced.

#include "quillet/sync/ws_apply.hpp"

#include <algorithm>
#include <map>

#include "base/log_targets.hpp"
#include "quillet/crdt/crdt_doc.hpp"
#include "quillet/db/db.hpp"
#include "quillet/jsonqd/import_identity.hpp"
#include "quillet/query/search.hpp"
#include "quillet/base/utils.hpp"

namespace quillet::ws_apply {

namespace {

struct Resolved {
  Resource resource;
  Bytes snapshot;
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

}  // namespace

Result<std::size_t> apply_state_updates(Db& db, const std::vector<protocol::SyncPushEntry>& entries, bool defer_search,
                                        std::optional<std::string> source) {
  ImportScopeGuard scope(ImportScope{std::move(source)});
  const std::optional<std::string> base = db.get_base_domain();

  // Merge every entry into what the store holds. A later entry for a subject
  // already merged in this call merges into that result, so no entry's
  // changes are lost.
  std::vector<Resolved> resolved;
  std::map<std::string, std::size_t> merged_at;
  for (const auto& entry : entries) {
    const Subject subject = Subject::from_raw(entry.subject, base);
    const std::string key = db::canonical_key(subject.pure_id());
    // A subject destroyed here stays destroyed: a hub that has not seen the
    // destroy cannot bring it back. Only a commit that creates it anew can.
    auto tombstone = db.kv()->get(db::Tree::PluginMeta, db::tombstone_key(key));
    if (!tombstone || *tombstone) continue;
    std::optional<QuilletCrdtDoc> doc;
    if (auto earlier = merged_at.find(key); earlier != merged_at.end()) {
      auto held = QuilletCrdtDoc::from_snapshot(resolved[earlier->second].snapshot);
      if (!held) continue;
      doc = std::move(*held);
      merge_into(*doc, entry);
    } else {
      auto row = db.kv()->get(db::Tree::CrdtSnapshots, key);
      // Only a row that is truly absent means nothing is stored: after a
      // failed read the update alone would overwrite the stored history.
      if (!row) {
        detail::library_log().warn("[ws_apply] cannot read the stored state of {}: {}",
                                   utils::truncate_string(entry.subject, 20), row.error().message);
        continue;
      }
      if (*row) {
        const Bytes stored((*row)->begin(), (*row)->end());
        if (auto opened = QuilletCrdtDoc::from_snapshot(stored)) {
          doc = std::move(*opened);
          merge_into(*doc, entry);
        }
      }
      if (!doc) doc = open_update(entry.update);
      if (!doc) continue;
    }
    Bytes snapshot = doc->export_snapshot();

    auto read = db.get_resource_shallow(subject);
    if (!read && read.error().kind != QuilletErrorType::NotFoundError) continue;
    Resource resource = read ? std::move(*read) : Resource(entry.subject);
    resource.apply_state_doc_with_lenses(std::move(*doc), snapshot);
    merged_at[key] = resolved.size();
    resolved.push_back(Resolved{std::move(resource), std::move(snapshot)});
  }

  // Write each resource once. Resources with an import identity are written
  // on their own under the identity's lock, which local writes of that
  // identity take too; all others go in one transaction.
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < resolved.size(); ++i)
    last[db.normalize_subject(resolved[i].resource.subject()).pure_id()] = i;
  std::vector<db::Operation> batch;
  std::vector<const Resource*> written;
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    const Resource& resource = resolved[i].resource;
    const std::string key = db.normalize_subject(resource.subject()).pure_id();
    if (last[key] != i) continue;
    const std::optional<Bytes> snapshot = resolved[i].snapshot;
    if (auto identity = import_identity::identity(resource)) {
      SubjectLockGuard guard = db.subject_locks().lock(import_identity::identity_key(*identity));
      if (auto persisted = db.persist_resource_projection(resource, snapshot, false, true, true); !persisted)
        return std::unexpected(persisted.error());
      continue;
    }
    const std::size_t start = batch.size();
    if (auto built = db.build_projection_tx(resource, snapshot, batch, false, true, true); !built)
      return std::unexpected(built.error());
    if (defer_search) {
      std::vector<db::Operation> appended(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(start)),
                                          std::make_move_iterator(batch.end()));
      batch.resize(start);
      for (auto& op : db::without_search_writes(std::move(appended))) batch.push_back(std::move(op));
      batch.push_back(search::pending_marker(key));
    }
    written.push_back(&resource);
  }
  if (!written.empty()) {
    if (auto applied = db.apply_transaction(batch); !applied) return std::unexpected(applied.error());
    for (const Resource* resource : written) {
      db.note_lens_related(*resource);
      db.announce_changed(resource->subject());
    }
  }
  return resolved.size();
}

}  // namespace quillet::ws_apply
