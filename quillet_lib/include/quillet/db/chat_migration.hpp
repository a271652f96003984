#pragma once
// The move of old chat messages into chat-log pages. Older files keep every
// chat message as a resource of its own (class Message, parent the chat,
// perhaps an about); the current form keeps them as entries of chat-log
// pages under the chat. The move runs at opening in resumable steps: a plan
// of (parent, about) groups, at least one whole group per step, the progress
// kept in plugin_meta between steps and a marker at the end.
//
// Pages are self-certifying resources created by one genesis commit each,
// signed by the store's own migration agent. That agent's private key is kept
// in plugin_meta (the store file, created 0600) and nowhere else: it is never
// logged and never quoted in an error.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillet/identity/agents.hpp"
#include "quillet/crdt/chat_log.hpp"
#include "quillet/db/startup_migrations.hpp"
#include "quillet/base/errors.hpp"
#include "quillet/identity/genesis.hpp"

namespace quillet {

class Db;
class Resource;

namespace chat_migration {

// Any stored value: the move finished with at least one message counted.
inline constexpr std::string_view kDoneKey = "chat-log-migration-v1";
// The State of a move stopped at its step budget; removed when it finishes.
inline constexpr std::string_view kStateKey = "chat-log-migration-v1-state";
// The migration agent's private key (base64 text), written once per store.
inline constexpr std::string_view kAgentKey = "chat-log-migration-agent";
inline constexpr std::string_view kAgentName = "Chat log migration";
inline constexpr std::size_t kPageCapacity = 256;
// An envelope this much newer than the message marks it as edited.
inline constexpr std::int64_t kEditThresholdMs = 1000;

struct Group {
  std::string parent;
  std::optional<std::string> about;
  std::uint64_t count = 0;
  friend bool operator==(const Group&, const Group&) = default;
};

struct State {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t next = 0;
  std::vector<Group> groups;
  friend bool operator==(const State&, const State&) = default;
};

// {"done":..,"total":..,"next":..,"groups":[{"parent":..,"about":..|null,"count":..}]};
// reading takes members in any order, ignores unknown ones, accepts the array
// forms and lets "about" be missing.
std::string to_json(const State& state);
Result<State> from_json(std::string_view text);

// One old message about to be moved.
struct Old {
  std::string id;   // its pure identifier
  std::string key;  // its entry key
  chat_log::Entry entry;
  std::optional<std::string> reply_to;
};

struct PlannedPage {
  GenesisCert cert;
  std::string subject;  // "quillet:" + the certificate's signature
};

// The identity that signs migrated pages.
struct PageSigner {
  Agent agent;
  std::string private_key;
  GenesisCert::PublicKey public_key{};

  // A signed certificate with a fresh random nonce, parent and drive in the
  // canonical scheme; two calls never give the same page.
  Result<PlannedPage> plan_page(std::uint64_t created_at, std::string_view parent, std::string_view drive) const;
};

// ---- helpers shared with the AI-chat move

// createdBy's text, else the message of the first change of the resource's
// document, else empty.
std::string creator_of(Resource& resource);
// The identifier body of the pure id ("quillet:" left off), or the pure id.
std::string id_body(std::string_view identifier);
bool has_class(const std::vector<std::string>& classes, std::string_view class_url);
// The resources the property index finds whose `property` refers to `target`,
// in index order; unreadable index rows are skipped.
std::vector<std::string> referring(Db& db, std::string_view property, std::string_view target);
// Whether any resource's isA refers to the class.
bool any_of_class(Db& db, std::string_view class_url);
// A written value, the display text of the property when present.
std::optional<std::string> text_of(const Resource& resource, std::string_view property);

// The store's migration agent, made and stored on first use.
Result<PageSigner> page_signer(Db& db);
// Writes one page: a genesis commit carrying isA ChatLog, parent, about and
// the entries, applied without validation.
Status write_log_page(Db& db, const PlannedPage& page, std::string_view parent, const std::optional<std::string>& about,
                      const std::vector<std::pair<std::string, chat_log::Entry>>& entries, const PageSigner& signer);
// Deletes an old message with its envelopes and the commit resources that
// created or changed it.
Status remove_old_message(Db& db, std::string_view id);

// ---- the move of one group and its driver

std::vector<Old> old_messages(Db& db, std::string_view parent, const std::optional<std::string>& about);
// Entry key -> pure identifier of the page that holds it (the first page wins).
std::map<std::string, std::string> existing_entries(Db& db, std::string_view parent,
                                                    const std::optional<std::string>& about);
Status migrate_group(Db& db, std::string_view parent, const std::optional<std::string>& about);

Result<bool> pending(Db& db);
State plan(Db& db);
Result<MigrationProgress> migrate_step(Db& db, std::size_t budget);
Result<MigrationProgress> finish(Db& db, std::uint64_t total);

}  // namespace chat_migration
}  // namespace quillet
