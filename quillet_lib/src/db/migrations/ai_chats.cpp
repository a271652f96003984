// The move of old AI conversations into chat-log pages: the conversion of
// one message with its parts and context, the move of one chat, and the
// resumable driver.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "json/record.hpp"
#include "json/write.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/db/ai_chat_migration.hpp"
#include "quillet/db/chat_migration.hpp"
#include "quillet/db/db.hpp"
#include "quillet/rights/hierarchy.hpp"
#include "quillet/base/urls.hpp"
#include "stepped_migration.hpp"

namespace quillet {
namespace ai_chat_migration {

namespace {

// Joins adjacent string literals at compile time, so `path` must itself be a literal.
#define QUILLET_AI(path) QUILLET_VOCABULARY_ORIGIN "/01jtjxtsa9syxmfca2zx5gcnmj" path

constexpr std::string_view kChatClass = QUILLET_AI("/class/ai-chat");
constexpr std::string_view kMessageClass = QUILLET_AI("/class/ai-message");
constexpr std::string_view kMcpResourceClass = QUILLET_AI("/class/mcp-resource");
constexpr std::string_view kTextPart = QUILLET_AI("/class/text-part");
constexpr std::string_view kReasoningPart = QUILLET_AI("/class/reasoning-part");
constexpr std::string_view kFilePart = QUILLET_AI("/class/file-part");
constexpr std::string_view kSourceUrlPart = QUILLET_AI("/class/source-url-part");
constexpr std::string_view kToolCallPart = QUILLET_AI("/class/tool-call-part");
constexpr std::string_view kMessages = QUILLET_AI("/property/messages");
constexpr std::string_view kRole = QUILLET_AI("/property/role");
constexpr std::string_view kContent = QUILLET_AI("/property/content");
constexpr std::string_view kProvidedContext = QUILLET_AI("/property/provided-context");
constexpr std::string_view kMcpUri = QUILLET_AI("/property/mcp-uri");
constexpr std::string_view kMcpServerId = QUILLET_AI("/property/mcp-server-id");
constexpr std::string_view kData = QUILLET_AI("/property/data");
constexpr std::string_view kToolName = QUILLET_AI("/property/tool-name");
constexpr std::string_view kToolArguments = QUILLET_AI("/property/tool-arguments");
constexpr std::string_view kToolResult = QUILLET_AI("/property/tool-result");
constexpr std::string_view kToolResultIsError = QUILLET_AI("/property/tool-result-is-error");
constexpr std::string_view kToolId = QUILLET_AI("/property/tool-id");
// These four sit directly under the origin, three below "properties" and kUrl below "property".
// They are matched against stored data as text, so the two spellings must stay as they are.
constexpr std::string_view kServerProvidedContext = QUILLET_VOCABULARY_ORIGIN "/properties/serverProvidedContext";
constexpr std::string_view kMimetype = QUILLET_VOCABULARY_ORIGIN "/properties/mimetype";
constexpr std::string_view kFilename = QUILLET_VOCABULARY_ORIGIN "/properties/filename";
constexpr std::string_view kUrl = QUILLET_VOCABULARY_ORIGIN "/property/url";

#undef QUILLET_AI

constexpr std::size_t kPageCapacity = chat_migration::kPageCapacity;
// Stands in as the error text of a failed tool call whose result is absent or is not a string.
constexpr std::string_view kNoErrorDetails = "Tool failed; no error details were recorded.";

constexpr json::Field group_fields[] = {
    json::field<&AiGroup::chat>("chat"),
    json::field<&AiGroup::count>("count"),
};
constexpr json::RecordTable group_table{"AiGroup", group_fields};

// to_json writes and from_json reads through this one table, so a renamed member makes a state
// saved under the old name read differently.
constexpr json::Field state_fields[] = {
    json::field<&AiState::done>("done"),
    json::field<&AiState::total>("total"),
    json::field<&AiState::next>("next"),
    json::field<&AiState::chats>("chats"),
};
constexpr json::RecordTable state_table{"AiState", state_fields};

// The subjects a property lists; none when it is absent or lists nothing.
std::vector<std::string> subjects_of(const Resource& resource, std::string_view property) {
  auto value = resource.get(property);
  if (!value) return {};
  auto subjects = value->get().to_subjects();
  // A value that does not read as a list of subjects counts as an empty list, so callers can loop
  // over the result without a check.
  return subjects ? std::move(*subjects) : std::vector<std::string>{};
}

// For members that must be present in the output: a missing property gives "" here, while optional
// members such as "filename" are left out by their callers.
json::Value text_or_empty(const Resource& resource, std::string_view property) {
  return json::Value(string_prop(resource, property).value_or(""));
}

// Loads a resource; a missing one is none, any other failure is the error.
Result<std::optional<Resource>> load_unless_missing(Db& db, std::string_view subject) {
  auto loaded = db.get_resource(Subject::from_raw(subject));
  if (loaded) return std::optional<Resource>(std::move(*loaded));
  if (loaded.error().kind == QuilletErrorType::NotFoundError) return std::optional<Resource>();
  return std::unexpected(loaded.error());
}

// An item that does not load, or is not an MCP resource, is kept as a plain reference to its
// subject, so one unreadable context item does not stop the conversion of its message.
json::Value context_json(Db& db, const std::string& subject) {
  json::Object object;
  auto item = db.get_resource(Subject::from_raw(subject));
  if (item && has_class(*item, kMcpResourceClass)) {
    object.push_back({"type", "mcp-resource"});
    object.push_back({"name", text_or_empty(*item, urls::NAME)});
    object.push_back({"uri", text_or_empty(*item, kMcpUri)});
    object.push_back({"serverId", text_or_empty(*item, kMcpServerId)});
    if (auto mimetype = string_prop(*item, kMimetype)) object.push_back({"mimetype", *mimetype});
  } else {
    object.push_back({"type", "quillet-resource"});
    object.push_back({"subject", subject});
  }
  return json::Value(std::move(object));
}

// Compact JSON, every object's members in ascending byte order.
std::string sorted_text(json::Array items) {
  json::Value value(std::move(items));
  json::sort_members(value);
  return json::to_compact(value);
}

// Saves the chat's pending change in a commit signed and answered for by
// the migration agent: the opening runs before the store has an agent of
// its own.
Status save_as_migration_agent(Db& db, Resource& chat, const Agent& agent) {
  // Changes held in the CRDT document reach the commit builder only through this call, so it has
  // to run before the emptiness check below; otherwise such a change would look like nothing to
  // save.
  if (auto synced = chat.sync_crdt_changes_to_commit_builder(); !synced) return synced;
  if (chat.commit_builder().is_empty()) return {};
  auto commit = commit::sign(chat.commit_builder(), agent, db, chat);
  if (!commit) return std::unexpected(commit.error());
  CommitOpts opts;
  // The commit is checked against the rights of the agent that signed it, with schema and
  // constraint checks on.
  opts.validate_for_agent = agent.subject.to_string();
  opts.validate_schema = true;
  opts.validate_constraints = true;
  opts.update_index = true;
  if (auto applied = db.apply_commit(std::move(*commit), opts); !applied) return std::unexpected(applied.error());
  // The change is applied now; clearing the builder keeps a later save of the same resource from
  // signing it again.
  chat.reset_commit_builder();
  return {};
}

}  // namespace

const json::RecordTable& json_record(const AiGroup*) { return group_table; }
const json::RecordTable& json_record(const AiState*) { return state_table; }

std::string to_json(const AiState& state) { return json::to_text(state); }

Result<AiState> from_json(std::string_view text) {
  auto read = json::from_text<AiState>(text);
  if (!read) return fail(read.error().display());
  return std::move(*read);
}

// ---- conversion helpers

std::optional<std::string> string_prop(const Resource& resource, std::string_view property) {
  return chat_migration::text_of(resource, property);
}

bool has_class(const Resource& resource, std::string_view class_url) {
  return chat_migration::has_class(subjects_of(resource, urls::IS_A), class_url);
}

// Integers, timestamps, booleans and JSON keep their type. JSON has no form for NaN or infinity,
// so such a float becomes an empty json::Value, and every other kind becomes its text.
json::Value value_json(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Integer:
    case Value::Kind::Timestamp: return json::Value(value.as_int());
    case Value::Kind::Float: return std::isfinite(value.as_float()) ? json::Value(value.as_float()) : json::Value();
    case Value::Kind::Boolean: return json::Value(value.as_bool());
    case Value::Kind::Json: return value.as_json();
    default: return json::Value(value.to_string());
  }
}

// The first matching class decides the shape, so a part that is both text and reasoning becomes
// "text". None is returned for an unknown class and for a tool call without a name;
// old_ai_messages leaves those parts out.
std::optional<json::Value> part_json(const Resource& part) {
  json::Object object;
  if (has_class(part, kTextPart) || has_class(part, kReasoningPart)) {
    object.push_back({"type", has_class(part, kTextPart) ? "text" : "reasoning"});
    object.push_back({"text", text_or_empty(part, urls::DESCRIPTION)});
  } else if (has_class(part, kFilePart)) {
    object.push_back({"type", "file"});
    object.push_back({"url", text_or_empty(part, kData)});
    object.push_back({"mediaType", text_or_empty(part, kMimetype)});
    if (auto filename = string_prop(part, kFilename)) object.push_back({"filename", *filename});
  } else if (has_class(part, kSourceUrlPart)) {
    object.push_back({"type", "source-url"});
    object.push_back({"url", text_or_empty(part, kUrl)});
    if (auto title = string_prop(part, urls::NAME)) object.push_back({"title", *title});
  } else if (has_class(part, kToolCallPart)) {
    auto tool = string_prop(part, kToolName);
    if (!tool) return std::nullopt;
    auto converted = [&](std::string_view property) -> std::optional<json::Value> {
      auto value = part.get(property);
      if (!value) return std::nullopt;
      return value_json(value->get());
    };
    // The optional tells an absent property from one that is present but converts to an empty
    // value: an argument of NaN still yields an "input" member and counts as input given.
    const std::optional<json::Value> input = converted(kToolArguments);
    const std::optional<json::Value> result = converted(kToolResult);
    bool failed = false;
    // A missing flag, or one that does not read as a boolean, means the call did not fail.
    if (auto flag = part.get(kToolResultIsError)) failed = flag->get().to_bool().value_or(false);
    object.push_back({"type", "tool-" + *tool});
    object.push_back({"toolCallId", text_or_empty(part, kToolId)});
    if (input) object.push_back({"input", *input});
    // Failure is tested first, so a failed call has its result written as "errorText" and gets no
    // "output". For example, a failed call with the result "timeout" gives the state
    // "output-error" and the text "timeout"; with an object as result it gives kNoErrorDetails.
    if (failed) {
      object.push_back({"state", "output-error"});
      object.push_back({"errorText", result && result->is_string() ? *result : json::Value(kNoErrorDetails)});
    } else if (!result) {
      // With no result yet, the arguments decide: present gives "input-available", absent gives
      // "input-streaming".
      object.push_back({"state", input ? "input-available" : "input-streaming"});
    } else {
      object.push_back({"state", "output-available"});
      object.push_back({"output", *result});
    }
  } else {
    return std::nullopt;
  }
  json::Value value(std::move(object));
  json::sort_members(value);
  return value;
}

// Keeps what follows the last slash: a URL ending in "/user" gives "user", and a plain "user"
// comes back unchanged.
std::string role_word(std::string_view role) {
  const std::size_t slash = role.rfind('/');
  return std::string(slash == std::string_view::npos ? role : role.substr(slash + 1));
}

// Converts in list order and only reads. Subjects that are missing or are not messages are
// skipped; any other load failure ends the whole conversion, which migrate_chat runs before it
// writes or deletes anything. A subject listed twice is converted twice.
Result<std::vector<OldAi>> old_ai_messages(Db& db, const std::vector<std::string>& subjects) {
  std::vector<OldAi> converted;
  for (const auto& subject : subjects) {
    auto loaded = load_unless_missing(db, subject);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded || !has_class(**loaded, kMessageClass)) continue;
    Resource& message = **loaded;

    OldAi old;
    if (auto time = message.get(urls::CREATED_AT)) old.created_at = time->get().to_int().value_or(0);
    old.id = message.subject().pure_id();
    auto role = string_prop(message, kRole);
    // A message without a role is taken to be the assistant's.
    const std::string role_text = role ? role_word(*role) : "assistant";

    json::Array parts;
    for (const auto& part_subject : subjects_of(message, kContent)) {
      auto part = load_unless_missing(db, part_subject);
      if (!part) return std::unexpected(part.error());
      // A part that is gone is dropped, but one that fails to load for another reason stops the
      // run, since its content would otherwise be lost when the old message is deleted.
      if (!*part) continue;
      if (auto object = part_json(**part)) parts.push_back(std::move(*object));
    }
    json::Array context;
    for (const auto& item : subjects_of(message, kProvidedContext)) context.push_back(context_json(db, item));

    old.entry.author = chat_migration::creator_of(message);
    // Provisional: settle_created_at may replace the entry's time, while old.created_at keeps the
    // original.
    old.entry.created_at = old.created_at;
    old.entry.extra.emplace("role", crdt::Value(role_text));
    // "parts" is written even when it is an empty array; "ctx", "sc" and "err" appear only when
    // there is something to keep.
    old.entry.extra.emplace("parts", crdt::Value(sorted_text(std::move(parts))));
    if (!context.empty()) old.entry.extra.emplace("ctx", crdt::Value(sorted_text(std::move(context))));
    if (auto server = string_prop(message, kServerProvidedContext)) old.entry.extra.emplace("sc", crdt::Value(*server));
    if (auto error = string_prop(message, urls::DESCRIPTION)) old.entry.extra.emplace("err", crdt::Value(*error));
    // Built from the original time and id, not from the settled time, so a repeated run computes
    // the same key and recognises entries it has already written.
    old.key = chat_log::migrated_entry_key(old.created_at, old.id);
    converted.push_back(std::move(old));
  }
  return converted;
}

// ---- one chat

std::map<std::string, std::pair<std::string, std::int64_t>> existing_entries(Db& db, std::string_view chat) {
  // Maps each entry key found in the chat's log pages to its page id and creation time.
  // migrate_chat uses the keys to skip messages already moved, and settle_created_at uses the
  // times.
  std::map<std::string, std::pair<std::string, std::int64_t>> existing;
  for (const auto& subject : chat_migration::referring(db, urls::PARENT, chat)) {
    auto page = db.get_resource(Subject::from_raw(subject));
    if (!page || !hierarchy::is_chat_log(*page)) continue;
    auto doc = page->build_state_doc();
    if (!doc) continue;
    const std::string page_id = page->subject().pure_id();
    // When two pages hold the same key, emplace keeps the first one met. An entry without a
    // creation time counts as 0.
    for (const auto& [key, entry] : doc->entries())
      existing.emplace(key, std::pair{page_id, chat_log::entry_created_at(entry).value_or(0)});
  }
  return existing;
}

// Gives new messages strictly rising times in list order, short of the largest integer, so sorting
// by time keeps the order of the conversation. With nothing moved yet, times 5, 5, 3 become 5, 6,
// 7.
void settle_created_at(std::vector<OldAi>& messages,
                       const std::map<std::string, std::pair<std::string, std::int64_t>>& existing) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t previous = std::numeric_limits<std::int64_t>::min();
  for (OldAi& message : messages) {
    std::int64_t at;
    if (auto held = existing.find(message.key); held != existing.end()) {
      // An entry already in a log keeps its stored time, since that page is not rewritten. If the
      // second of the messages 5, 5, 3 is stored with time 10, the third gets 11.
      at = held->second.second;
    } else {
      // Adding 1 to the largest value would overflow a signed integer, which is undefined, so the
      // time stays at that limit.
      const std::int64_t after = previous == kMax ? kMax : previous + 1;
      at = std::max(after, message.created_at);
    }
    message.entry.created_at = at;
    // The maximum keeps a stored entry with an older time from lowering the floor for the messages
    // after it.
    previous = std::max(previous, at);
  }
}

// Gathers candidates from the content list, the provided context and the resources that name the
// message as parent, then deletes those that really are its children, and the message last.
Status remove_old_ai_message(Db& db, std::string_view id) {
  std::vector<std::string> candidates;
  if (auto stored = db.get_resource_shallow(Subject::from_raw(id))) {
    candidates = subjects_of(*stored, kContent);
    for (auto& item : subjects_of(*stored, kProvidedContext)) candidates.push_back(std::move(item));
  }
  for (auto& child : chat_migration::referring(db, urls::PARENT, id)) candidates.push_back(std::move(child));

  const std::string body = chat_migration::id_body(id);
  std::set<std::string> met;
  for (const auto& candidate : candidates) {
    auto stored = db.get_resource_shallow(Subject::from_raw(candidate));
    if (!stored) continue;
    auto parent = chat_migration::text_of(*stored, urls::PARENT);
    // Being listed is not enough: a context item may belong to something else, and only resources
    // whose parent is this message may go with it.
    if (!parent || chat_migration::id_body(*parent) != body) continue;
    // A part usually turns up twice, once in the content list and once as a child, and must be
    // deleted once.
    if (!met.insert(chat_migration::id_body(candidate)).second) continue;
    if (auto removed = chat_migration::remove_old_message(db, candidate); !removed) return removed;
  }
  // Deleted last so that a run stopped among the parts still finds the message and its lists next
  // time; with the message gone, old_ai_messages would skip it and the remaining parts would stay
  // behind.
  return chat_migration::remove_old_message(db, id);
}

// Works in an order that can be repeated after a stop: write the log pages, delete the old
// messages, then drop the chat's list. Each failure returns before the next stage, so nothing is
// deleted until all its entries are written.
Status migrate_chat(Db& db, std::string_view chat_subject) {
  auto loaded = db.get_resource(Subject::from_raw(chat_subject));
  // A chat that does not load, like one that lists no messages, counts as finished.
  if (!loaded) return {};
  Resource& chat = *loaded;
  const std::vector<std::string> listed = subjects_of(chat, kMessages);
  if (listed.empty()) return {};
  const std::string chat_text(chat_subject);
  // A chat without a drive property is treated as its own drive.
  const std::string drive = chat_migration::text_of(chat, urls::DRIVE).value_or(chat_text);

  auto converted = old_ai_messages(db, listed);
  if (!converted) return std::unexpected(converted.error());
  std::vector<OldAi>& messages = *converted;
  const auto existing = existing_entries(db, chat_text);
  settle_created_at(messages, existing);

  // Holds pointers into `messages`, which must not grow or be reordered while they are in use.
  std::vector<const OldAi*> fresh;
  for (const OldAi& message : messages)
    if (!existing.contains(message.key)) fresh.push_back(&message);

  auto signer = chat_migration::page_signer(db);
  if (!signer) return std::unexpected(signer.error());
  const std::string signer_subject = signer->agent.subject.to_string();

  // Each round fills one page and the last takes the remainder: one message more than
  // kPageCapacity gives a full page and a page with a single entry.
  for (std::size_t start = 0; start < fresh.size(); start += kPageCapacity) {
    const std::size_t end = std::min(fresh.size(), start + kPageCapacity);
    const std::int64_t first = fresh[start]->entry.created_at;
    // The time is raised to at least 1 before the cast, because a negative value would wrap to a
    // huge unsigned one. A first entry at -5 plans its page at 1, while the entry itself keeps -5.
    auto page = signer->plan_page(static_cast<std::uint64_t>(std::max<std::int64_t>(first, 1)), chat_text, drive);
    if (!page) return std::unexpected(page.error());
    std::vector<std::pair<std::string, chat_log::Entry>> entries;
    entries.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      chat_log::Entry entry = fresh[i]->entry;
      // A message with no known creator is credited to the agent that signs the page.
      if (entry.author.empty()) entry.author = signer_subject;
      entries.emplace_back(fresh[i]->key, std::move(entry));
    }
    if (auto written = chat_migration::write_log_page(db, *page, chat_text, std::nullopt, entries, *signer); !written)
      return written;
  }

  // A chat that lists a message twice has it deleted once.
  std::set<std::string> removed;
  // Goes over all converted messages, not just the fresh ones, so messages whose entries were
  // written by an earlier, interrupted run are deleted too.
  for (const OldAi& message : messages) {
    if (!removed.insert(message.id).second) continue;
    if (auto gone = remove_old_ai_message(db, message.id); !gone) return gone;
  }

  // An external chat keeps its message list: no commit is signed for it here.
  if (chat.subject().is_external()) return {};
  // The list goes last because it is what leads a repeated run back to the messages. Once it is
  // gone, migrate_chat returns early for this chat and plan leaves it out.
  if (auto dropped = chat.remove_propval(kMessages); !dropped) return dropped;
  return save_as_migration_agent(db, chat, signer->agent);
}

// ---- the driver

Result<bool> pending(Db& db) {
  // The done marker is looked up first, so a finished migration answers without searching for
  // messages.
  auto marker = db.kv()->get(db::Tree::PluginMeta, kDoneKey);
  if (!marker) return std::unexpected(marker.error());
  if (*marker) return false;
  return chat_migration::any_of_class(db, kMessageClass);
}

AiState plan(Db& db) {
  AiState state;
  for (const auto& subject : chat_migration::referring(db, urls::IS_A, kChatClass)) {
    auto chat = db.get_resource_shallow(Subject::from_raw(subject));
    if (!chat) continue;
    // Counts list items without loading them, so duplicates and missing messages are part of the
    // total.
    const std::size_t count = subjects_of(*chat, kMessages).size();
    if (count == 0) continue;
    state.chats.push_back(AiGroup{chat->subject().to_string(), count});
    state.total += count;
  }
  // Ordering by subject makes the plan independent of the order in which the query returns the
  // chats.
  std::stable_sort(state.chats.begin(), state.chats.end(),
                   [](const AiGroup& a, const AiGroup& b) { return a.chat < b.chat; });
  return state;
}

constexpr stepped_migration::Records kRecords{kDoneKey, kStateKey, "Unreadable AI chat migration state: "};

Result<MigrationProgress> finish(Db& db, std::uint64_t total) { return stepped_migration::finish(db, kRecords, total); }

// Hands the shared stepped driver this migration's parts: its records, the pending test, the plan,
// and migrate_chat as the work for one group. A whole chat is therefore the smallest unit of work.
Result<MigrationProgress> migrate_step(Db& db, std::size_t budget) {
  // The explicit `auto&` return type gives the driver the state's own chat list; plain `auto`
  // would hand it a copy.
  return stepped_migration::step<AiState>(
      db, budget, kRecords, pending, plan, [](AiState& state) -> auto& { return state.chats; },
      [&](const AiGroup& chat) { return migrate_chat(db, chat.chat); });
}

}  // namespace ai_chat_migration

Result<bool> StartupMigrations::ai_chat_migration_pending(Db& db) { return ai_chat_migration::pending(db); }
Result<MigrationProgress> StartupMigrations::migrate_ai_chats_step(Db& db, std::size_t budget) {
  return ai_chat_migration::migrate_step(db, budget);
}

}  // namespace quillet
