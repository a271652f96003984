#pragma once
// Module db: the store itself (Db) over the key-value store (kv/), its
// snapshot deltas, migrations, endpoints and query indexer. May use query/
// and every module beneath it: every module but sync/, which fills it.
//
// Db: the library's local store, the one implementation of Storelike. Built
// over a key-value store by from_kv (which wraps it in the value codec), made
// ready by open, then shared by reference by every reader and writer.
//
// Every write ends in one key-value batch (apply_transaction); reads never
// write except to store a resource fetched from its own server. All calls
// block on the caller's thread; the store is safe to use from several
// threads at once.
//
// ---- lock order
// A write takes at most these locks, in this order, and lets them go before
// it flushes, before lens upkeep (whose backfill takes subject locks of its
// own) and before the after-commit extenders run. No lock of the list is
// taken while a later one is held.
//   1. The hold gate (held_mutex_): the gate's look and hold, a release's
//      taking of rows. Taken with no subject lock held.
//   2. The subject's lock (lock_subject): one per resource, whichever
//      identifier scheme or parameters name it.
//   3. The import identity's lock, when the state written has one.
//   4. The locks of the resources below it that a drive change carries
//      along, each parent's before its children's, held until the batch is
//      written (carry_subtree_to_drive).
// Under them, briefly and taking nothing further: the key-value store's
// batch, the document cache, the change events and the commit hook.
//
// The write paths, by the locks above:
//   a commit (apply_commit): 1 at the gate, let go; then 2, 3 and 4; the
//     commits it releases each take theirs in turn, with none held.
//   a change under a destroyed parent (bury_under_destroyed): 1 briefly, to
//     weigh keeping a creation aside unjudged, let go; then 2.
//   a restore of what a destroy took (restore_buried): 2 alone; the
//     creations it kept aside unjudged are judged once 2 is let go, each
//     as a commit, and what lay below one that stands comes back under 2
//     of that one, let go before those below it are judged.
//   a replicated push (ws_apply::apply_state_updates): 2, with the push's
//     gate under it, and 3; the commits it releases take theirs once 2 is
//     let go.
//   a removal (remove_resource): 2 alone, for the resource and all below
//     it, as a destroying commit removes them.
//   a whole-resource write (add_resource_opts): 2, then 3.
//   a lens backfill: 2 of each resource it rewrites, one at a time.
//   migrations: those open runs before the store is shared (identifier
//     scheme, index keys) take none; the chat migrations write through
//     apply_commit and remove_resource, and take theirs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "channel/broadcast.hpp"
#include "quillet/store/class_extender.hpp"
#include "quillet/kv/compaction.hpp"
#include "quillet/db/db_indexer.hpp"
#include "quillet/db/document_cache.hpp"
#include "quillet/db/endpoints.hpp"
#include "quillet/kv/kv_store.hpp"
#include "quillet/kv/recording_kv.hpp"
#include "quillet/db/plugin_triggers.hpp"
#include "quillet/db/schema_cache.hpp"
#include "quillet/db/startup_migrations.hpp"
#include "quillet/lens/lens_index.hpp"
#include "quillet/store/storelike.hpp"
#include "quillet/base/subject_lock.hpp"

namespace quillet {

namespace db {
struct BuriedRow;
}  // namespace db

// How many commits may wait here for what they were made on, how many
// bytes they may take, and how long one may wait before it is dropped (with
// a warning naming its subject).
struct HoldLimits {
  std::size_t max_count = 4096;
  std::size_t max_bytes = std::size_t{64} << 20;
  std::chrono::milliseconds max_wait = std::chrono::hours(24 * 7);
  // The signed-order log: the commits it keeps to judge one signed before
  // them, and their bytes (with the rows they changed); the oldest go first,
  // looked at every eighth of the count, at most every 64 commits.
  std::size_t max_logged = 4096;
  std::size_t max_logged_bytes = std::size_t{64} << 20;
};

// ---- change notifications

// A resource was written; `subject` carries no query or fragment.
struct ResourceChanged {
  Subject subject;
  std::optional<Bytes> update;
  std::optional<std::string> source;
  bool created = false;
  bool from_commit = false;
};
struct ResourceDestroyed {
  Subject subject;
  std::optional<Subject> drive;
  std::optional<std::string> source;
  // The destroying commit as JSON-QD text.
  std::optional<std::string> commit;
  bool from_commit = false;
};
// A member entered (or left) a watched query.
struct MembersChanged {
  std::string query_id;  // 16 bytes
  std::string member;
  std::optional<std::string> source;
  bool entered = false;
};
using DbEvent = std::variant<ResourceChanged, ResourceDestroyed, MembersChanged>;

// One resource taken out by a removal: its subject without parameters, and
// the drive it belonged to (its own, else its parent's).
struct RemovedSubject {
  Subject subject;
  std::optional<Subject> drive;
};

class Db final : public Storelike {
 public:
  static constexpr std::size_t kEventCapacity = 64;

  // Wraps `kv` in the value codec. `path` is the store folder; `server_url`
  // the base domain local identifiers resolve against. Cannot fail.
  static std::unique_ptr<Db> from_kv(std::filesystem::path path, std::shared_ptr<db::KvStore> kv,
                                     std::optional<std::string> server_url);
  // Makes a built store ready: the collection extender, the start-up
  // migrations, the watched-query cache, the seeding of the built-in defaults
  // when they changed, the search index check, the stored lenses. The first
  // failing step releases the store and gives its error.
  static Result<std::unique_ptr<Db>> open(std::unique_ptr<Db> db);

  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() override;

  // ---- record and accessors
  const std::filesystem::path& path() const { return path_; }
  std::optional<std::string> get_base_domain() const override { return server_url_; }
  Subject normalize_subject(const Subject& subject) const override;
  // "No agent set. Call db.setup() or db.load_agent_from_secret() first."
  Result<Agent> get_default_agent() const override;
  void set_default_agent(Agent agent) override;
  // The store's own policy, which admits every drive.
  std::shared_ptr<SyncPolicy> sync_policy() override { return sync_policy_; }
  // Drops registered extenders of the same name, then appends this one.
  Status add_class_extender(ClassExtender extender);
  std::vector<ClassExtender> class_extenders() const;
  // The current lens index, or none while it holds no lens.
  std::shared_ptr<const LensIndex> lens_index() override;
  // The current lens index (never null). An index is never changed once
  // handed out: update_lenses changes a copy and swaps it in.
  std::shared_ptr<const lens::LensIndex> lenses() const;
  void update_lenses(const std::function<void(lens::LensIndex&)>& change);
  // Called by commit application with every response, before the subject
  // lock is released.
  void set_commit_hook(std::function<void(const CommitResponse&)> hook);
  void add_endpoint(Endpoint endpoint);
  const std::vector<Endpoint>& endpoints() const { return endpoints_; }
  // Receivers of store changes; a store nobody listens to works the same.
  channel::Broadcast<DbEvent>::Receiver subscribe();
  // Sends the event of a resource written whole (not by a commit), tagged
  // with the import source of the running thread.
  void announce_changed(const Subject& subject);
  // The index module behind queries, index rows and search entries.
  DbIndexer& indexer() { return *indexer_; }
  void set_indexer(std::shared_ptr<DbIndexer> indexer);
  SubjectLocks& subject_locks() { return subject_locks_; }
  // The subject's write lock (2 in the lock order above), and its key: the
  // canonical key of the subject's pure id, resolved against this store.
  SubjectLockGuard lock_subject(const Subject& subject);
  std::string subject_lock_key(const Subject& subject) const;
  db::KvStore* kv_store() override { return kv_.get(); }
  std::shared_ptr<db::KvStore> kv() const { return kv_; }
  // Whether every envelope of a resource is kept; off for a new store.
  bool envelope_retention() const override { return envelope_retention_.load(std::memory_order_relaxed); }
  void set_envelope_retention(bool on) { envelope_retention_.store(on, std::memory_order_relaxed); }
  // Decoded documents of recently read and written resources.
  db::DocumentCache& document_cache() { return documents_; }
  // One durable commit of the key-value store.
  Status flush();
  // The start-up migrations the opening runs (the real ones by default).
  void set_migrations(std::shared_ptr<StartupMigrations> migrations);
  Status migrate_canonical_scheme_if_needed();
  // Chat messages, then AI chats, moved into chat logs in steps of
  // kMigrationBudget messages, with their progress logged.
  Status migrate_messages();
  Status migrate_ai_chats();
  static constexpr std::size_t kMigrationBudget = 2000;

  // ---- meta records (plugin_meta)
  Result<std::optional<std::string>> get_defaults_fingerprint() const override;
  Status set_defaults_fingerprint(std::string fingerprint) override;
  std::optional<std::string> get_active_drive() const;
  // Stores the drive and flushes (a failed flush is ignored).
  Status set_active_drive(std::string_view drive);
  // "store_compaction_last" as compact JSON, then a durable flush.
  Status record_compaction(const db::CompactionRecord& record);
  // A "durable-flush" thread flushing every `interval` while the key-value
  // store lives; stopped (flushing what is committed) and joined when this
  // Db goes.
  void spawn_durable_flush(std::chrono::milliseconds interval);

  // ---- private drive and agents
  Result<std::string> private_drive_subject() const;
  Result<std::string> ensure_private_drive();
  Status setup(std::optional<std::string> name);
  Status load_agent_from_secret(std::string_view secret);

  // ---- stored records (no CRDT state, lenses, extenders or fetches)
  // "Resource not found. Resource {key} not found" when no row.
  Result<PropVals> get_propvals(std::string_view key) const;
  // The canonical key used and the map.
  Result<std::pair<std::string, PropVals>> get_propvals_canonical(std::string_view subject) const;
  Result<Resource> get_resource_shallow(const Subject& subject) override;
  bool has_stored_resource(const Subject& subject) const override;
  bool has_resource_locally(std::string_view subject) const;
  std::optional<std::string> get_did_mapping_hint(std::string_view subject) const;
  std::optional<Bytes> get_crdt_snapshot_bytes(std::string_view subject) const;
  static std::optional<Resource> map_kv_item_to_resource(std::string_view key, std::string_view value,
                                                        bool include_external,
                                                        const std::optional<std::string>& base_url);
  std::vector<Resource> all_resources(bool include_external) override;
  // Calls `visit` for each stored resource in key order until it returns false.
  void for_each_resource(bool include_external, const std::function<bool(Resource&)>& visit);
  std::vector<IndexAtom> all_index_atoms(bool include_external);
  // Resources whose parent is `parent` (either identifier scheme), by a full scan.
  std::vector<Resource> get_children(std::string_view parent, std::optional<std::string_view> class_filter);

  // ---- reads
  Result<Resource> get_resource(const Subject& subject) override;
  Result<ResourceResponse> get_resource_extended(const Subject& subject, const ForAgent& for_agent,
                                                 bool skip_dynamic) override;
  Result<ResourceResponse> call_endpoint(std::string_view subject, const ForAgent& for_agent);
  // Schema records: "Failed getting property {}. {}" / "Failed getting class
  // {}. {}" when the resource cannot be read.
  Result<Property> get_property(std::string_view subject) override;
  Result<Class> get_class(std::string_view subject) override;

  // ---- writes
  void begin_batch() override;
  Status commit_batch() override;
  Status apply_transaction(std::vector<db::Operation>& ops);
  Status apply_transaction_with_source(std::vector<db::Operation>& ops, const std::optional<std::string>& source);
  // Appends the stored record of the resource (drive hint, property map).
  Status add_resource_tx(const Resource& resource, std::vector<db::Operation>& ops) const;
  Status add_resource_opts(const Resource& resource, bool check_required_props, bool update_index,
                           bool overwrite_existing) override;
  Status build_projection_tx(const Resource& resource, const std::optional<Bytes>& snapshot,
                             std::vector<db::Operation>& ops, bool check_required_props, bool update_index,
                             bool overwrite_existing);
  Status persist_resource_projection(const Resource& resource, const std::optional<Bytes>& snapshot,
                                     bool check_required_props, bool update_index, bool overwrite_existing);
  // A commit judged with rights (one from outside) that was made on
  // something this store lacks is held, not judged: the answer is an error
  // whose `held` is set. Every commit applied here releases those waiting
  // for its subject, which are judged again (held_commits.cpp). Rights are
  // judged as they stood at the commit's signing time: the lists, parents
  // and drives of the commits signed no later (state_signed_at). A commit
  // refused so is not held; sent again after the change it lacked, it is
  // judged anew.
  // Signed commits are judged in signing order (time, then signature),
  // whatever order they arrive in: one signed before commits applied here
  // undoes them (signed_order.cpp), is judged, and they are judged again
  // after it, each on the state it was signed after.
  Result<CommitResponse> apply_commit(Commit commit, const CommitOpts& opts) override;

  // ---- commits held until what they were made on arrives
  // The gate every commit from outside passes before it is judged: the pure
  // id of the first thing it was made on that this store lacks (its
  // resource's genesis, for a commit that is not one; the new parent, and
  // that parent's drive, for a creation or a move; the resource's own
  // earlier changes, when its CRDT update starts from changes not held
  // here), or none when it can be judged now.
  std::optional<std::string> commit_waits_for(const Commit& commit, const CommitOpts& opts);
  // Judges again every held commit that waits for the subject (after any
  // write of it, by whatever path); each one applied releases in turn those
  // waiting for its own subject.
  void release_held(std::string_view subject);
  // How many commits are held, and their size in bytes.
  std::pair<std::size_t, std::size_t> held_commits();
  // The parent a resource had when a destroy signed at `at` removed it
  // below the destroy's own subject, if that is kept (for a change signed
  // at `signed_at`, after the move that put it there, as that move left it).
  std::optional<std::string> buried_parent(std::string_view subject, std::int64_t at,
                                           std::optional<std::int64_t> signed_at = std::nullopt);
  // The CRDT state it had then, if that is kept.
  std::optional<Bytes> buried_state(std::string_view subject, std::int64_t at,
                                    std::optional<std::int64_t> signed_at = std::nullopt);
  // When the life of a resource a destroy signed at `at` took as it was
  // created began (its genesis), if it was taken so.
  std::optional<std::int64_t> buried_life_began(std::string_view subject, std::int64_t at);
  void set_hold_limits(HoldLimits limits);

  // ---- lenses kept in step with the lens resources the store holds
  // Builds the lens's entry and makes it active; when that fails the lens
  // waits on the pending list (logged at debug level) and none is returned.
  std::optional<lens::LensEntry> register_lens(const Resource& lens);
  // Stores again, one transaction each, every resource holding a value of
  // the lens's source or target property, so its derived values are stored
  // and indexed. Failures are logged and skipped.
  void backfill_lens(const lens::LensEntry& entry);
  void unregister_lens(std::string_view subject);
  // After a write: registers and backfills a written lens; a written
  // property retries the pending lenses.
  void note_lens_related(const Resource& resource);
  void retry_pending_lenses();
  // Lenses whose last registration failed, in the order they first failed.
  std::vector<std::string> pending_lenses() const;

  Status remove_resource(const Subject& subject) override;
  // The removal written (record, index and search rows, tombstones, one batch).
  Result<std::vector<RemovedSubject>> remove_applied(const Subject& subject);
  // The subject and everything below it; for a destroy dated
  // `destroyed_at`, less what was put under it or under anything below it
  // after the destroy (with what lies below that), as a node that had the
  // destroy first never had it there. What it takes below `taken_by` (the
  // destroyed subject, the subject itself when none) is kept aside for a
  // move out signed before the destroy.
  Status recursive_remove(const Subject& subject, std::optional<Subject> inherited_drive,
                          std::vector<db::Operation>& ops, std::vector<RemovedSubject>& removed,
                          std::optional<std::int64_t> destroyed_at = std::nullopt,
                          std::optional<std::string_view> taken_by = std::nullopt);
  // What a destroy dated `destroyed_at`, before the subject's current life,
  // still removes: each child put under it no later than the destroy (one
  // without a known time, too), with what lay below it then. A resource put
  // there, at any depth, after it (created in the new life, or moved there
  // since) stays, with what lies below it.
  Status remove_earlier_descendants(const Subject& subject, std::int64_t destroyed_at,
                                    std::vector<db::Operation>& ops, std::vector<RemovedSubject>& removed);
  // Sends the destroyed-resource event for each entry, skipping the one
  // whose pure id is `skip` when given.
  void emit_destroyed(const std::vector<RemovedSubject>& removed, std::optional<std::string_view> skip = {});
  Status clear_tombstone(std::string_view subject) override;
  bool has_tombstone(std::string_view subject) const override;
  std::optional<std::int64_t> tombstone_removed_at(std::string_view subject) const override;
  std::optional<std::int64_t> life_started_at(std::string_view subject) const override;
  // When the subject was last moved under another parent here, if it was.
  std::optional<std::int64_t> placed_at(std::string_view subject) const override;
  // When the latest destroy that ended an earlier life of the subject was
  // signed, if one did here.
  std::optional<std::int64_t> earlier_life_ended_at(std::string_view subject) const;
  // The first end of an earlier life of the subject known here signed at
  // `at` or later: the life a change signed at `at` was made in had ended by
  // then, where it ended before the current life.
  std::optional<std::int64_t> earlier_life_end_from(std::string_view subject, std::int64_t at) const;
  bool revoked_after(std::string_view subject, std::string_view agent, std::int64_t after) const override;
  // Records, in the batch, the agents a commit signed at `at` took out of
  // the write or append list of the resource.
  Status record_revocations(const Resource& before, const Resource& after, std::int64_t at,
                            std::vector<db::Operation>& ops) const;
  // Records, in the batch, the version the applied commit's update ends at,
  // under its signing time (for state_signed_at): for a commit that writes
  // what a judgement reads (write, append and read lists, parent, drive),
  // or that begins or may begin its life here.
  void record_signed(const CommitResponse& response, std::vector<db::Operation>& ops) const;
  std::optional<PropVals> state_signed_at(std::string_view subject, std::int64_t at) override;
  // Of a resource that lives here again, for a commit signed at `at` before
  // its current life began: that earlier life's lists, drive and parent as
  // its end here kept them, where that end came after `at` and nothing of
  // that life signed after `at` reached this store; none otherwise.
  std::optional<PropVals> earlier_life_signed_at(std::string_view subject, std::int64_t at);
  std::optional<Resource> earlier_life_state(std::string_view subject, std::int64_t at) override;
  std::optional<Resource> removed_after(const Subject& subject, std::int64_t at) override;
  // Whether the child was put under its parent after a destroy signed at
  // `destroyed_at`, so that the destroy leaves it: moved there since, or
  // created there since when its parent outlives the destroy (a re-created
  // resource). A child created since under a parent the destroy removes is
  // not left: a node that had the destroy first refused its creation, as its
  // parent was gone.
  bool placed_after(const Subject& child, std::int64_t destroyed_at, bool parent_stays) const;
  // A new self-certifying resource of the class under the parent, signed by
  // the default agent; its subject.
  Result<std::string> create_resource(std::string_view class_url, std::string_view parent, std::string_view name,
                                      std::vector<std::pair<std::string, Value>> further = {});
  // Every stored trigger whose watched query has this 16-byte id, in key order.
  Result<std::vector<std::pair<PluginTriggerKey, PluginTrigger>>> plugin_triggers_for_query(std::string_view query_id);
  Result<QueryResult> query(const Query& query) override;

 private:
  Db(std::filesystem::path path, std::shared_ptr<db::KvStore> kv, std::optional<std::string> server_url);
  void send_event(DbEvent event);
  Result<Resource> read_stored(const Subject& normalized, const std::string& id);
  // A class or property definition: kept from an earlier read of the same
  // stored rows, else read (and kept when it was stored here).
  template <typename Schema>
  Result<Schema> get_schema(std::string_view subject, std::string_view what);
  Result<Resource> read_agent_by_key(const Subject& normalized, std::string_view path);
  Status run_before_commit_extenders(const CommitResponse& response, const Resource& resource);
  // The index rows of a resource whose drive changed: its drive atom, and
  // its rows in the watched queries of the old drive and of the new one.
  Status refile_drive_change(const Resource& before, const Resource& after, std::vector<db::Operation>& ops);
  // The resources below `moved`, whose drive changed, move into the drive
  // it gives its children: each is written into `ops` (its document and,
  // with `update_index`, its index rows) under its own lock, which `held`
  // keeps until the batch is applied; `changed` gets their change events.
  Status carry_subtree_to_drive(const Resource& moved, bool update_index, std::vector<db::Operation>& ops,
                                std::vector<SubjectLockGuard>& held, std::vector<ResourceChanged>& changed);
  void run_after_commit_extenders(const CommitResponse& response, const Resource& resource);
  std::string base_for_reads() const;
  // Registers every stored lens resource, without backfill; one that cannot
  // be read is skipped.
  void register_stored_lenses();
  // apply_commit without releasing what waits: a commit held again keeps
  // the time it was first held.
  Result<CommitResponse> gate_and_apply(Commit commit, const CommitOpts& opts, std::int64_t held_since);
  // apply_commit without the signed order: judged on the state held now,
  // then what waited for it is released.
  Result<CommitResponse> apply_in_place(Commit commit, const CommitOpts& opts);
  // apply_in_place with its writes recorded, and kept under `key` in the
  // signed-order log with how they can be undone.
  Result<CommitResponse> apply_in_order(const std::string& key, Commit commit, const CommitOpts& opts);
  // Puts back the rows the logged commits changed (given in signing order,
  // undone last first), and answers the writes that put them as they stood;
  // none, and nothing changed, where a row has changed since outside them.
  Result<std::optional<std::vector<db::Operation>>> undo_in_order(
      const std::vector<std::pair<std::string, std::string>>& logged);
  // Drops the oldest entries of the signed-order log beyond its bounds.
  void trim_signed_order();
  // Adds `delta` to the log's bytes, where they are counted yet.
  void count_logged(std::int64_t delta);
  Result<CommitResponse> judge_and_apply(Commit commit, const CommitOpts& opts);
  // judge_and_apply's steps, in their order (db_commits.cpp).
  struct CommitWrites;
  // Validates the commit under its subject's lock, left held in `guard`;
  // what validation asks for that is not here is fetched between rounds.
  Result<CommitResponse> validate_locked(const Commit& commit, const CommitOpts& opts,
                                         std::optional<SubjectLockGuard>& guard);
  // Whether the change keeps the import identity rules; takes the
  // identity's lock into `identity_guard` when the new state has one.
  Status keep_import_identity(const CommitResponse& response, std::optional<SubjectLockGuard>& identity_guard);
  // The commit's own record, when it changes rights, and its envelope.
  Status commit_record_writes(const CommitResponse& response, CommitWrites& writes);
  // The resource's new state, or its removal with what lies below it.
  Status state_writes(const CommitResponse& response, CommitWrites& writes);
  // The index, sort-order and search rows the change takes out and adds.
  Status index_writes(const CommitResponse& response, CommitWrites& writes);
  // A drive change: its index rows, and the resources below carried along.
  Status drive_writes(const CommitResponse& response, const CommitOpts& opts, CommitWrites& writes);
  // Tombstones, life and placing times, and revoked rights.
  Status history_writes(const CommitResponse& response, CommitWrites& writes);
  // The one batch, then the document cache and the drive's enrolment.
  Status write_commit(const CommitResponse& response, CommitWrites& writes);
  // The change events and the commit hook.
  void announce_commit(const CommitResponse& response, CommitWrites& writes, std::string_view commit_key);
  // A change made before the destroy of the parent it puts its resource
  // under: the resource goes as that destroy took what lay below it.
  Result<CommitResponse> bury_under_destroyed(const Commit& commit, const CommitOpts& opts, const std::string& parent,
                                              std::int64_t destroyed_at);
  // A destroy signed before the removal of its resource recorded here at
  // `removed_at`: the resource, and what went with it, end their life at
  // the destroy's time instead, as on a node that had the destroy first.
  Result<CommitResponse> end_buried_life(const Commit& commit, const CommitOpts& opts, const std::string& subject,
                                         std::int64_t removed_at);
  // A destroy of an earlier life of a resource removed here since by a later
  // destroy, for a signer who may write the resource as its removal at
  // `removed_at` left it: it is kept as the end of an earlier life, and
  // what was taken with that life at `guessed`, the latest time it can have
  // ended, is dated from it.
  Result<CommitResponse> date_earlier_end(const Commit& commit, const CommitOpts& opts, std::int64_t removed_at,
                                          std::optional<std::int64_t> guessed);
  // The record of a resource as a removal signed at `removed_at` took it
  // (with a folder above it, or by its own destroy), where it is kept; for
  // a change signed at `signed_at`, after a move that put it there, as that
  // move left it.
  std::optional<Resource> removed_record(const Subject& subject, std::int64_t removed_at,
                                         std::optional<std::int64_t> signed_at = std::nullopt);
  // The life of `subject` that a removal at `removed_at` took with a folder
  // above it ended by `ended` (a genesis signed after then began a later
  // one): it, and what lay below it then, are dated removed from `ended`.
  Status end_taken_life(const std::string& subject, std::int64_t removed_at, std::int64_t ended);
  // Dates the removal of the kept rows from `removed_at`; those made after
  // then, which never lived here, come back instead.
  Status redate_rows(std::map<std::string, db::BuriedRow> taken, std::int64_t removed_at);
  // What was kept aside as taken with the subject's earlier life at the
  // latest time it can have ended (`guessed`, or, `known`, a later end known
  // here), once a destroy signed at `removed_at` says when it did.
  Status date_guessed_end(const std::string& subject, std::int64_t guessed, std::int64_t removed_at,
                          bool known = false);
  // Keeps where a change of the life before the subject's current one
  // (which began at `began`) put it, for a signer who could write it as
  // that life lay: a destroy of that life arriving later is judged on it.
  Status note_earlier_life(const Commit& commit, const CommitOpts& opts, std::int64_t began);
  // The earlier life of the subject, before the one begun at `began`, ended
  // with the removal signed at `removed_at`, later than any end of that life
  // known here: what was taken at the latest time it could have ended is
  // dated so, and the end is kept.
  Status end_guessed_life(const std::string& subject, std::int64_t began, std::int64_t removed_at);
  // The earlier lives noted here (see note_earlier_life) that a change
  // placed under a folder the removal signed at `removed_at` took, after
  // that change and before their next life began, ended with that removal.
  Status end_noted_lives(std::int64_t removed_at);
  // Takes into what the removal of the commit's resource keeps (its row,
  // and the drive of what went with it) a change signed before that removal,
  // for a signer who could write the resource as the removal kept it.
  Status note_removed_change(const Commit& commit, const CommitOpts& opts);
  // Notes, on what the removal of the genesis's resource keeps, that a
  // later life than the one kept there began with that genesis, where it
  // was signed after the kept life began and before the removal.
  Status note_later_life(const Commit& genesis, const CommitOpts& opts);
  // Keeps `judged` as what the removal at `removed_at` of `subject` (in the
  // life begun at `began`, changed last by a change signed at `placed`, in
  // the state `snapshot` where one is kept, with the change `merged` taken
  // into it) found, and what it took below it in the drive below that.
  Status keep_removed_state(const Subject& subject, std::int64_t removed_at, const PropVals& judged,
                            std::optional<std::int64_t> began, std::optional<std::int64_t> placed,
                            const std::optional<Bytes>& snapshot = std::nullopt, const Commit* merged = nullptr);
  // The resource as its current life, begun at `began`, began here: as the
  // changes signed by then left it, or as it is stored.
  std::optional<Resource> as_life_began(const Subject& subject, std::int64_t began);
  void drop_expired_held(std::int64_t now);
  // Brings back a resource a destroy signed at `at` removed, with what that
  // destroy removed below it; the resource as a change signed at `signed_at`
  // found it.
  Status restore_buried(const std::string& subject, std::int64_t at,
                        std::optional<std::int64_t> signed_at = std::nullopt);
  // Brings back the kept rows, by pure id; of a creation kept aside
  // unjudged, only its tombstone and row go (judge_kept_aside judges it),
  // and what lay below it stays kept.
  Status restore_rows(const std::map<std::string, db::BuriedRow>& taken);
  // Judges, in signing order, the creations kept aside unjudged among rows
  // restore_rows brought back; what lay below one comes back once it
  // stands, and goes, leaving no removal, where it does not. `alone` (a
  // pure id) is the one a move brought back by itself, out of the folder it
  // was made in. Takes the gate's locks: called with none held.
  void judge_kept_aside(const std::map<std::string, db::BuriedRow>& taken, std::string_view alone = {});
  // Puts the resource (a pure id) back as it was before the move its moved
  // row keeps, with what lies below it in the drive below it then; the move
  // is no longer applied here.
  Status undo_move(const std::string& id);

  // Told of every write by kv_ (which may outlive this store), so it comes first.
  std::shared_ptr<db::SchemaCache> schemas_ = std::make_shared<db::SchemaCache>();
  std::shared_ptr<db::KvStore> kv_;
  // kv_ itself: what records a commit's writes so they can be undone.
  std::shared_ptr<db::RecordingKv> recording_;
  // Commits judged where nothing later is logged share it; undoing later
  // ones to judge one signed before them takes it alone.
  std::shared_mutex order_mutex_;
  std::atomic<std::size_t> order_since_trim_{0};
  // The bytes of the log's entries; -1 until a trim has counted them.
  std::atomic<std::int64_t> logged_bytes_{-1};
  mutable std::mutex agent_mutex_;
  std::optional<Agent> default_agent_;
  std::vector<Endpoint> endpoints_;
  mutable std::shared_mutex extenders_mutex_;
  std::vector<ClassExtender> class_extenders_;
  std::function<void(const CommitResponse&)> on_commit_;
  channel::Broadcast<DbEvent> events_{kEventCapacity};
  SubjectLocks subject_locks_;
  std::filesystem::path path_;
  std::optional<std::string> server_url_;
  const std::shared_ptr<SyncPolicy> sync_policy_;
  mutable std::shared_mutex lens_mutex_;
  std::shared_ptr<const lens::LensIndex> lenses_ = std::make_shared<const lens::LensIndex>();
  mutable std::shared_mutex pending_lenses_mutex_;
  std::vector<std::string> pending_lenses_;
  std::shared_ptr<DbIndexer> indexer_;
  std::atomic<bool> envelope_retention_{false};
  std::shared_ptr<StartupMigrations> migrations_;
  db::DocumentCache documents_;
  // Held commits: the gate's look and the hold are one step under it, and
  // so is a release's taking of rows, so none waits for what has arrived.
  std::mutex held_mutex_;
  HoldLimits hold_limits_;
  // Last, so it is stopped and joined first, while the store is still held.
  std::jthread durable_flush_;
};

namespace db {

// Meta keys of plugin_meta.
inline constexpr std::string_view kDefaultsFingerprintKey = "defaults_fingerprint";
inline constexpr std::string_view kActiveDriveKey = "active_drive";
inline constexpr std::string_view kCompactionKey = "store_compaction_last";
inline constexpr std::string_view kTombstonePrefix = "tombstone:";

// "tombstone:" + the pure id of the subject parsed from the text.
std::string tombstone_key(std::string_view subject);
// A tombstone row's value: 0x01, then the time of the removal in
// milliseconds since the Unix epoch as decimal digits. Rows written before
// the time was kept hold 0x01 alone.
std::string tombstone_row(std::int64_t removed_at);
// Adds to `ops` a tombstone of each removed resource, removed at `removed_at`.
void add_tombstones(std::vector<Operation>& ops, const std::vector<RemovedSubject>& removed, std::int64_t removed_at);
// The removal time a tombstone row holds, if any.
std::optional<std::int64_t> tombstone_removed_at(std::string_view row);
// The time a row of decimal milliseconds holds ("life:", "ended:", an end
// of an earlier life), if it holds one.
std::optional<std::int64_t> time_row(std::string_view row);

inline constexpr std::string_view kLifePrefix = "life:";
// "life:" + the pure id of the subject: when its current life began, as
// decimal milliseconds since the Unix epoch.
std::string life_key(std::string_view subject);

inline constexpr std::string_view kEndedPrefix = "ended:";
// "ended:" + the pure id of the subject: when the latest destroy that ended
// an earlier life of it was signed, as decimal milliseconds since the Unix
// epoch (kept when a life begins over its tombstone, and when a destroy of
// an earlier life arrives after the new life began).
std::string ended_key(std::string_view subject);

inline constexpr std::string_view kEndsPrefix = "ends/v1/";
// "ends/v1/" + the pure id of the subject + 0x00 + the signing time (8 bytes,
// big-endian) + 0x00: a destroy signed then ended an earlier life of it.
// Every such end known here has one, beside the latest that "ended:" keeps
// (a store written before these rows keeps that one alone).
std::string end_key(std::string_view subject, std::int64_t at);
// Adds to `ops` the row of the end signed at `at`, and, where it is the
// latest end, "ended:" with it.
void add_life_end(std::vector<Operation>& ops, std::string_view subject, std::int64_t at, bool latest);
// Adds to `ops` the re-dating of the end kept at `from` to `to` (and of
// "ended:" with it, where that end is the latest).
void move_life_end(std::vector<Operation>& ops, std::string_view subject, std::int64_t from, std::int64_t to,
                   bool latest);

inline constexpr std::string_view kSignedOrderPrefix = "signed-order/v1/";
// "signed-order/v1/" + createdAt (20 digits) + "/" + arrival (20 digits) +
// "/" + signature: a signed commit judged here, with its outcome and the
// rows it changed as they were before it (signed_order.cpp), so that one
// signed before it can be judged first.

inline constexpr std::string_view kHeldPrefix = "held-commit/v1/";
// "held-commit/v1/" + the pure id waited for + 0x00 + the commit's
// signature: a commit held until that resource arrives or changes.
std::string held_key(std::string_view waited_for, std::string_view signature);

inline constexpr std::string_view kBuriedPrefix = "buried/v1/";
// "buried/v1/" + the pure id of a resource a destroy removed below its own
// subject: what it held then (held_commits.cpp), so that a move out of the
// destroyed subtree signed before the destroy can bring it back.
std::string buried_key(std::string_view subject);
// The row: compact JSON with the destroy's time, its subject, the
// resource's parent, its record and its CRDT snapshot (base64), and, for a
// resource taken as its genesis made it, when that life began (for one taken
// as a move put it there, when the move was signed), and, for a genesis kept
// aside unjudged, the commit itself (judged when the resource comes back;
// rows written before it was kept have none).
std::optional<std::string> buried_row(const PropVals& record, std::string_view destroyed, std::int64_t at,
                                      const std::optional<Bytes>& snapshot,
                                      std::optional<std::int64_t> began = std::nullopt,
                                      std::optional<std::string> unjudged = std::nullopt);

inline constexpr std::string_view kRemovedPrefix = "removed/v1/";
// "removed/v1/" + the pure id of a resource its own destroy removed: a row
// of buried_row's form holding what a rights judgement reads of its record
// then (its lists, drive and parent), so that a destroy of an earlier life
// arriving after that removal can still be judged, and its state then, so
// that a change signed before the removal reads its rights as they stood
// when it was signed.
std::string removed_key(std::string_view subject);
// The row: the judged properties of the subject's record, and its state,
// removed at `at`, in the life begun at `began`.
std::optional<std::string> removed_row(const PropVals& record, std::string_view subject, std::int64_t at,
                                       const std::optional<Bytes>& snapshot,
                                       std::optional<std::int64_t> began = std::nullopt);

inline constexpr std::string_view kEarlierPrefix = "earlier/v1/";
// "earlier/v1/" + the pure id of a live resource: a row of buried_row's form
// holding the judged properties of the life before its current one, as the
// latest change of that life that reached this store after the current life
// began left them ("at" its signing time, "began" the current life's start),
// or, where that life lived here when the current one began, as it stood
// then ("at" the signing time of its latest change here).
std::string earlier_key(std::string_view subject);

inline constexpr std::string_view kRevokedPrefix = "revoked/v1/";
// "revoked/v1/" + the pure id of a resource: a JSON list of {"at", "agents"},
// the agents each commit signed at "at" took out of its write or append list.

inline constexpr std::string_view kSignedPrefix = "signed/v1/";
// "signed/v1/" + the pure id of a resource + 0x00 + the signing time (8 bytes,
// big-endian) + 0x00 + the signature of a commit applied to it: the version
// its update ends at, as "peer:counter" pairs joined by ",". The commits
// signed up to a time give the state their signer judged rights on.
std::string signed_key(std::string_view subject, std::int64_t at, std::string_view signature);

inline constexpr std::string_view kPlacedPrefix = "placed:";
// "placed:" + the pure id of the subject: when the commit that last moved it
// under another parent was signed, as decimal milliseconds since the Unix
// epoch.
std::string placed_key(std::string_view subject);

inline constexpr std::string_view kMovedPrefix = "moved/v1/";
// "moved/v1/" + the pure id of a resource: the latest move applied to it
// here, while no change made on it came since, as compact JSON: when it was
// signed and its signature, the commit as a held row keeps it, the record and
// CRDT snapshot (base64) it replaced, when the move before it was signed, the
// version the resource is at, and the changes applied since (not made on the
// move) as held rows keep them. A move signed before it, which it would make
// put a resource below itself, undoes it (held_commits.cpp).
std::string moved_key(std::string_view subject);

// The canonical key of a subject text: its identifier scheme made canonical.
std::string canonical_key(std::string_view subject);
// The writes of a list that are not full-text search rows, in their order:
// replication writes resources first and fills their search rows later.
std::vector<Operation> without_search_writes(std::vector<Operation> ops);

}  // namespace db
}  // namespace quillet
