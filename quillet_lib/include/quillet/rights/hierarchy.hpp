#pragma once
// Module rights: read, write and append rights walked up the hierarchy.
// May use store/, identity/, resources/ and everything beneath them.
//
// Rights: whether an agent may read, write or append to a resource, decided
// by walking up from the resource through its drive and its parents; and the
// rules commit validation adds on top (the append right, chat-log pages).
//
// A check never changes anything. It answers with a reason text saying why
// the access is allowed, or with the error that says why not.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillet/identity/agents.hpp"
#include "quillet/crdt/chat_log.hpp"
#include "quillet/base/errors.hpp"
#include "quillet/resources/resources.hpp"

namespace quillet {

class Storelike;

enum class Right : std::uint8_t { Read = 0, Write = 1, Append = 2 };

// The right property that grants it (vocabulary origin + /properties/read, ...).
std::string_view right_property(Right right);
// "Read", "Write", "Append".
std::string_view right_debug(Right right);

// The outcomes of finished checks of one request of one requester, keyed by
// right and the resource's pure identifier. Safe to share between the checks
// of that request; never emptied or bounded while it lives.
class RightsCache {
 public:
  std::optional<bool> lookup(Right right, const Subject& subject) const;
  void insert(Right right, const Subject& subject, bool allowed);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::uint8_t, std::string>, bool> outcomes_;
  // Set when an insert failed midway; the cache then answers nothing.
  bool broken_ = false;
};

// What an applied commit does to the access structure of its resource.
struct AuthImpact {
  bool created = false;
  bool read = false;
  bool write = false;
  bool append = false;
  bool parent = false;
  bool destroyed = false;
  friend bool operator==(const AuthImpact&, const AuthImpact&) = default;
};

namespace hierarchy {

// The longest chain of parents and drives one walk follows; a longer chain,
// or one that comes back to a resource already walked, ends in the refusal.
inline constexpr std::size_t kMaxWalkDepth = 256;

Result<std::string> check_rights(Storelike& store, const Resource& resource, const ForAgent& agent, Right right);
Result<std::string> check_read(Storelike& store, const Resource& resource, const ForAgent& agent);
Result<std::string> check_write(Storelike& store, const Resource& resource, const ForAgent& agent);
// As check_rights, consulting and filling the cache when one is given.
Result<std::string> check_rights_cached(Storelike& store, const Resource& resource, const ForAgent& agent,
                                        Right right, RightsCache* cache);

// The stored properties of the subject, or the full read when that fails.
Result<Resource> fetch_for_rights(Storelike& store, const Subject& subject);
std::optional<bool> cached_outcome(const RightsCache* cache, Right right, const Subject& subject);
QuilletError cached_deny_err(Right right, const ForAgent& agent);
std::string cached_allow_msg();

// The requester's subject text, legacy agent forms migrated and normalised.
std::string normalized_agent(Storelike& store, const ForAgent& agent);
// True when the requester is the store's own default agent.
bool is_node_agent(Storelike& store, const ForAgent& agent);
// True when the two texts name the same agent: public keys compared when both
// carry one, else the texts byte for byte.
bool same_agent_key(std::string_view a, std::string_view b);

// ---- the rules of commit validation

// While one lives, on its thread, every walk reads the write, append and
// read lists of each resource as they stood for a commit signed at `at`
// (Storelike::state_signed_at): a commit is judged with the rights it was
// signed under, whatever was signed after it reached the store first.
class SignedAt {
 public:
  explicit SignedAt(std::int64_t at);
  ~SignedAt();
  SignedAt(const SignedAt&) = delete;
  SignedAt& operator=(const SignedAt&) = delete;

 private:
  std::optional<std::int64_t> outer_;
};

// While one lives, on its thread, check_append reads a parent removed here
// since the judged commit was signed (SignedAt) as its removal kept it, as
// the walk reads every level above: a creation that came back alone from
// what a removal took, moved out by a change signed before it, is judged in
// the folder it was made in, which stays removed.
class KeptParent {
 public:
  KeptParent();
  ~KeptParent();
  KeptParent(const KeptParent&) = delete;
  KeptParent& operator=(const KeptParent&) = delete;

 private:
  bool outer_;
};

// May the agent create this resource (as the commit would leave it)?
// Decided on its parent, with fixed answers where the parent cannot be loaded.
Result<std::string> check_append(Storelike& store, const Resource& resource, const ForAgent& agent);
Result<std::string> check_agent_self_creation(Storelike& store, std::string_view subject, const ForAgent& agent);
// May the agent put a resource without parent into this drive (its
// `/properties/drive` text)? A drive that cannot be read grants nothing.
Result<std::string> check_drive_append(Storelike& store, std::string_view drive, const ForAgent& agent);
Result<std::string> check_top_level_drive_creation(Storelike& store, std::string_view subject,
                                                   const ForAgent& agent);
bool is_chat_log(const Resource& resource);
// Without write right on a chat-log page an agent may change only entries,
// and only its own.
Status check_chat_log_member_commit(Storelike& store, const ForAgent& agent,
                                    const std::vector<std::string>& changed_properties, bool datatypes_changed,
                                    const std::vector<chat_log::EntryChange>& entry_changes);
// Every changed entry carries a numeric creation time at most ten minutes ahead.
Status check_chat_log_entry_times(const std::vector<chat_log::EntryChange>& entry_changes);
AuthImpact classify_auth_impact(const std::set<std::string>& changed_properties, bool created, bool destroyed);

}  // namespace hierarchy
}  // namespace quillet
