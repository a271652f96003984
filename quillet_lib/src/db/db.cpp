// The store record: construction, accessors, meta records, the durable
// flush, the private drive and the opening sequence.

#include "quillet/db/db.hpp"

#include <fmt/format.h>

#include <charconv>

#include "platform/utf8.hpp"
#include "base/log_targets.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/kv/compressed_kv.hpp"
#include "quillet/db/crdt_snapshot_deltas.hpp"
#include "quillet/kv/file_kv_store.hpp"
#include "quillet/identity/genesis.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/jsonqd/import_identity.hpp"
#include "quillet/store/populate.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/base/utils.hpp"

namespace quillet {

namespace db {

// The subject is parsed down to its pure id, so callers may pass a full subject or an id already
// reduced.
std::string tombstone_key(std::string_view subject) {
  return std::string(kTombstonePrefix) + Subject::from_raw(subject).pure_id();
}

// A marker byte, then the time in decimal: 1700 gives five bytes, 0x01 and "1700".
// tombstone_removed_at reads it back.
std::string tombstone_row(std::int64_t removed_at) { return fmt::format("\x01{}", removed_at); }

// The rows are just queued here; the caller writes them in the same batch as the removals they
// record.
void add_tombstones(std::vector<Operation>& ops, const std::vector<RemovedSubject>& removed, std::int64_t removed_at) {
  for (const auto& entry : removed)
    ops.push_back(Operation::insert(Tree::PluginMeta, tombstone_key(entry.subject.pure_id()), tombstone_row(removed_at)));
}

std::optional<std::int64_t> tombstone_removed_at(std::string_view row) {
  // A row needs the leading byte and at least one digit, so a lone 0x01 has no time.
  if (row.size() < 2) return std::nullopt;
  return time_row(row.substr(1));
}

// The whole text must be one number: "1700" and "-5" parse, while empty text, "12x", "+5" and a
// value beyond 64 bits read as absent.
std::optional<std::int64_t> time_row(std::string_view row) {
  std::int64_t time = 0;
  const char* end = row.data() + row.size();
  auto [stop, error] = std::from_chars(row.data(), end, time);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return time;
}

std::string life_key(std::string_view subject) { return std::string(kLifePrefix) + Subject::from_raw(subject).pure_id(); }
// This key also brings the scheme to its canonical form, which the life, ended and placed keys
// beside it do not; a reader must build it through this function to find the row.
std::string earlier_key(std::string_view subject) {
  return std::string(kEarlierPrefix) + canonical_key(Subject::from_raw(subject).pure_id());
}
std::string ended_key(std::string_view subject) {
  return std::string(kEndedPrefix) + Subject::from_raw(subject).pure_id();
}

// The row under this key holds the time of the commit that moved the subject to another parent.
std::string placed_key(std::string_view subject) {
  return std::string(kPlacedPrefix) + Subject::from_raw(subject).pure_id();
}

// Locks, the document cache and drive comparisons use this form, so two spellings of one subject's
// scheme meet under one key.
std::string canonical_key(std::string_view subject) { return identifiers::canonicalize_scheme(subject); }

// Drops the writes to the three search trees and keeps the order of the others.
std::vector<Operation> without_search_writes(std::vector<Operation> ops) {
  std::erase_if(ops, [](const Operation& op) {
    return op.tree == Tree::SearchPostingsV2 || op.tree == Tree::SearchDocsV2 || op.tree == Tree::SearchTrigramsV2;
  });
  return ops;
}

}  // namespace db

namespace {

// Meta values are texts; bytes that are not UTF-8 read as absent.
std::optional<std::string> utf8_text(std::optional<std::string> bytes) {
  if (!bytes || !platform::utf8::is_valid(*bytes)) return std::nullopt;
  return bytes;
}

// The store's values go through the codec, which tells `schemas` of the
// rows a definition is read from: property maps, snapshots and drive hints.
std::shared_ptr<db::KvStore> coded(std::shared_ptr<db::KvStore> kv, std::shared_ptr<db::SchemaCache> schemas) {
  auto codec = std::make_shared<db::CompressedKv>(std::move(kv), std::make_shared<db::CrdtSnapshotDeltas>());
  // The listener holds its own reference to the cache, so the cache lives at least as long as the
  // codec that calls it.
  codec->set_write_listener([schemas = std::move(schemas)](db::Tree tree, std::optional<std::string_view> key) {
    if (tree != db::Tree::ResourcesV3 && tree != db::Tree::CrdtSnapshots && tree != db::Tree::DidMapping) return;
    if (key) {
      schemas->forget(*key);
    } else {
      // Without a key the rows touched are unknown, so the whole cache has to go.
      schemas->forget_all();
    }
  });
  return codec;
}

}  // namespace

// Members are built in the order the class declares them, so schemas_ must be declared before kv_:
// coded() takes a copy of that pointer.
Db::Db(std::filesystem::path path, std::shared_ptr<db::KvStore> kv, std::optional<std::string> server_url)
    : kv_(coded(std::move(kv), schemas_)),
      path_(std::move(path)),
      server_url_(std::move(server_url)),
      sync_policy_(std::make_shared<OpenPolicy>()),
      indexer_(make_query_indexer()),
      migrations_(std::make_shared<StartupMigrations>()) {
  // The recording layer goes outermost, so calls pass through it, then the codec, then the given
  // store. kv_ and recording_ point to the same object afterwards.
  recording_ = std::make_shared<db::RecordingKv>(std::move(kv_));
  kv_ = recording_;
}

Db::~Db() = default;

std::unique_ptr<Db> Db::from_kv(std::filesystem::path path, std::shared_ptr<db::KvStore> kv,
                                std::optional<std::string> server_url) {
  // Commits to imported records are reviewed against their import baseline
  // and link review before their change is taken in.
  static std::once_flag review_installed;
  // The review is installed once per process, before the first store is handed out; threads
  // arriving meanwhile wait until it is in place.
  std::call_once(review_installed, [] {
    commit::install_import_review([](const Resource& stored, const Resource& authored) -> Status {
      const std::optional<Resource> before = stored;
      // The baseline is checked first, and its failure hides that of the reference review.
      if (auto checked = import_identity::validate_baseline(before, authored); !checked) return checked;
      return import_identity::validate_reference_review(before, authored);
    });
  });
  return std::unique_ptr<Db>(new Db(std::move(path), std::move(kv), std::move(server_url)));
}

Subject Db::normalize_subject(const Subject& subject) const {
  return Subject::from_raw(subject.to_string(), server_url_);
}

// Gives a copy taken under the lock, so a later set_default_agent does not alter what a caller
// already holds.
Result<Agent> Db::get_default_agent() const {
  std::lock_guard lock(agent_mutex_);
  if (!default_agent_) return fail("No agent set. Call db.setup() or db.load_agent_from_secret() first.");
  return *default_agent_;
}

void Db::set_default_agent(Agent agent) {
  std::lock_guard lock(agent_mutex_);
  default_agent_ = std::move(agent);
}

Status Db::add_class_extender(ClassExtender extender) {
  extender.warn_about_unmatchable_classes();
  std::unique_lock lock(extenders_mutex_);
  // A named extender replaces its namesake and moves to the end: adding A to [A, B] gives [B, A].
  // Those without a name pile up, so adding one twice runs it twice.
  if (extender.name)
    std::erase_if(class_extenders_, [&](const ClassExtender& e) { return e.name == extender.name; });
  class_extenders_.push_back(std::move(extender));
  return {};
}

// Hooks run from this copy with the lock released, so one may register another extender; it takes
// part from the next call on.
std::vector<ClassExtender> Db::class_extenders() const {
  std::shared_lock lock(extenders_mutex_);
  return class_extenders_;
}

// An empty index is reported as null, so callers can skip lens work with one test; lenses() hands
// out the empty index instead.
std::shared_ptr<const LensIndex> Db::lens_index() {
  auto current = lenses();
  if (current->empty()) return nullptr;
  return current;
}

std::shared_ptr<const lens::LensIndex> Db::lenses() const {
  std::shared_lock lock(lens_mutex_);
  return lenses_;
}

// Readers keep the index they already fetched and see the change on their next fetch. The change
// runs under the exclusive lock, so it must not call lenses() or update_lenses(), which would wait
// for that same lock.
void Db::update_lenses(const std::function<void(lens::LensIndex&)>& change) {
  std::unique_lock lock(lens_mutex_);
  // The edit is made on a copy and swapped in afterwards, because other threads may still read the
  // old index without a lock.
  auto copy = std::make_shared<lens::LensIndex>(*lenses_);
  change(*copy);
  lenses_ = std::move(copy);
}

// The subject is normalized with the server URL and then canonicalized, so different spellings of
// it contend for one lock.
std::string Db::subject_lock_key(const Subject& subject) const {
  return db::canonical_key(normalize_subject(subject).pure_id());
}

SubjectLockGuard Db::lock_subject(const Subject& subject) { return subject_locks_.lock(subject_lock_key(subject)); }

// The hook runs inside announce_commit, before the commit's flush and the after-commit extenders,
// so slow work in it holds up other writers of that subject.
void Db::set_commit_hook(std::function<void(const CommitResponse&)> hook) { on_commit_ = std::move(hook); }

void Db::add_endpoint(Endpoint endpoint) { endpoints_.push_back(std::move(endpoint)); }

channel::Broadcast<DbEvent>::Receiver Db::subscribe() { return events_.subscribe(); }

// Null brings back the default indexer, so indexer_ can be used without a test.
void Db::set_indexer(std::shared_ptr<DbIndexer> indexer) {
  indexer_ = indexer ? std::move(indexer) : make_query_indexer();
}

void Db::send_event(DbEvent event) {
  // Nobody has to listen: a send without receivers is no error.
  (void)events_.send(event);
}

Status Db::flush() { return kv_->flush(); }

// ---- start-up migrations

void Db::set_migrations(std::shared_ptr<StartupMigrations> migrations) {
  // Null gives the default migrations, for the same reason as in set_indexer.
  migrations_ = migrations ? std::move(migrations) : std::make_shared<StartupMigrations>();
}

Status Db::migrate_canonical_scheme_if_needed() { return migrations_->migrate_canonical_scheme_if_needed(*this); }

namespace {

// Runs steps until one reports finished, logging the progress between steps
// and the total moved at the end.
template <class Step>
Status run_in_steps(Step step, std::string_view progress, std::string_view finished) {
  // The loop has no limit of its own, so a step must move the work on or report an error; one that
  // does neither keeps the store from opening.
  for (;;) {
    auto reached = step();
    if (!reached) return std::unexpected(reached.error());
    if (reached->finished) {
      // A total of zero means nothing was moved, so nothing is logged. The templates are parsed at
      // run time: `finished` may use one number and `progress` two, and a placeholder too many
      // throws while the migration runs.
      if (reached->total != 0) detail::db_log().info("{}", fmt::format(fmt::runtime(finished), reached->total));
      return {};
    }
    detail::db_log().info("{}", fmt::format(fmt::runtime(progress), reached->done, reached->total));
  }
}

}  // namespace

Status Db::migrate_messages() {
  // Asked first, so a store with nothing to move takes no step.
  auto pending = migrations_->message_migration_pending(*this);
  if (!pending) return std::unexpected(pending.error());
  if (!*pending) return {};
  return run_in_steps([&] { return migrations_->migrate_messages_step(*this, kMigrationBudget); },
                      "Moving chat messages into chat logs: {}/{}", "Chat messages moved into chat logs ({})");
}

Status Db::migrate_ai_chats() {
  auto pending = migrations_->ai_chat_migration_pending(*this);
  if (!pending) return std::unexpected(pending.error());
  if (!*pending) return {};
  return run_in_steps([&] { return migrations_->migrate_ai_chats_step(*this, kMigrationBudget); },
                      "Moving AI chat messages into chat logs: {}/{}", "AI chat messages moved into chat logs ({})");
}

// ---- meta records

Result<std::optional<std::string>> Db::get_defaults_fingerprint() const {
  auto stored = kv_->get(db::Tree::PluginMeta, db::kDefaultsFingerprintKey);
  if (!stored) return std::unexpected(stored.error());
  return utf8_text(std::move(*stored));
}

Status Db::set_defaults_fingerprint(std::string fingerprint) {
  return kv_->insert(db::Tree::PluginMeta, db::kDefaultsFingerprintKey, fingerprint);
}

std::optional<std::string> Db::get_active_drive() const {
  auto stored = kv_->get(db::Tree::PluginMeta, db::kActiveDriveKey);
  // A failed read looks the same as no active drive, as the return type has no room for an error.
  if (!stored) return std::nullopt;
  return utf8_text(std::move(*stored));
}

Status Db::set_active_drive(std::string_view drive) {
  // The insert decides the outcome. A failed flush is ignored, since the value is already stored
  // and a later flush can still carry it to disk.
  if (auto inserted = kv_->insert(db::Tree::PluginMeta, db::kActiveDriveKey, drive); !inserted) return inserted;
  (void)flush();
  return {};
}

Status Db::record_compaction(const db::CompactionRecord& record) {
  std::string json;
  json.reserve(128);
  json += db::to_json(record);
  if (auto inserted = kv_->insert(db::Tree::PluginMeta, db::kCompactionKey, json); !inserted) return inserted;
  // Unlike the active drive, this record counts as written once the flush has succeeded, so its
  // failure reaches the caller.
  return flush();
}

void Db::spawn_durable_flush(std::chrono::milliseconds interval) {
  // The thread gets a weak reference, so it does not keep the store alive once its owners are
  // gone.
  durable_flush_ = db::spawn_durable_flush_thread(std::weak_ptr<db::KvStore>(kv_), interval);
}

// ---- private drive and agents

Result<std::string> Db::private_drive_subject() const {
  auto agent = get_default_agent();
  if (!agent) return std::unexpected(agent.error());
  // The subject is derived from the private key alone, so an agent that holds just a public key
  // has no private drive to name.
  if (!agent->private_key) return fail("Cannot derive a private drive without a private key");
  return GenesisCert::private_drive_subject(*agent->private_key);
}

// Can be called again at will: the drive's subject follows from the agent's key, so an existing
// drive is found and returned before anything is built.
Result<std::string> Db::ensure_private_drive() {
  auto agent = get_default_agent();
  if (!agent) return std::unexpected(agent.error());
  auto subject = private_drive_subject();
  if (!subject) return subject;
  if (get_resource(Subject::from_raw(*subject))) return subject;

  auto key = agents::decode_base64(agent->public_key);
  if (!key) return std::unexpected(key.error());
  // The copy below writes as many bytes as were decoded into a fixed-size array, so a longer key
  // would run past its end.
  if (key->size() != 32) return fail("Agent public key must be 32 bytes");
  GenesisCert::PublicKey public_key{};
  std::copy(key->begin(), key->end(), public_key.begin());

  CommitBuilder builder(Subject::from_raw("placeholder"));
  const std::string agent_subject = agent->subject.to_string();
  builder.set_value(std::string(urls::IS_A), Value::from_texts({std::string(urls::DRIVE_CLASS)}));
  builder.set_value(std::string(urls::NAME), Value::string("My drive"));
  // Write and read name the agent alone, which is what keeps the drive private.
  builder.set_value(std::string(urls::WRITE), Value::from_texts({agent_subject}));
  builder.set_value(std::string(urls::READ), Value::from_texts({agent_subject}));
  builder.set_value(std::string(urls::DESCRIPTION), Value::string("Your private drive."));
  auto commit = commit::create_did_with_cert(std::move(builder), *agent, *this,
                                             GenesisCert::for_private_drive(public_key));
  if (!commit) return std::unexpected(commit.error());
  CommitOpts opts;
  opts.validate_signature = true;
  opts.update_index = true;
  if (auto applied = apply_commit(std::move(*commit), opts); !applied) return std::unexpected(applied.error());
  // The subject derived above is returned, not the commit's, so the certificate must lead to that
  // same subject or the lookup would miss the drive next time.
  return subject;
}

Status Db::setup(std::optional<std::string> name) {
  auto agent = create_agent(std::move(name));
  if (!agent) return std::unexpected(agent.error());
  // The agent must be set first, because ensure_private_drive reads it back through
  // get_default_agent.
  set_default_agent(*agent);
  if (auto drive = ensure_private_drive(); !drive) return std::unexpected(drive.error());
  return {};
}

Status Db::load_agent_from_secret(std::string_view secret) {
  auto agent = Agent::from_secret(secret);
  if (!agent) return std::unexpected(agent.error());
  // The agent is in force from here on and stays so even if storing its resource fails below.
  set_default_agent(*agent);
  auto resource = agent->to_resource();
  if (!resource) return std::unexpected(resource.error());
  if (auto added = add_resource_opts(*resource, false, false, true); !added) return added;
  if (agent->initial_drive) {
    const std::string drive = agent->initial_drive->to_string();
    (void)set_active_drive(drive);
    // A drive that is not here yet is no failure: it stays the active drive and the log says that
    // it needs a sync.
    if (!has_stored_resource(Subject::from_raw(drive, server_url_)))
      detail::db_log().warn("Drive {} from secret does not exist locally — needs sync from another device",
                            utils::truncate_string(drive, 30));
  }
  return {};
}

// ---- opening

void Db::register_stored_lenses() {
  Query lenses;
  lenses.property = std::string(urls::IS_A);
  lenses.value = Value::quillet_url(Subject::from_raw(lens::LENS_CLASS));
  auto found = query(lenses);
  // A failed query leaves the lenses unregistered but does not keep the store from opening.
  if (!found) return;
  for (const Subject& subject : found->subjects) {
    if (auto lens = get_resource(subject)) register_lens(*lens);
  }
}

// Takes the store over and returns it once the steps have passed; the first failure ends the
// sequence and the store is destroyed with it.
Result<std::unique_ptr<Db>> Db::open(std::unique_ptr<Db> db) {
  auto step = [&]() -> Status {
    if (auto collections = db->indexer().collection_class_extender()) {
      if (auto added = db->add_class_extender(std::move(*collections)); !added) return added;
    }
    // Subjects are brought to the canonical scheme before index keys are moved, the watched
    // queries are cached and the base models are written, so those steps work on the new form.
    if (auto migrated = db->migrate_canonical_scheme_if_needed(); !migrated) return migrated;
    if (auto migrated = db->migrations_->migrate_index_keys(*db); !migrated) return migrated;
    if (auto cached = db->indexer().populate_watched_queries_cache(*db); !cached) return cached;
    if (auto seeded = populate::bootstrap(*db); !seeded)
      return fail("Failed to populate base models. " + seeded.error().message);
    if (auto migrated = db->migrate_messages(); !migrated) return migrated;
    if (auto migrated = db->migrate_ai_chats(); !migrated) return migrated;
    // Runs after both chat migrations, so a rebuild reads the chat logs they leave behind.
    if (auto search = db->indexer().maybe_rebuild_search_index(*db); !search) return search;
    // Comes last because it finds lenses through a query, which needs the migrated index and the
    // base models.
    db->register_stored_lenses();
    return {};
  }();
  if (!step) return std::unexpected(step.error());
  return db;
}

}  // namespace quillet
