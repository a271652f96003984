// The move of old chat messages into chat-log pages, group by group, and the
// page signing, page writing and message deletion the AI-chat move shares.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>

#include "json/record.hpp"
#include "base/log_targets.hpp"
#include "platform/random.hpp"
#include "platform/utf8.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/db/chat_migration.hpp"
#include "quillet/db/db.hpp"
#include "quillet/commits/envelopes.hpp"
#include "quillet/rights/hierarchy.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/query/index_keys.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/base/utils.hpp"
#include "stepped_migration.hpp"

namespace quillet {
namespace chat_migration {

namespace {

constexpr std::string_view kMessageClass = QUILLET_VOCABULARY_ORIGIN "/classes/Message";
constexpr std::string_view kFollowEventClass = QUILLET_VOCABULARY_ORIGIN "/classes/FollowEvent";
constexpr std::string_view kAbout = QUILLET_VOCABULARY_ORIGIN "/properties/about";
constexpr std::string_view kReplyTo = QUILLET_VOCABULARY_ORIGIN "/properties/replyTo";

// to_json and from_json share these tables, so renaming a field changes both the text written and
// the text accepted. Saved progress under the old name would no longer match.
constexpr json::Field group_fields[] = {
    json::field<&Group::parent>("parent"),
    json::field<&Group::about>("about", json::Presence::defaulted),
    json::field<&Group::count>("count"),
};
constexpr json::RecordTable group_table{"Group", group_fields};

constexpr json::Field state_fields[] = {
    json::field<&State::done>("done"),
    json::field<&State::total>("total"),
    json::field<&State::next>("next"),
    json::field<&State::groups>("groups"),
};
constexpr json::RecordTable state_table{"State", state_fields};

std::vector<std::string> classes_of(const Resource& resource) {
  auto is_a = resource.get(urls::IS_A);
  if (!is_a) return {};
  auto subjects = is_a->get().to_subjects();
  return subjects ? std::move(*subjects) : std::vector<std::string>{};
}

// A creation time that is absent or not an integer becomes 0, which sorts before positive times
// and is raised to 1 when a page is dated.
std::int64_t created_at_of(const Resource& resource) {
  auto value = resource.get(urls::CREATED_AT);
  if (!value) return 0;
  auto ms = value->get().to_int();
  return ms ? *ms : 0;
}

// The subjects of the group: found through its about when it has one, else
// through its parent.
std::vector<std::string> group_subjects(Db& db, std::string_view parent, const std::optional<std::string>& about) {
  return about ? referring(db, kAbout, *about) : referring(db, urls::PARENT, parent);
}

// The index lookup only narrows the candidates; this check settles membership. Looking up parent P
// also finds messages under P that have an about X. They fail here for the group (P, none) and are
// left to the group (P, X).
bool belongs(const Resource& resource, std::string_view parent, const std::optional<std::string>& about) {
  if (text_of(resource, urls::PARENT) != std::optional<std::string>(parent)) return false;
  return text_of(resource, kAbout) == about;
}

// An identifier without a recognised body is used whole, so comparisons always have some text to
// work with.
std::string body_or_whole(std::string_view identifier) {
  auto body = identifiers::identifier_body(identifier);
  return std::string(body ? *body : identifier);
}

}  // namespace

const json::RecordTable& json_record(const Group*) { return group_table; }
const json::RecordTable& json_record(const State*) { return state_table; }

std::string to_json(const State& state) { return json::to_text(state); }

Result<State> from_json(std::string_view text) {
  auto read = json::from_text<State>(text);
  if (!read) return fail(read.error().display());
  return std::move(*read);
}

// ---- helpers

std::optional<std::string> text_of(const Resource& resource, std::string_view property) {
  auto value = resource.get(property);
  if (!value) return std::nullopt;
  return value->get().to_string();
}

// Prefers the stored creator, then the message of the genesis change in the CRDT document. Returns
// empty text when neither is there, and migrate_group then puts the signing agent in its place.
std::string creator_of(Resource& resource) {
  if (auto creator = text_of(resource, urls::CREATED_BY)) return *creator;
  auto doc = resource.build_state_doc();
  if (!doc) return {};
  auto first = doc->genesis_change();
  if (first && first->message) return *first->message;
  return {};
}

std::string id_body(std::string_view identifier) {
  return body_or_whole(Subject::from_raw(identifier).pure_id());
}

bool has_class(const std::vector<std::string>& classes, std::string_view class_url) {
  return std::find(classes.begin(), classes.end(), class_url) != classes.end();
}

// Index entries that cannot be read are skipped. Subjects are returned as the index yields them,
// without removing duplicates, so callers must cope with repeats.
std::vector<std::string> referring(Db& db, std::string_view property, std::string_view target) {
  const Value value = Value::quillet_url(Subject::from_raw(target));
  const std::optional<std::string> base = db.get_base_domain();
  std::vector<std::string> subjects;
  for (auto& atom : query_index::find_in_prop_val_sub_index(*db.kv(), property, &value, base))
    if (atom) subjects.push_back(atom->subject.to_string());
  return subjects;
}

bool any_of_class(Db& db, std::string_view class_url) {
  const Value value = Value::quillet_url(Subject::from_raw(class_url));
  for (auto& atom : query_index::find_in_prop_val_sub_index(*db.kv(), urls::IS_A, &value, db.get_base_domain()))
    if (atom) return true;
  return false;
}

// Fixes a page's subject before the page is written, since the subject follows from the signature
// over the certificate. That lets migrate_group point replies at pages that do not exist yet. The
// random bytes differ on each call, so planning the same group again gives other subjects; reruns
// recognise moved messages by entry key instead.
Result<PlannedPage> PageSigner::plan_page(std::uint64_t created_at, std::string_view parent,
                                          std::string_view drive) const {
  GenesisCert cert = GenesisCert::new_v2(public_key, created_at, platform::random_array<16>(), std::nullopt,
                                         identifiers::canonicalize_scheme(parent),
                                         identifiers::canonicalize_scheme(drive));
  auto signature = cert.sign(private_key);
  if (!signature) return std::unexpected(signature.error());
  std::string subject = GenesisCert::subject_for_signature(*signature);
  return PlannedPage{std::move(cert), std::move(subject)};
}

// The agent is generated on first need and its private key kept in PluginMeta, so later groups and
// later runs sign as the same agent.
Result<PageSigner> page_signer(Db& db) {
  db::KvStore& kv = *db.kv();
  auto stored = kv.get(db::Tree::PluginMeta, kAgentKey);
  if (!stored) return std::unexpected(stored.error());
  Agent agent;
  if (!*stored) {
    agent = Agent::generate(std::string(kAgentName));
    if (!agent.private_key) return fail("A new agent has a private key");
    // The key is stored before anything is signed with it. If it cannot be saved, no page is
    // written under an agent that would be lost.
    if (auto saved = kv.insert(db::Tree::PluginMeta, kAgentKey, *agent.private_key); !saved)
      return std::unexpected(saved.error());
  } else {
    if (auto fault = utils::utf8_fault(**stored)) return fail("Unreadable chat migration agent: " + *fault);
    // The reason a stored key does not read could quote part of it.
    auto rebuilt = Agent::new_from_private_key(std::string(kAgentName), **stored);
    if (!rebuilt) return fail("Unreadable chat migration agent: not a private key");
    agent = std::move(*rebuilt);
  }
  auto key = agents::decode_base64(agent.public_key);
  if (!key) return std::unexpected(key.error());
  // The length is checked here because the copy into the signer below has no bound of its own.
  if (key->size() != 32) return fail("Agent public key must be 32 bytes");
  if (!agent.private_key) return fail("No private key");
  PageSigner signer{agent, *agent.private_key, {}};
  std::copy(key->begin(), key->end(), signer.public_key.begin());
  return signer;
}

Status write_log_page(Db& db, const PlannedPage& page, std::string_view parent, const std::optional<std::string>& about,
                      const std::vector<std::pair<std::string, chat_log::Entry>>& entries, const PageSigner& signer) {
  // The document carries class, parent, about and entries, while the commit repeats only parent
  // and about as plain values beside the snapshot.
  QuilletCrdtDoc doc;
  const Value parent_value = Value::quillet_url(Subject::from_raw(parent));
  if (auto set = doc.set_property(urls::IS_A, Value::from_texts({std::string(urls::CHAT_LOG_CLASS)})); !set) return set;
  if (auto set = doc.set_property(urls::PARENT, parent_value); !set) return set;
  CommitBuilder builder(Subject::from_raw("placeholder"));
  builder.set_value(std::string(urls::PARENT), parent_value);
  if (about) {
    const Value about_value = Value::quillet_url(Subject::from_raw(*about));
    if (auto set = doc.set_property(kAbout, about_value); !set) return set;
    builder.set_value(std::string(kAbout), about_value);
  }
  for (const auto& [key, entry] : entries)
    if (auto put = doc.put_entry(key, entry); !put) return put;
  // The snapshot is taken once all properties and entries are in the document; anything set later
  // would not reach the commit.
  builder.set_crdt_update(doc.export_snapshot());
  // Passing on the planned certificate ties the page to the subject that plan_page derived from it
  // and that replies already use.
  auto commit = commit::create_did_with_cert(std::move(builder), signer.agent, db, page.cert);
  if (!commit) return std::unexpected(commit.error());
  CommitOpts opts;  // every check off: the store writes its own pages
  // The page has to be indexed, because existing_entries finds pages through the index when a
  // group is run again.
  opts.update_index = true;
  if (auto applied = db.apply_commit(std::move(*commit), opts); !applied) return std::unexpected(applied.error());
  return {};
}

// Removes a message, its envelopes and the commits that belong to it. Failing to remove the
// message is an error, whereas a commit that cannot be read or removed is passed over.
Status remove_old_message(Db& db, std::string_view id) {
  const std::string body = body_or_whole(id);
  std::vector<std::string> commits;
  // The commit names are gathered before anything is deleted, since the resource and its envelopes
  // are their source.
  if (auto shallow = db.get_resource_shallow(Subject::from_raw(id)))
    if (auto last = text_of(*shallow, urls::LAST_COMMIT)) commits.push_back(*last);
  for (const auto& envelope : envelopes::envelopes(db, id))
    commits.push_back(identifiers::commit_subject(envelope.signature));
  // The body of the message id is tried as a commit signature too, which covers a commit that
  // neither the resource nor an envelope names.
  commits.push_back(identifiers::commit_subject(body));
  // The same commit can come from several of these sources; sorting and unique leave it in the
  // list once.
  std::sort(commits.begin(), commits.end());
  commits.erase(std::unique(commits.begin(), commits.end()), commits.end());

  if (auto removed = db.remove_resource(Subject::from_raw(id)); !removed) return removed;
  envelopes::clear_envelopes(db, id);

  for (const auto& commit : commits) {
    const std::string canonical = identifiers::canonicalize_scheme(commit);
    auto stored = db.get_propvals(canonical);
    if (!stored) continue;
    auto subject = stored->find(urls::SUBJECT);
    // A stored commit is deleted only when its subject has the same body as this message.
    // Comparing bodies rather than whole identifiers makes the check independent of the scheme
    // prefix.
    if (subject == stored->end() || body_or_whole(subject->second.to_string()) != body) continue;
    if (db.remove_resource(Subject::from_raw(canonical))) (void)db.clear_tombstone(canonical);
    envelopes::clear_envelopes(db, canonical);
  }
  return {};
}

// ---- one group

std::vector<Old> old_messages(Db& db, std::string_view parent, const std::optional<std::string>& about) {
  // Unreadable resources are skipped, and so are pages and other resources the index returns for
  // the same parent or about.
  std::vector<Old> found;
  for (const auto& subject : group_subjects(db, parent, about)) {
    auto resource = db.get_resource(Subject::from_raw(subject));
    if (!resource) continue;
    const std::vector<std::string> classes = classes_of(*resource);
    if (!has_class(classes, kMessageClass) || !belongs(*resource, parent, about)) continue;

    Old old;
    old.id = resource->subject().pure_id();
    old.entry.author = creator_of(*resource);
    old.entry.text = text_of(*resource, urls::DESCRIPTION).value_or("");
    old.entry.created_at = created_at_of(*resource);
    // A message counts as edited when its latest envelope is more than kEditThresholdMs newer than
    // its creation; exactly that much does not count. The first comparison keeps the addition from
    // overflowing for creation times near the largest integer.
    if (auto latest = envelopes::latest_envelope(db, old.id)) {
      const std::int64_t created = old.entry.created_at;
      if (created <= std::numeric_limits<std::int64_t>::max() - kEditThresholdMs &&
          latest->created_at > created + kEditThresholdMs)
        old.entry.edited_at = latest->created_at;
    }
    if (has_class(classes, kFollowEventClass)) old.entry.kind = crdt::Value(std::string(kFollowEventClass));
    old.reply_to = text_of(*resource, kReplyTo);
    // The key depends only on creation time and id, so a second run computes the same key and can
    // tell that the message is already on a page.
    old.key = chat_log::migrated_entry_key(old.entry.created_at, old.id);
    found.push_back(std::move(old));
  }
  // Orders by creation time, with the id deciding between equal times, so the split into pages
  // does not depend on index order.
  std::stable_sort(found.begin(), found.end(), [](const Old& a, const Old& b) {
    return std::tie(a.entry.created_at, a.id) < std::tie(b.entry.created_at, b.id);
  });
  return found;
}

// Maps each entry key already on a page of this group to that page's id. This is what makes a
// repeated run skip messages it has moved. When two pages hold the same key, emplace keeps the
// first one found.
std::map<std::string, std::string> existing_entries(Db& db, std::string_view parent,
                                                    const std::optional<std::string>& about) {
  std::map<std::string, std::string> existing;
  for (const auto& subject : group_subjects(db, parent, about)) {
    auto page = db.get_resource(Subject::from_raw(subject));
    if (!page || !hierarchy::is_chat_log(*page) || !belongs(*page, parent, about)) continue;
    auto doc = page->build_state_doc();
    if (!doc) continue;
    const std::string page_id = page->subject().pure_id();
    for (const auto& [key, entry] : doc->entries()) existing.emplace(key, page_id);
  }
  return existing;
}

// Moves one group in a fixed order: read the old messages, plan all pages, write them, then delete
// the originals. A failure before the deletion leaves the originals in place, and the next run
// skips what existing_entries finds on pages already written.
Status migrate_group(Db& db, std::string_view parent, const std::optional<std::string>& about) {
  const std::vector<Old> old = old_messages(db, parent, about);
  if (old.empty()) return {};
  auto chat = db.get_resource(Subject::from_raw(parent));
  // Counts as success, so one absent chat does not stop the migration of the other groups.
  if (!chat) {
    detail::db_log().warn({{"parent", std::string(parent)}}, "Chat messages left as they are: their chat is missing");
    return {};
  }
  // A chat without a drive property is treated as its own drive.
  const std::string drive = text_of(*chat, urls::DRIVE).value_or(std::string(parent));
  const std::map<std::string, std::string> existing = existing_entries(db, parent, about);

  // These pointers refer into old, which therefore must not be changed or moved while the pages
  // are planned and written.
  std::vector<const Old*> to_write;
  std::map<std::string, std::string> references;  // old id -> page id "#" entry key
  for (const Old& message : old) {
    auto held = existing.find(message.key);
    if (held == existing.end()) to_write.push_back(&message);
    else references.insert_or_assign(message.id, held->second + "#" + message.key);
  }
  std::optional<PageSigner> signer;
  // The signer is made only when there is something to write, so a run that merely deletes
  // leftovers never creates an agent.
  if (!to_write.empty()) {
    auto made = page_signer(db);
    if (!made) return std::unexpected(made.error());
    signer = std::move(*made);
  }

  struct Planned {
    PlannedPage page;
    std::vector<const Old*> messages;
  };
  std::vector<Planned> pages;
  // Cuts the sorted messages into runs of at most kPageCapacity. One message more than the
  // capacity gives two pages, the second holding a single entry.
  for (std::size_t start = 0; start < to_write.size(); start += kPageCapacity) {
    const std::size_t end = std::min(to_write.size(), start + kPageCapacity);
    const std::int64_t first = to_write[start]->entry.created_at;
    // The page takes the time of its oldest message, raised to at least 1. Without that a time of
    // -5 would wrap to a huge number in the unsigned cast.
    auto page = signer->plan_page(static_cast<std::uint64_t>(std::max<std::int64_t>(first, 1)), parent, drive);
    if (!page) return std::unexpected(page.error());
    const std::string page_id = Subject::from_raw(page->subject).pure_id();
    Planned planned{std::move(*page), {to_write.begin() + start, to_write.begin() + end}};
    // References for all pages are filled in before the first page is written, so a reply resolves
    // whichever page its target lands on.
    for (const Old* message : planned.messages)
      references.insert_or_assign(message->id, page_id + "#" + message->key);
    pages.push_back(std::move(planned));
  }

  const std::string signer_subject = signer ? signer->agent.subject.to_string() : std::string();
  for (const Planned& planned : pages) {
    std::vector<std::pair<std::string, chat_log::Entry>> entries;
    entries.reserve(planned.messages.size());
    for (const Old* message : planned.messages) {
      chat_log::Entry entry = message->entry;
      if (entry.author.empty()) entry.author = signer_subject;
      if (message->reply_to) {
        // The reply target is reduced to its pure id, the form in which the map is keyed. A target
        // outside this group is not found and keeps its original identifier.
        auto target = references.find(Subject::from_raw(*message->reply_to).pure_id());
        entry.reply_to = target != references.end() ? target->second : *message->reply_to;
      }
      entries.emplace_back(message->key, std::move(entry));
    }
    // The signer is certain to be set here, since pages exist only if to_write had messages.
    if (auto written = write_log_page(db, planned.page, parent, about, entries, *signer); !written) return written;
  }

  // Deletion starts once all pages are written, and covers messages found on earlier pages too.
  // The set skips an id that the index returned more than once.
  std::set<std::string> removed;
  for (const Old& message : old) {
    if (!removed.insert(message.id).second) continue;
    if (auto gone = remove_old_message(db, message.id); !gone) return gone;
  }
  return {};
}

// ---- the driver

Result<bool> pending(Db& db) {
  auto marker = db.kv()->get(db::Tree::PluginMeta, kDoneKey);
  if (!marker) return std::unexpected(marker.error());
  // The done marker takes precedence: messages left behind, such as those whose chat is absent, do
  // not make the migration pending again.
  if (*marker) return false;
  return any_of_class(db, kMessageClass);
}

State plan(Db& db) {
  using Pair = std::pair<std::string, std::optional<std::string>>;
  // One group per pair of parent and about. The map's order makes the plan repeatable, and for one
  // parent the group without an about comes first.
  std::map<Pair, std::uint64_t> counts;  // optional orders none first
  State state;
  for (const auto& subject : referring(db, urls::IS_A, kMessageClass)) {
    auto message = db.get_resource_shallow(Subject::from_raw(subject));
    if (!message) continue;
    auto parent = text_of(*message, urls::PARENT);
    // A message without a parent belongs to no group, so it is neither counted in the total nor
    // moved.
    if (!parent) continue;
    ++counts[Pair{std::move(*parent), text_of(*message, kAbout)}];
    ++state.total;
  }
  for (auto& [pair, count] : counts) state.groups.push_back(Group{pair.first, pair.second, count});
  return state;
}

constexpr stepped_migration::Records kRecords{kDoneKey, kStateKey, "Unreadable chat migration state: "};

Result<MigrationProgress> finish(Db& db, std::uint64_t total) { return stepped_migration::finish(db, kRecords, total); }

// Supplies the chat-specific parts to the shared stepping code: whether work is pending, how to
// plan it, where the groups are kept and how to move one.
Result<MigrationProgress> migrate_step(Db& db, std::size_t budget) {
  return stepped_migration::step<State>(
      db, budget, kRecords, pending, plan, [](State& state) -> auto& { return state.groups; },
      [&](const Group& group) { return migrate_group(db, group.parent, group.about); });
}

}  // namespace chat_migration

Result<bool> StartupMigrations::message_migration_pending(Db& db) { return chat_migration::pending(db); }
Result<MigrationProgress> StartupMigrations::migrate_messages_step(Db& db, std::size_t budget) {
  return chat_migration::migrate_step(db, budget);
}

}  // namespace quillet
