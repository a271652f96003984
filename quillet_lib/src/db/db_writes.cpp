// The store's write paths apart from commits: key-value batches, whole
// resources, removal with children and tombstones.

#include <fmt/format.h>

#include <map>
#include <unordered_set>

#include "json/write.hpp"
#include "base/log_targets.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/db/db.hpp"
#include "quillet/db/encoding.hpp"
#include "quillet/db/import_scope.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/jsonqd/import_identity.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/base/utils.hpp"

namespace quillet {


// ---- batches

void Db::begin_batch() { kv_->begin_batch(); }

Status Db::commit_batch() { return kv_->commit_batch(); }

Status Db::apply_transaction(std::vector<db::Operation>& ops) {
  logging::Span span(detail::db_log(), "apply_transaction", {}, logging::Level::trace);
  return apply_transaction_with_source(ops, std::nullopt);
}

Status Db::apply_transaction_with_source(std::vector<db::Operation>& ops, const std::optional<std::string>& source) {
  std::vector<MembersChanged> announced;
  // Net membership change per (query id, member), in that order.
  std::map<std::pair<std::string, std::string>, std::int32_t> tally;
  for (const auto& op : ops) {
    if (op.tree != db::Tree::MembersIndexV6) continue;
    auto parsed = indexer_->parse_members_key(op.key);
    if (!parsed) continue;
    const bool entered = op.method == db::Method::Insert;
    tally[*parsed] += entered ? 1 : -1;
    announced.push_back(MembersChanged{parsed->first, parsed->second, source, entered});
  }
  for (const auto& [member, count] : tally) {
    if (count == 0) continue;
    auto triggers = plugin_triggers_for_query(member.first);
    if (!triggers) return std::unexpected(triggers.error());
    const Edge edge = count > 0 ? Edge::Enter : Edge::Leave;
    for (const auto& [key, trigger] : *triggers) {
      if (!(edge == Edge::Enter ? trigger.on_enter : trigger.on_leave)) continue;
      QueuedEvent event{QueuedEvent::new_id(utils::now()), key, member.second, edge, 0};
      event.at = utils::now();
      ops.push_back(db::Operation::insert(db::Tree::PluginMeta, std::string(kPluginEventPrefix) + event.id,
                                          event.to_json()));
    }
  }
  // Kept documents of rewritten or removed snapshots go (a commit puts its
  // new one back once written).
  for (const auto& op : ops)
    if (op.tree == db::Tree::CrdtSnapshots) documents_.erase(db::canonical_key(op.key));
  if (auto applied = kv_->apply_batch(ops); !applied) return applied;
  for (auto& event : announced) send_event(std::move(event));
  return {};
}

// ---- whole resources

Status Db::add_resource_tx(const Resource& resource, std::vector<db::Operation>& ops) const {
  const Subject normalized = normalize_subject(resource.subject());
  const std::string key = normalized.pure_id();
  PropVals map = resource.propvals();
  for (auto& [property, value] : map) value.canonicalize_identifier_refs();
  if (normalized.is_did() && normalized.drive_hint())
    ops.push_back(db::Operation::insert(db::Tree::DidMapping, key, *normalized.drive_hint()));
  if (identifiers::identifier_kind(normalized.to_string()) != IdentifierKind::Commit)
    map.erase(std::string(urls::CRDT_UPDATE));
  auto encoded = db::encode_propvals(map);
  if (!encoded) return std::unexpected(encoded.error());
  ops.push_back(db::Operation::insert(db::Tree::ResourcesV3, key, std::move(*encoded)));
  return {};
}

Status Db::build_projection_tx(const Resource& resource, const std::optional<Bytes>& snapshot,
                               std::vector<db::Operation>& ops, bool check_required_props, bool update_index,
                               bool overwrite_existing) {
  const Subject normalized = normalize_subject(resource.subject());
  const std::string key = normalized.pure_id();

  // Values the lenses derive join a copy, only when a lens touches the resource.
  std::optional<Resource> projected_copy;
  if (auto lenses = this->lenses(); !lenses->empty()) {
    for (const auto& [property, value] : resource.propvals()) {
      if (!lenses->touches(property)) continue;
      projected_copy = resource;
      projected_copy->apply_lenses(*lenses);
      break;
    }
  }
  const Resource& projected = projected_copy ? *projected_copy : resource;

  auto previous = get_propvals(identifiers::canonicalize_scheme(key));
  if (previous && !overwrite_existing)
    return fail(fmt::format("Failed to add: '{}', already exists, should not be overwritten.",
                            projected.subject().to_string()));
  if (check_required_props) {
    if (auto checked = projected.check_required_props(*this); !checked) return checked;
  }
  if (update_index) {
    if (previous) {
      Resource old = Resource::from_propvals(std::move(*previous), projected.subject());
      for (const auto& atom : old.to_atoms()) {
        if (auto removed = indexer_->remove_atom_from_index(*this, atom, old, ops); !removed)
          return fail(fmt::format("Failed to remove atom from index {}. {}", atom.to_string(), removed.error().message));
      }
    }
    for (const auto& atom : projected.to_atoms()) {
      if (auto added = indexer_->add_atom_to_index(*this, atom, projected, ops); !added)
        return fail(fmt::format("Failed to add atom to index {}. {}", atom.to_string(), added.error().message));
    }
    if (auto indexed = indexer_->index_resource(*this, projected, ops); !indexed) return indexed;
  }
  if (!normalized.is_commit_did()) {
    Bytes bytes;
    if (snapshot) {
      bytes = *snapshot;
    } else {
      Resource state = projected;
      auto doc = state.build_state_doc();
      if (!doc) return std::unexpected(doc.error());
      bytes = doc->export_snapshot();
    }
    ops.push_back(db::Operation::insert(db::Tree::CrdtSnapshots, key, std::string(bytes.begin(), bytes.end())));
  }
  return add_resource_tx(projected, ops);
}

Status Db::persist_resource_projection(const Resource& resource, const std::optional<Bytes>& snapshot,
                                       bool check_required_props, bool update_index, bool overwrite_existing) {
  std::vector<db::Operation> ops;
  if (auto built = build_projection_tx(resource, snapshot, ops, check_required_props, update_index,
                                       overwrite_existing);
      !built)
    return built;
  if (auto applied = apply_transaction(ops); !applied) return applied;
  if (import_identity::identity(resource)) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  note_lens_related(resource);
  announce_changed(resource.subject());
  return {};
}

void Db::announce_changed(const Subject& subject) {
  send_event(ResourceChanged{subject.without_params(), std::nullopt, ws_apply::current_import_source(), false, false});
}

Status Db::add_resource_opts(const Resource& resource, bool check_required_props, bool update_index,
                             bool overwrite_existing) {
  logging::Span span(detail::db_log(), "add_resource_opts");
  // Writers of one subject take turns, so that two whole-resource writes (or
  // a write and a commit) cannot interleave their index rows; the subject's
  // lock comes before the import identity's (the lock order in db.hpp).
  SubjectLockGuard subject_guard = lock_subject(resource.subject());
  std::optional<SubjectLockGuard> identity_guard;
  if (auto identity = import_identity::identity(resource)) {
    // At most one record per identity: another stored record holding it
    // means this write would make a second copy.
    identity_guard.emplace(subject_locks_.lock(import_identity::identity_key(*identity)));
    auto existing = import_identity::find_in_scope(*this, identity->local_id, identity->parent, false);
    if (!existing) return std::unexpected(existing.error());
    if (*existing && Subject::from_raw(**existing).pure_id() != resource.subject().pure_id())
      return fail("Import identity already exists; preview again instead of creating a duplicate");
  }
  return persist_resource_projection(resource, std::nullopt, check_required_props, update_index, overwrite_existing);
}

// ---- removal

Status Db::recursive_remove(const Subject& subject, std::optional<Subject> inherited_drive,
                            std::vector<db::Operation>& ops, std::vector<RemovedSubject>& removed,
                            std::optional<std::int64_t> destroyed_at, std::optional<std::string_view> taken_by) {
  // The walk keeps its own stack, so the depth of a hierarchy is bounded by
  // memory and not by the thread's call stack. Each resource's record rows
  // go when it is reached, its index rows once everything below it is done.
  struct Pending {
    Resource resource;
    std::string key;
    std::string pure;
    std::optional<Subject> drive;
    std::vector<Resource> children;
    std::size_t next = 0;
  };
  // Pure ids of the subjects already taken out: a parent chain that comes
  // back to one of them ends there.
  std::unordered_set<std::string> taken;
  taken.reserve(removed.size());
  for (const auto& entry : removed) taken.insert(entry.subject.pure_id());
  std::vector<Pending> path;
  const std::string top_key = db::canonical_key(taken_by ? Subject::from_raw(*taken_by).pure_id() : subject.pure_id());

  auto take = [&](const Subject& target, std::optional<Subject> inherited) -> Status {
    std::string pure = target.pure_id();
    if (!taken.insert(pure).second) return {};
    auto stored = get_propvals_canonical(pure);
    if (!stored)
      return fail(fmt::format("Resource {} could not be deleted, because it was not found in the store.",
                              target.to_string()));
    auto& [key, map] = *stored;
    // What a destroy takes below its own subject is kept aside: a move out
    // signed before the destroy, arriving after it, brings it back.
    if (destroyed_at && (!path.empty() || taken_by))
      if (auto row = db::buried_row(map, top_key, *destroyed_at, get_crdt_snapshot_bytes(key)))
        ops.push_back(db::Operation::insert(db::Tree::PluginMeta, db::buried_key(key), std::move(*row)));
    // The destroyed subject itself keeps what a judgement of a destroy of
    // one of its earlier lives, arriving later, reads.
    if (destroyed_at && path.empty() && !taken_by)
      if (auto row = db::removed_row(map, key, *destroyed_at, get_crdt_snapshot_bytes(key),
                                     life_started_at(normalize_subject(target).to_string())))
        ops.push_back(db::Operation::insert(db::Tree::PluginMeta, db::removed_key(key), std::move(*row)));
    Resource resource = Resource::from_propvals(std::move(map), target);
    ops.push_back(db::Operation::remove(db::Tree::ResourcesV3, key));
    ops.push_back(db::Operation::remove(db::Tree::CrdtSnapshots, key));
    std::optional<Subject> drive = resource.get_drive();
    if (!drive) drive = std::move(inherited);
    removed.push_back(RemovedSubject{target.without_params(), drive});
    auto children = resource.get_children(*this);
    if (!children) return std::unexpected(children.error());
    path.push_back(Pending{std::move(resource), std::move(key), std::move(pure), std::move(drive),
                           std::move(*children)});
    return {};
  };

  if (auto walked = take(subject, std::move(inherited_drive)); !walked) return walked;
  while (!path.empty()) {
    if (Pending& top = path.back(); top.next < top.children.size()) {
      const Subject child = top.children[top.next++].subject();
      if (destroyed_at && placed_after(child, *destroyed_at, false)) continue;
      if (auto walked = take(child, top.drive); !walked) return walked;
      continue;
    }
    Pending done = std::move(path.back());
    path.pop_back();
    for (const auto& [property, value] : done.resource.propvals()) {
      Atom atom{done.resource.subject(), property, value};
      if (auto unindexed = indexer_->remove_atom_from_index(*this, atom, done.resource, ops); !unindexed)
        return unindexed;
    }
    if (auto unindexed = indexer_->unindex_subject(*this, done.pure, ops); !unindexed) return unindexed;
    if (auto unindexed = indexer_->unindex_subject(*this, done.key, ops); !unindexed) return unindexed;
  }
  return {};
}

Status Db::remove_earlier_descendants(const Subject& subject, std::int64_t destroyed_at,
                                      std::vector<db::Operation>& ops, std::vector<RemovedSubject>& removed) {
  auto parent = get_resource(subject);
  if (!parent) return {};
  auto children = parent->get_children(*this);
  if (!children) return std::unexpected(children.error());
  const Subject drive = Subject::from_raw(commit::drive_below(*parent));
  for (const Resource& child : *children) {
    if (placed_after(child.subject(), destroyed_at, true)) continue;
    if (auto walked = recursive_remove(child.subject(), drive, ops, removed, destroyed_at, subject.to_string());
        !walked)
      return walked;
  }
  return {};
}

Result<std::vector<RemovedSubject>> Db::remove_applied(const Subject& subject) {
  std::vector<db::Operation> ops;
  std::vector<RemovedSubject> removed;
  if (auto walked = recursive_remove(subject, std::nullopt, ops, removed); !walked)
    return std::unexpected(walked.error());
  // The tombstones go into the batch of the removal itself, so a removal is
  // never stored without them and sync cannot bring the resources back.
  const std::int64_t removed_at = utils::now();
  db::add_tombstones(ops, removed, removed_at);
  if (auto applied = apply_transaction(ops); !applied) return std::unexpected(applied.error());
  return removed;
}

Status Db::remove_resource(const Subject& subject) {
  logging::Span span(detail::db_log(), "remove_resource");
  // Under the subject's lock, as a destroying commit removes it: a commit
  // of it either comes first or finds it gone.
  SubjectLockGuard guard = lock_subject(subject);
  auto removed = remove_applied(subject);
  if (!removed) return std::unexpected(removed.error());
  emit_destroyed(*removed);
  return {};
}

void Db::emit_destroyed(const std::vector<RemovedSubject>& removed, std::optional<std::string_view> skip) {
  for (const auto& entry : removed) {
    if (skip && entry.subject.pure_id() == *skip) continue;
    send_event(ResourceDestroyed{entry.subject, entry.drive, std::nullopt, std::nullopt, false});
  }
}

Status Db::clear_tombstone(std::string_view subject) {
  return kv_->remove(db::Tree::PluginMeta, db::tombstone_key(subject));
}

bool Db::has_tombstone(std::string_view subject) const {
  auto row = kv_->get(db::Tree::PluginMeta, db::tombstone_key(subject));
  return row && *row;
}

std::optional<std::int64_t> Db::tombstone_removed_at(std::string_view subject) const {
  auto row = kv_->get(db::Tree::PluginMeta, db::tombstone_key(subject));
  if (!row || !*row) return std::nullopt;
  return db::tombstone_removed_at(**row);
}

namespace {

// A time kept in plugin_meta as decimal milliseconds, if the row holds one.
std::optional<std::int64_t> kept_time(db::KvStore& kv, const std::string& key) {
  auto row = kv.get(db::Tree::PluginMeta, key);
  if (!row || !*row) return std::nullopt;
  return db::time_row(**row);
}

}  // namespace

std::optional<std::int64_t> Db::life_started_at(std::string_view subject) const {
  return kept_time(*kv_, db::life_key(subject));
}

std::optional<std::int64_t> Db::earlier_life_ended_at(std::string_view subject) const {
  return kept_time(*kv_, db::ended_key(subject));
}

std::optional<std::int64_t> Db::placed_at(std::string_view subject) const {
  return kept_time(*kv_, db::placed_key(subject));
}

bool Db::placed_after(const Subject& child, std::int64_t destroyed_at, bool parent_stays) const {
  // A move of its current life counts (a move recorded before that life
  // began put an earlier life somewhere), and the start of its life when its
  // parent stays.
  const std::string id = normalize_subject(child).to_string();
  const std::optional<std::int64_t> moved = placed_at(id);
  const std::optional<std::int64_t> began = life_started_at(id);
  const bool moved_in_this_life = moved && (!began || *moved >= *began);
  return (moved_in_this_life && *moved > destroyed_at) || (parent_stays && began && *began > destroyed_at);
}

// ---- queries

Result<QueryResult> Db::query(const Query& query) { return indexer_->query(*this, query); }

}  // namespace quillet
