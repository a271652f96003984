// Applying signed commits, and creating self-certifying resources through
// them.

#include <fmt/format.h>

#include <unordered_set>

#include "base/log_targets.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/db/db.hpp"
#include "quillet/commits/envelopes.hpp"
#include "quillet/rights/hierarchy.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/jsonqd/import_identity.hpp"
#include "quillet/base/urls.hpp"
#include "prefetched_reads.hpp"

namespace quillet {

namespace {


// Records brought in by an import (or reviewed against one) are made durable
// at once.
bool identity_related(const Resource& resource) {
  if (resource.get(urls::IMPORT_REFERENCE_REVIEW)) return true;
  auto local = resource.get(urls::LOCAL_ID);
  return !resource.subject().is_commit_did() && local && local->get().kind() == Value::Kind::String &&
         resource.get(urls::PARENT);
}

// Rounds of fetching one commit's validation may ask for before it is
// refused (a chain of resources on other servers, each named by the last).
constexpr std::size_t kFetchRounds = 32;

// The drive a resource lies in, by pure id; none for one outside any drive.
std::optional<std::string> drive_id(const Resource& resource) {
  auto drive = resource.get_drive();
  if (!drive) return std::nullopt;
  return db::canonical_key(drive->pure_id());
}

// The text of a resource's parent; empty without one.
std::string parent_text(const Resource& resource) {
  auto parent = resource.get(urls::PARENT);
  return parent ? parent->get().to_string() : std::string();
}

}  // namespace

Status Db::refile_drive_change(const Resource& before, const Resource& after, std::vector<db::Operation>& ops) {
  // The drive atom is queued again, whether or not the change listed it: a
  // drive given from the parent during validation is in no list.
  if (auto old = before.get(urls::DRIVE))
    if (auto unindexed =
            indexer_->remove_atom_from_index(*this, Atom{before.subject(), std::string(urls::DRIVE), old->get()},
                                             before, ops);
        !unindexed)
      return unindexed;
  if (auto now = after.get(urls::DRIVE))
    if (auto indexed = indexer_->add_atom_to_index(
            *this, Atom{after.subject(), std::string(urls::DRIVE), now->get()}, after, ops);
        !indexed)
      return indexed;
  return indexer_->refile_drive_change(*this, before, after, ops);
}

Status Db::carry_subtree_to_drive(const Resource& moved, bool update_index, std::vector<db::Operation>& ops,
                                  std::vector<SubjectLockGuard>& held, std::vector<ResourceChanged>& changed) {
  // The walk keeps its own stack, so any depth is carried; a parent chain
  // that comes back to a resource already reached ends there.
  struct Level {
    std::string drive;  // the drive of the children below
    std::vector<Resource> children;
    std::size_t next = 0;
  };
  std::unordered_set<std::string> reached{subject_lock_key(moved.subject())};
  std::vector<Level> path;
  auto descend = [&](const Resource& parent) -> Status {
    auto children = parent.get_children(*this);
    if (!children) return std::unexpected(children.error());
    path.push_back(Level{commit::drive_below(parent), std::move(*children)});
    return {};
  };
  if (auto listed = descend(moved); !listed) return listed;
  while (!path.empty()) {
    if (path.back().next == path.back().children.size()) {
      path.pop_back();
      continue;
    }
    Level& level = path.back();
    const Subject subject = level.children[level.next++].subject();
    const std::string drive = level.drive;
    const std::string key = normalize_subject(subject).pure_id();
    if (!reached.insert(subject_lock_key(subject)).second) continue;
    // Read again under its lock, so that a commit of its own that came
    // first is kept and one that comes later sees the new drive.
    held.push_back(lock_subject(subject));
    auto child = get_resource(subject);
    if (!child) continue;
    const auto named = child->get(urls::DRIVE);
    if (named && db::canonical_key(named->get().to_string()) == db::canonical_key(drive)) {
      if (auto listed = descend(*child); !listed) return listed;
      continue;
    }
    Resource after = *child;
    std::optional<crdt::VersionVector> version;
    if (after.crdt()) version = after.crdt()->oplog_vv();
    if (auto set = after.set_unsafe(std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(drive))); !set)
      return std::unexpected(set.error());
    if (auto stored = add_resource_tx(after, ops); !stored) return stored;
    if (auto snapshot = after.materialized_state())
      ops.push_back(db::Operation::insert(db::Tree::CrdtSnapshots, key, std::string(snapshot->begin(), snapshot->end())));
    if (update_index)
      if (auto refiled = refile_drive_change(*child, after, ops); !refiled) return refiled;
    std::optional<Bytes> update;
    if (version && after.crdt()) update = after.crdt()->export_updates_since(*version);
    changed.push_back(ResourceChanged{subject.without_params(), std::move(update), std::nullopt, false, false});
    if (auto listed = descend(after); !listed) return listed;
  }
  return {};
}

Status Db::run_before_commit_extenders(const CommitResponse& response, const Resource& resource) {
  std::optional<std::string> drive;
  for (const auto& extender : class_extenders()) {
    auto has = extender.resource_has_extender(resource);
    if (!has) return std::unexpected(has.error());
    if (!*has) continue;
    if (!extender.can_extend(resource)) {
      detail::db_log().debug({{"resource", resource.subject().to_string()}},
                             "class extender skipped: a plugin cannot extend another plugin");
      continue;
    }
    auto scope = extender.check_scope(resource, drive, *this);
    if (!scope) return std::unexpected(scope.error());
    drive = scope->second;
    if (!scope->first || !extender.before_commit) continue;
    if (auto allowed = (*extender.before_commit)(*this, response.commit, resource); !allowed) return allowed;
  }
  return {};
}

void Db::run_after_commit_extenders(const CommitResponse& response, const Resource& resource) {
  std::optional<std::string> drive;
  for (const auto& extender : class_extenders()) {
    if (!extender.after_commit) continue;
    auto outcome = [&]() -> Status {
      auto has = extender.resource_has_extender(resource);
      if (!has) return std::unexpected(has.error());
      if (!*has || !extender.can_extend(resource)) return {};
      auto scope = extender.check_scope(resource, drive, *this);
      if (!scope) return std::unexpected(scope.error());
      drive = scope->second;
      if (!scope->first) return {};
      return (*extender.after_commit)(*this, response.commit, resource);
    }();
    if (!outcome)
      detail::db_log().error({{"extender", extender.name.value_or("<anonymous>")},
                              {"plugin", extender.owner_plugin.value_or("")},
                              {"subject", response.commit.subject.to_string()},
                              {"commit", response.commit_resource.subject().to_string()},
                              {"error", outcome.error().message}},
                             "after_commit extender failed; the commit is saved and still succeeds");
  }
}

// What one commit writes, gathered before the one batch that writes it.
struct Db::CommitWrites {
  std::vector<db::Operation> ops;
  // What the commit takes out: the resource and what lies below it.
  std::vector<RemovedSubject> removed;
  // The new state's snapshot and document, kept once written.
  std::optional<std::pair<Bytes, QuilletCrdtDoc>> written_state;
  // The resources carried into the new drive of one that moved: their locks,
  // held until the batch is written, and their change events.
  std::vector<SubjectLockGuard> carried_locks;
  std::vector<ResourceChanged> carried;
};

Result<CommitResponse> Db::validate_locked(const Commit& commit, const CommitOpts& opts,
                                           std::optional<SubjectLockGuard>& guard) {
  // Validation under the lock reads only what the store holds and what was
  // fetched before the lock was taken. When it asks for more, its outcome is
  // dropped: the lock is released, what it asked for is fetched, and it runs
  // again under the lock, on the state the writers in between left. Each
  // round has fetched more than the one before, so the rounds end.
  detail::PrefetchedReads prefetched(*this);
  std::optional<Result<CommitResponse>> validated;
  for (std::size_t round = 1;; ++round) {
    guard.emplace(lock_subject(commit.subject));
    if (commit.destroys() && opts.validate_rights && commit.signature &&
        has_resource_locally(identifiers::commit_subject(*commit.signature)) &&
        has_resource_locally(commit.subject.pure_id()))
      return fail(fmt::format("Destroy commit for {} was already applied here; refusing replay",
                              commit.subject.to_string()));
    {
      detail::PrefetchedReads::Reading reading(prefetched);
      validated = commit::validate_and_build_response(commit, opts, *this);
    }
    if (!prefetched.missed()) break;
    guard.reset();
    if (round == kFetchRounds)
      return fail(fmt::format("Commit for {} needs resources from other servers beyond {} rounds of fetching",
                              commit.subject.to_string(), kFetchRounds));
    prefetched.fetch_missed([this](const Subject& subject) { return get_resource(subject); });
  }
  return std::move(*validated);
}

Status Db::keep_import_identity(const CommitResponse& response, std::optional<SubjectLockGuard>& identity_guard) {
  // A reviewed primary keeps its identity, review records must still hold,
  // and the new state must be the one record of its identity (or backed by
  // a review of every copy). The identity's lock is held, after the
  // subject's, until the commit is written.
  const auto& before = response.resource_before;
  const auto& after = response.resource_after;
  if (before && before->get(urls::IMPORT_RESOLUTION)) {
    auto was = import_identity::identity(*before);
    auto is = after ? import_identity::identity(*after) : std::nullopt;
    const bool kept = after && (was && is ? was->parent == is->parent && was->local_id == is->local_id : !was && !is);
    if (!kept) return fail("A reviewed primary record must retain its identity and history");
  }
  if (!after) return {};
  if (auto checked = import_identity::validate_baseline(before, *after); !checked) return checked;
  if (auto checked = import_identity::validate_reference_review(before, *after); !checked) return checked;
  if (auto identity = import_identity::identity(*after)) {
    identity_guard.emplace(subject_locks_.lock(import_identity::identity_key(*identity)));
    auto resolved = import_identity::validate_candidate(*this, *after, before);
    if (!resolved) return std::unexpected(resolved.error());
    if (*resolved && Subject::from_raw(**resolved).pure_id() != after->subject().pure_id())
      return fail("Import identity already exists; preview again instead of creating a duplicate");
  }
  return {};
}

Status Db::commit_record_writes(const CommitResponse& response, CommitWrites& writes) {
  // The commit itself is kept (and indexed, past a genesis) when it changes
  // who may do what; its envelope is recorded as the store keeps them.
  const Commit& applied = response.commit;
  const bool created = !response.resource_before && response.resource_after;
  const AuthImpact impact =
      hierarchy::classify_auth_impact(response.touched_properties, created || applied.genesis(), applied.destroys());
  if (impact != AuthImpact{}) {
    if (auto stored = add_resource_tx(response.commit_resource, writes.ops); !stored) return stored;
    if (!applied.genesis() && !created) {
      for (const auto& atom : response.commit_resource.to_atoms()) {
        if (auto indexed = indexer_->add_atom_to_index(*this, atom, response.commit_resource, writes.ops); !indexed)
          return indexed;
      }
    }
  }
  return envelopes::record_ops(*this, response, writes.ops);
}

Status Db::state_writes(const CommitResponse& response, CommitWrites& writes) {
  // The resource's new state, or its removal with what lies below it (for a
  // destroy of an earlier life, only what that life held).
  const Commit& applied = response.commit;
  if (response.ends_earlier_life)
    return remove_earlier_descendants(normalize_subject(applied.subject), applied.created_at, writes.ops,
                                      writes.removed);
  if (!response.resource_before && !response.resource_after) {
    if (!applied.destroys())
      return fail("Neither an old nor a new resource is returned from the commit - something went wrong.");
    return {};
  }
  if (!response.resource_after) {
    const Subject normalized = normalize_subject(applied.subject);
    const std::string& old_text = response.resource_before->subject().to_string();
    if (normalized.to_string() != old_text)
      return fail(fmt::format("Commit for {} removed a different resource ({}) - refusing to apply.",
                              normalized.to_string(), old_text));
    if (!applied.destroys())
      return fail(fmt::format("Resource {} was removed but `commit.destroy` was not set.", normalized.to_string()));
    return recursive_remove(normalized, std::nullopt, writes.ops, writes.removed, applied.created_at);
  }
  if (auto stored = add_resource_tx(*response.resource_after, writes.ops); !stored) return stored;
  Resource state = *response.resource_after;
  if (auto snapshot = state.materialized_state()) {
    writes.ops.push_back(db::Operation::insert(db::Tree::CrdtSnapshots, state.subject().pure_id(),
                                               std::string(snapshot->begin(), snapshot->end())));
    // A fork holds exactly what opening the snapshot gives (changes
    // waiting for missing dependencies stay behind, as in the snapshot).
    if (state.crdt()) writes.written_state.emplace(std::move(*snapshot), state.crdt()->fork());
  }
  return {};
}

Status Db::index_writes(const CommitResponse& response, CommitWrites& writes) {
  // The index rows the change takes out and brings in, its sort-order rows
  // and its search entry; a removal's rows went with it.
  const bool removed = !writes.removed.empty();
  auto& ops = writes.ops;
  if (!removed && response.resource_before) {
    for (const auto& atom : response.atoms_to_remove) {
      if (auto unindexed = indexer_->remove_atom_from_index(*this, atom, *response.resource_before, ops); !unindexed)
        return fail(fmt::format("Error removing atom from index: {}  Atom: {}", unindexed.error().message,
                                atom.to_string()));
    }
  }
  if (response.resource_after) {
    const Resource& after = *response.resource_after;
    for (const auto& atom : response.atoms_to_add) {
      if (auto indexed = indexer_->add_atom_to_index(*this, atom, after, ops); !indexed)
        return fail(fmt::format("Error adding atom to index: {}  Atom: {}", indexed.error().message,
                                atom.to_string()));
    }
    if (auto derived = indexer_->index_genesis_derived_atoms(*this, response.atoms_to_add, after, ops); !derived)
      return derived;
    if (!removed && response.resource_before)
      if (auto refiled = indexer_->refile_sort_order_entries(*this, *response.resource_before, after, ops); !refiled)
        return refiled;
    return indexer_->index_resource(*this, after, ops);
  }
  if (!removed && response.resource_before)
    return indexer_->unindex_subject(*this, response.resource_before->subject().pure_id(), ops);
  return {};
}

Status Db::drive_writes(const CommitResponse& response, const CommitOpts& opts, CommitWrites& writes) {
  // A resource that changed drive leaves the old drive's watched queries for
  // the new one's, and everything below it comes along: no descendant stays
  // reachable through the old drive's rights. So does what was put under a
  // resource while it was destroyed (by commits of its next life that came
  // first) once it is created anew.
  const bool drive_changed = response.resource_before && response.resource_after &&
                             drive_id(*response.resource_before) != drive_id(*response.resource_after);
  if (drive_changed && opts.update_index)
    if (auto refiled = refile_drive_change(*response.resource_before, *response.resource_after, writes.ops); !refiled)
      return refiled;
  if (drive_changed || (!response.resource_before && response.resource_after && response.clear_tombstone &&
                        has_tombstone(*response.clear_tombstone)))
    return carry_subtree_to_drive(*response.resource_after, opts.update_index, writes.ops, writes.carried_locks,
                                  writes.carried);
  return {};
}

Status Db::history_writes(const CommitResponse& response, CommitWrites& writes) {
  // Writes validation left to the batch: the tombstone of a re-created
  // subject goes, the tombstones of everything removed come (in the same
  // batch, so a destroy is never stored without them). They keep the
  // destroy's time: only a genesis made after it creates a subject again.
  // A created subject keeps when its life began: nothing older joins it.
  const Commit& applied = response.commit;
  auto& ops = writes.ops;
  if (response.clear_tombstone)
    ops.push_back(db::Operation::remove(db::Tree::PluginMeta, db::tombstone_key(*response.clear_tombstone)));
  // When a destroy ended an earlier life: a change made in that life and
  // arriving now goes as that destroy took it (held_commits.cpp).
  {
    const std::string subject = normalize_subject(applied.subject).to_string();
    std::optional<std::int64_t> ended;
    if (response.clear_tombstone) ended = tombstone_removed_at(subject);
    if (response.ends_earlier_life) ended = applied.created_at;
    if (ended) db::add_life_end(ops, subject, *ended, *ended > earlier_life_ended_at(subject).value_or(0));
  }
  if (response.life_started_at)
    ops.push_back(db::Operation::insert(db::Tree::PluginMeta,
                                        db::life_key(normalize_subject(applied.subject).to_string()),
                                        std::to_string(*response.life_started_at)));
  // A resource moved under another parent keeps when: a destroy of that
  // parent signed before then did not find it there. (One created under it
  // was put there when its life began.)
  if (response.resource_before && response.resource_after && !parent_text(*response.resource_after).empty() &&
      parent_text(*response.resource_before) != parent_text(*response.resource_after))
    ops.push_back(db::Operation::insert(db::Tree::PluginMeta,
                                        db::placed_key(normalize_subject(applied.subject).to_string()),
                                        std::to_string(applied.created_at)));
  db::add_tombstones(ops, writes.removed, response.commit.created_at);
  // Who lost a right, and when: a commit they signed before then, arriving
  // later, is judged with the rights it was made under.
  if (response.resource_before && response.resource_after)
    if (auto recorded = record_revocations(*response.resource_before, *response.resource_after,
                                           applied.created_at, ops);
        !recorded)
      return recorded;
  record_signed(response, ops);
  return {};
}

Status Db::write_commit(const CommitResponse& response, CommitWrites& writes) {
  // The one batch; then the resources carried along may be written by
  // others, the new document is cached and a new drive is synced.
  if (auto written = apply_transaction_with_source(writes.ops, response.caller_tag); !written) return written;
  writes.carried_locks.clear();
  if (writes.written_state)
    documents_.put(db::canonical_key(response.resource_after->subject().pure_id()),
                   std::move(writes.written_state->first), std::move(writes.written_state->second));
  if (response.enroll_drive) sync_policy()->enroll_drive(*response.enroll_drive);
  return {};
}

void Db::announce_commit(const CommitResponse& response, CommitWrites& writes, std::string_view commit_key) {
  // Listeners hear what the commit removed, what it did to its own subject
  // (a destroy of an earlier life leaves the resource itself: only what it
  // removed below it is told) and what it carried along; the commit hook
  // last, still under the subject's lock.
  const Commit& applied = response.commit;
  emit_destroyed(writes.removed, commit_key);
  if (applied.destroys() && !response.ends_earlier_life) {
    std::optional<std::string> commit_text;
    if (auto text = response.commit_resource.to_json_qd(); text) commit_text = std::move(*text);
    send_event(ResourceDestroyed{applied.subject.without_params(),
                                 response.resource_before ? response.resource_before->get_drive() : std::nullopt,
                                 response.caller_tag, std::move(commit_text), true});
  } else if (!applied.destroys()) {
    std::optional<Bytes> update = response.crdt_delta ? response.crdt_delta : applied.crdt_update;
    send_event(ResourceChanged{applied.subject.without_params(), std::move(update), response.caller_tag,
                               !response.resource_before, true});
  }
  for (auto& event : writes.carried) {
    event.source = response.caller_tag;
    send_event(std::move(event));
  }
  if (on_commit_) on_commit_(response);
}

Result<CommitResponse> Db::judge_and_apply(Commit commit, const CommitOpts& opts) {
  logging::Span span(detail::db_log(), "apply_commit");
  const std::string commit_key = commit.subject.pure_id();
  // The locks are taken in the order db.hpp writes down: the subject's, the
  // import identity's, those of what a drive change carries along.
  std::optional<SubjectLockGuard> guard;
  auto validated = validate_locked(commit, opts, guard);
  if (!validated) return validated;
  CommitResponse response = std::move(*validated);
  const Commit& applied = response.commit;
  std::optional<SubjectLockGuard> identity_guard;
  if (auto kept = keep_import_identity(response, identity_guard); !kept) return std::unexpected(kept.error());

  // Work on copies, so the response stays as validation built it.
  std::optional<Resource> extended = response.resource_after     ? response.resource_after
                                     : response.resource_before ? response.resource_before
                                                                : std::nullopt;
  if (extended) {
    if (auto allowed = run_before_commit_extenders(response, *extended); !allowed)
      return std::unexpected(allowed.error());
  }

  CommitWrites writes;
  Status built = commit_record_writes(response, writes);
  if (built) built = state_writes(response, writes);
  if (built && opts.update_index) built = index_writes(response, writes);
  if (built) built = drive_writes(response, opts, writes);
  if (built) built = history_writes(response, writes);
  if (built) built = write_commit(response, writes);
  if (!built) return std::unexpected(built.error());

  const bool durable_now = (response.resource_after && identity_related(*response.resource_after)) ||
                           (response.resource_before && identity_related(*response.resource_before));
  announce_commit(response, writes, commit_key);
  identity_guard.reset();
  guard.reset();

  // The answer waits for the flush; the next writer of the subject does not.
  if (durable_now)
    if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());

  // Lens bookkeeping runs without the subject's lock: a backfill takes the
  // locks of the resources it rewrites.
  if (applied.destroys()) {
    if (identifiers::is_lens_id(commit_key)) unregister_lens(commit_key);
  } else if (response.resource_after) {
    note_lens_related(*response.resource_after);
  }

  if (extended) run_after_commit_extenders(response, *extended);
  return response;
}

Result<std::string> Db::create_resource(std::string_view class_url, std::string_view parent, std::string_view name,
                                        std::vector<std::pair<std::string, Value>> further) {
  auto agent = get_default_agent();
  if (!agent) return std::unexpected(agent.error());
  CommitBuilder builder(Subject::from_raw("placeholder"));
  builder.set_value(std::string(urls::IS_A), Value::from_texts({std::string(class_url)}));
  builder.set_value(std::string(urls::NAME), Value::string(std::string(name)));
  builder.set_value(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(parent)));
  for (auto& [property, value] : further) builder.set_value(std::move(property), std::move(value));
  auto commit = commit::create_did_with_cert(std::move(builder), *agent, *this, std::nullopt);
  if (!commit) return std::unexpected(commit.error());
  std::string subject = commit->subject.to_string();
  CommitOpts opts;
  opts.validate_signature = true;
  opts.update_index = true;
  if (auto applied = apply_commit(std::move(*commit), opts); !applied) return std::unexpected(applied.error());
  return subject;
}

}  // namespace quillet
