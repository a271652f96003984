// The rights walk: at each level a fixed series of tests, then the drive,
// then the parent, until a test allows or the walk runs out of parents.
#include <fmt/format.h>

#include <unordered_set>

#include "base/log_targets.hpp"
#include "quillet/identity/authentication.hpp"
#include "quillet/rights/hierarchy.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/store/storelike.hpp"
#include "quillet/base/urls.hpp"

namespace quillet {
namespace {

// cached_level recognises this outcome by comparing the text, so no other allowing answer may use
// the same words.
constexpr std::string_view kAgentsReadable = "Agents are publicly readable.";

// The signing time walks on this thread judge at (hierarchy::SignedAt).
thread_local std::optional<std::int64_t> judged_at;

std::string_view public_word(Right right) {
  switch (right) {
    case Right::Read: return "readable";
    case Right::Write: return "editable";
    case Right::Append: return "appendable";
  }
  return "readable";
}

// What one walk has seen: the resources whose levels are under way (one met
// again closes a loop of parents or drives) and those that refused already
// (a drive that is also the parent, say). The requester's texts are made once.
struct Walk {
  // Borrowed from the caller of check_rights_cached; a Walk does not outlive that call.
  const ForAgent& agent;
  Right right;
  // Null when nothing is to be remembered beyond this walk.
  RightsCache* cache;
  std::string agent_text;
  Subject requester;
  std::unordered_set<std::string> on_path;
  std::unordered_set<std::string> refused;
};

QuilletError final_refusal(const Walk& walk) {
  if (walk.agent.kind() == ForAgent::Kind::Public)
    return QuilletError::unauthorized(
        fmt::format("This resource is not publicly {}. Try signing in", public_word(walk.right)));
  return QuilletError::unauthorized(fmt::format("No {} right has been found for {} in this resource or its parents",
                                                right_property(walk.right), walk.agent_text));
}

// Both the requester and the entries of grant lists pass through here. Skipping it on one side
// would make two spellings of one agent compare as different.
Subject normalized(Storelike& store, std::string_view text) {
  return store.normalize_subject(Subject::from_raw(agents::migrate_legacy_agent_subject(text)));
}

// Declared ahead because cached_level, walk_level and level_tests call one another in a ring.
Result<std::string> walk_level(Storelike& store, const Resource& r, Walk& walk, std::size_t depth);

// One level through the cache: answered from it when it knows the resource,
// else walked and remembered.
Result<std::string> cached_level(Storelike& store, const Resource& r, Walk& walk, std::size_t depth) {
  if (auto known = hierarchy::cached_outcome(walk.cache, walk.right, r.subject())) {
    if (*known) return hierarchy::cached_allow_msg();
    return std::unexpected(hierarchy::cached_deny_err(walk.right, walk.agent));
  }
  auto result = walk_level(store, r, walk, depth);
  // An agent resource is readable by everybody only when it is itself the
  // resource asked about, so that answer is not one to reuse for its children.
  bool asked_only = result && *result == kAgentsReadable;
  // An error of whatever kind is remembered as a refusal, so a later lookup answers with
  // cached_deny_err and not with the first message.
  if (walk.cache && !asked_only) walk.cache->insert(walk.right, r.subject(), result.has_value());
  return result;
}

Result<std::string> level_tests(Storelike& store, const Resource& r, Walk& walk, std::size_t depth);

// Guards one level against loops and repeated work, and leaves the real tests to level_tests. Sudo
// is let through before any of this bookkeeping.
Result<std::string> walk_level(Storelike& store, const Resource& r, Walk& walk, std::size_t depth) {
  if (walk.agent.kind() == ForAgent::Kind::Sudo) return std::string("Sudo has root access, and can edit anything.");
  std::string key = r.subject().pure_id();
  if (walk.refused.contains(key)) return std::unexpected(final_refusal(walk));
  // If A has parent B and B has parent A, the walk from A meets A again while it is still on the
  // path and refuses. The depth limit ends chains that never repeat but go on too long.
  if (walk.on_path.contains(key) || depth >= hierarchy::kMaxWalkDepth) {
    detail::hierarchy_log().warn(
        {{"subject", r.subject().to_string()}, {"agent", walk.agent_text}, {"right", right_debug(walk.right)}},
        "rights walk TERMINATED: the parents or drives of this resource lead back to it or go on too long");
    return std::unexpected(final_refusal(walk));
  }
  walk.on_path.insert(key);
  auto result = level_tests(store, r, walk, depth);
  // Taken off the path once decided, so that reaching this resource again by another way is not
  // mistaken for a loop. The key is moved into refused last because the erase still needs it.
  walk.on_path.erase(key);
  if (!result) walk.refused.insert(std::move(key));
  return result;
}

// The tests run from the cheapest answer to the ascent, and the first one that allows ends the
// level. Grants come before the drive, and the drive before the parent, whose answer is final for
// this level.
Result<std::string> level_tests(Storelike& store, const Resource& r, Walk& walk, std::size_t depth) {
  const std::string& subject_text = r.subject().to_string();
  const logging::Logger& log = detail::hierarchy_log();
  // This holds at every level, so an agent whose own resource is an ancestor passes for everything
  // reached below it.
  if (r.subject() == walk.requester) return std::string("Agents can always edit themselves or their children.");
  if (auto node = store.get_default_agent(); node && store.normalize_subject(node->subject) == walk.requester)
    return std::string("Server agent has root access, and can edit anything.");
  // Depth 0 limits this to the resource asked about. Without that test, children of an agent would
  // become readable by everybody through their parent.
  if (walk.right == Right::Read && depth == 0 &&
      identifiers::is_agent_id(agents::migrate_legacy_agent_subject(subject_text)))
    return std::string(kAgentsReadable);

  // A resource with this property is treated as a commit, and its own grants, drive and parent are
  // not consulted. Depth is passed on unchanged, so reading a commit about an agent resource is
  // still allowed by the test above.
  if (auto target = r.get(urls::SUBJECT)) {
    if (walk.right == Right::Append) return fail("Commits cannot have children, you cannot Append to them.");
    if (walk.right == Right::Write) return fail("Commits cannot be edited.");
    auto target_resource = hierarchy::fetch_for_rights(store, Subject::from_raw(target->get().to_string()));
    if (!target_resource) return std::unexpected(target_resource.error());
    // Reading a commit is reading what it changed: that resource is the one asked about.
    return cached_level(store, *target_resource, walk, depth);
  }

  // Write includes the other two rights: a read check looks at READ and WRITE, an append check at
  // APPEND and WRITE, and a write check at WRITE alone.
  std::vector<std::string_view> grants{right_property(walk.right)};
  if (walk.right != Right::Write) grants.push_back(urls::WRITE);
  // The lists, drive and parent as they stood when the judged commit was
  // signed, where later commits changed them here.
  std::optional<PropVals> then;
  if (judged_at) then = store.state_signed_at(subject_text, *judged_at);
  auto read = [&](std::string_view property) -> std::optional<Value> {
    // Once an earlier state was found, it alone counts: a property missing there is absent, even
    // if the resource holds it now.
    if (then) {
      auto found = then->find(std::string(property));
      return found == then->end() ? std::nullopt : std::optional(found->second);
    }
    auto stored = r.get(property);
    return stored ? std::optional(stored->get()) : std::nullopt;
  };
  for (std::string_view property : grants) {
    std::optional<Value> value = read(property);
    if (!value) continue;
    auto entries = value->to_subjects();
    // A grant list that cannot be read ends the level with its error instead of being passed over
    // on the way to the parent.
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
      // A grant to the public agent covers every requester, signed in or not, so it is tested
      // before the entry is normalized for comparison.
      if (entry == urls::PUBLIC_AGENT) return fmt::format("PublicAgent has been granted rights in {}", subject_text);
      if (normalized(store, entry) == walk.requester)
        return fmt::format("Right has been explicitly set in {}", subject_text);
    }
  }

  // The drive can only help: a refusal by it, or a failure to fetch it, leads on to the parent. A
  // drive already known to refuse is not fetched again.
  if (auto drive_value = read(urls::DRIVE)) {
    Subject drive = Subject::from_raw(drive_value->to_string());
    if (!(drive == r.subject())) {
      auto known = hierarchy::cached_outcome(walk.cache, walk.right, drive);
      if (known && *known) return hierarchy::cached_allow_msg();
      if (!known) {
        if (auto drive_resource = hierarchy::fetch_for_rights(store, drive)) {
          auto allowed = cached_level(store, *drive_resource, walk, depth + 1);
          if (allowed) return allowed;
        }
      }
    }
  }

  log.debug({{"subject", subject_text}}, "rights walk: no explicit grant here, ascending to parent");
  auto parent_value = read(urls::PARENT);
  if (!parent_value) {
    log.warn({{"subject", subject_text}, {"agent", walk.agent_text}, {"right", right_debug(walk.right)}},
             "rights walk TERMINATED: no parent (this is where the 401 originates)");
    return std::unexpected(final_refusal(walk));
  }
  Subject parent = Subject::from_raw(parent_value->to_string());
  // walk_level would refuse this loop as well, but only after fetching the resource again; caught
  // here, it gets its own log line.
  if (parent == r.subject()) {
    log.warn({{"subject", subject_text}}, "rights walk TERMINATED: circular parent (parent = same resource)");
    return std::unexpected(final_refusal(walk));
  }
  // Asked before the fetch, so a known outcome saves loading the parent.
  if (auto known = hierarchy::cached_outcome(walk.cache, walk.right, parent)) {
    if (*known) return hierarchy::cached_allow_msg();
    return std::unexpected(hierarchy::cached_deny_err(walk.right, walk.agent));
  }
  auto parent_resource = hierarchy::fetch_for_rights(store, parent);
  // The fetch error goes to the log only. The requester gets the usual refusal, so a missing
  // parent never grants anything.
  if (!parent_resource) {
    log.warn({{"subject", subject_text},
              {"agent", walk.agent_text},
              {"right", right_debug(walk.right)},
              {"parent_err", parent_resource.error().message}},
             "rights walk TERMINATED: parent fetch failed (this is where the 401 originates)");
    return std::unexpected(final_refusal(walk));
  }
  log.debug({{"subject", subject_text}, {"parent", parent_resource->subject().to_string()}}, "rights walk: ascending");
  return cached_level(store, *parent_resource, walk, depth + 1);
}

}  // namespace

std::string_view right_property(Right right) {
  switch (right) {
    case Right::Read: return urls::READ;
    case Right::Write: return urls::WRITE;
    case Right::Append: return urls::APPEND;
  }
  return urls::READ;
}

std::string_view right_debug(Right right) {
  switch (right) {
    case Right::Read: return "Read";
    case Right::Write: return "Write";
    case Right::Append: return "Append";
  }
  return "Read";
}

// No value means not known, and the caller has to walk; false is a remembered refusal. The right
// is part of the key, so a read outcome never answers a write check.
std::optional<bool> RightsCache::lookup(Right right, const Subject& subject) const {
  std::lock_guard lock(mutex_);
  if (broken_) return std::nullopt;
  auto it = outcomes_.find({static_cast<std::uint8_t>(right), subject.pure_id()});
  if (it == outcomes_.end()) return std::nullopt;
  return it->second;
}

void RightsCache::insert(Right right, const Subject& subject, bool allowed) {
  std::lock_guard lock(mutex_);
  if (broken_) return;
  // A failure to store must not fail the check itself. The cache is marked broken instead: lookups
  // then know nothing, inserts do nothing, and each check walks again.
  try {
    outcomes_.insert_or_assign({static_cast<std::uint8_t>(right), subject.pure_id()}, allowed);
  } catch (...) {
    broken_ = true;
  }
}

std::size_t RightsCache::size() const {
  std::lock_guard lock(mutex_);
  return outcomes_.size();
}

namespace hierarchy {

// Sets the time for walks on this thread only and keeps the previous one, so that nested guards
// restore it in reverse order.
SignedAt::SignedAt(std::int64_t at) : outer_(judged_at) { judged_at = at; }
SignedAt::~SignedAt() { judged_at = outer_; }

// The cache key holds the right and the resource but not the agent, so a cache must serve one
// agent only; sharing it would hand one agent's outcomes to another.
Result<std::string> check_rights_cached(Storelike& store, const Resource& resource, const ForAgent& agent,
                                        Right right, RightsCache* cache) {
  std::string agent_text = agent.to_string();
  // Has to be made before agent_text is moved into the Walk below.
  Subject requester = normalized(store, agent_text);
  Walk walk{agent, right, cache, std::move(agent_text), std::move(requester), {}, {}};
  return cached_level(store, resource, walk, 0);
}

Result<std::string> check_rights(Storelike& store, const Resource& resource, const ForAgent& agent, Right right) {
  {
    // The inner block ends the span before the walk starts, so the walk itself runs outside it.
    logging::Span span(detail::hierarchy_log(), "check_rights",
                       {{"subject", resource.subject().to_string()},
                        {"agent", agent.to_string()},
                        {"right", right_debug(right)}});
  }
  // Without a cache nothing carries over between calls; within this one, the Walk still remembers
  // refusals.
  return check_rights_cached(store, resource, agent, right, nullptr);
}

Result<std::string> check_read(Storelike& store, const Resource& resource, const ForAgent& agent) {
  return check_rights(store, resource, agent, Right::Read);
}

Result<std::string> check_write(Storelike& store, const Resource& resource, const ForAgent& agent) {
  return check_rights(store, resource, agent, Right::Write);
}

// Tries the shallow read first and the full one next. A kept copy of a removed resource is
// considered only while a SignedAt is in force, and if none is found the error of the full read is
// returned.
Result<Resource> fetch_for_rights(Storelike& store, const Subject& subject) {
  if (auto shallow = store.get_resource_shallow(subject)) return shallow;
  auto fetched = store.get_resource(subject);
  if (fetched || !judged_at) return fetched;
  // Removed here by a change signed after the judged one: the judged one was
  // signed while it stood, and is judged with it as its removal kept it.
  if (auto kept = store.removed_after(subject, *judged_at)) return std::move(*kept);
  return fetched;
}

std::optional<bool> cached_outcome(const RightsCache* cache, Right right, const Subject& subject) {
  // A null cache reads as not known, so the walk can ask without testing the pointer.
  if (!cache) return std::nullopt;
  return cache->lookup(right, subject);
}

QuilletError cached_deny_err(Right right, const ForAgent& agent) {
  return QuilletError::unauthorized(
      fmt::format("No {} right found for {} (cached for this request)", right_property(right), agent.to_string()));
}

std::string cached_allow_msg() { return "Allowed (cached for this request)"; }

std::string normalized_agent(Storelike& store, const ForAgent& agent) {
  return normalized(store, agent.to_string()).to_string();
}

// Keys are compared only when both texts hold one. Otherwise the texts must be equal, so an agent
// subject with a key never matches one without.
bool same_agent_key(std::string_view a, std::string_view b) {
  auto key_a = identifiers::agent_public_key(a);
  auto key_b = identifiers::agent_public_key(b);
  if (key_a && key_b) return authentication::public_keys_match(*key_a, *key_b);
  return a == b;
}

bool is_node_agent(Storelike& store, const ForAgent& agent) {
  auto node = store.get_default_agent();
  // A store without a default agent has no node agent, so nobody gains rights from this test.
  if (!node) return false;
  return same_agent_key(store.normalize_subject(node->subject).to_string(), normalized_agent(store, agent));
}

}  // namespace hierarchy
}  // namespace quillet
