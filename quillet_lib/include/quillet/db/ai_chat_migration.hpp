#pragma once
// The move of old AI conversations into chat-log pages. An old AI chat lists
// one resource per message, each with part and context resources; the move
// turns every message into an entry of a page under the chat, deletes the old
// message with what it owns and drops the list from the chat, in a commit
// signed by the store's migration agent (chat_migration::page_signer). It runs
// at opening in resumable steps of whole chats, its progress kept in
// plugin_meta between steps, a marker at the end.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "quillet/crdt/chat_log.hpp"
#include "quillet/db/startup_migrations.hpp"
#include "quillet/base/errors.hpp"
#include "quillet/model/values.hpp"

namespace quillet {

class Db;
class Resource;

namespace ai_chat_migration {

// Any stored value: the move finished with at least one message counted.
inline constexpr std::string_view kDoneKey = "ai-chat-log-migration-v1";
// The AiState of a move stopped at its step budget; removed when it finishes.
inline constexpr std::string_view kStateKey = "ai-chat-log-migration-v1-state";

struct AiGroup {
  std::string chat;
  std::uint64_t count = 0;
  friend bool operator==(const AiGroup&, const AiGroup&) = default;
};

struct AiState {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t next = 0;
  std::vector<AiGroup> chats;
  friend bool operator==(const AiState&, const AiState&) = default;
};

// {"done":..,"total":..,"next":..,"chats":[{"chat":..,"count":..}]}; reading
// takes members in any order, ignores unknown ones and accepts the array forms.
std::string to_json(const AiState& state);
Result<AiState> from_json(std::string_view text);

// One old message converted.
struct OldAi {
  chat_log::Entry entry;  // its created-at is settled when the chat is written
  std::string id;         // the message's pure identifier
  std::string key;
  std::int64_t created_at = 0;
};

// ---- conversion helpers

std::optional<std::string> string_prop(const Resource& resource, std::string_view property);
bool has_class(const Resource& resource, std::string_view class_url);
json::Value value_json(const Value& value);
// The JSON object of a content part, members in ascending key order; none for
// a resource of no part class or a tool call without a tool name.
std::optional<json::Value> part_json(const Resource& part);
// The text after the last "/".
std::string role_word(std::string_view role);

// The chat's listed messages converted, in list order; missing messages and
// parts are skipped, any other read error ends the conversion.
Result<std::vector<OldAi>> old_ai_messages(Db& db, const std::vector<std::string>& subjects);

// ---- the move of one chat and its driver

// Entry key -> (pure identifier of the page holding it, its created-at).
std::map<std::string, std::pair<std::string, std::int64_t>> existing_entries(Db& db, std::string_view chat);
// The created-at each message gets: kept for entries already on a page,
// otherwise at least one after the one before (saturating) and never below
// its own time.
void settle_created_at(std::vector<OldAi>& messages,
                       const std::map<std::string, std::pair<std::string, std::int64_t>>& existing);
Status remove_old_ai_message(Db& db, std::string_view id);
Status migrate_chat(Db& db, std::string_view chat);

Result<bool> pending(Db& db);
AiState plan(Db& db);
Result<MigrationProgress> migrate_step(Db& db, std::size_t budget);
Result<MigrationProgress> finish(Db& db, std::uint64_t total);

}  // namespace ai_chat_migration
}  // namespace quillet
