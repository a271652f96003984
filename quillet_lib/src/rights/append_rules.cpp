// The rules commit validation applies on top of the rights walk: who may
// create a resource, and what an agent without write right may do to a
// chat-log page.
#include <fmt/format.h>

#include <algorithm>

#include "base/log_targets.hpp"
#include "quillet/rights/hierarchy.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/store/storelike.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/base/utils.hpp"

namespace quillet::hierarchy {
namespace {

// 600000 ms are 10 minutes. The refusal in check_chat_log_entry_times spells out that figure, so
// change both together.
constexpr std::int64_t kEntryClockSlackMs = 600000;

// Whether a KeptParent lives on this thread.
thread_local bool kept_parent = false;

// Whether a chat-log entry value names the agent as its author.
bool authored_by(Storelike& store, const crdt::Value& entry, const std::string& agent) {
  // An entry that is not a map, or has no text under "a", belongs to nobody, so an agent without
  // write right cannot touch it.
  const auto* map = entry.as_map();
  if (!map) return false;
  auto author = map->find("a");
  if (author == map->end() || !author->second.as_string()) return false;
  // The stored author may be in a legacy form; it is migrated and normalized here because the
  // caller passes the agent already normalized.
  Subject subject = Subject::from_raw(agents::migrate_legacy_agent_subject(*author->second.as_string()));
  return same_agent_key(store.normalize_subject(subject).to_string(), agent);
}

}  // namespace

// Saves the earlier flag so that guards can nest: when an inner one ends, the flag stays true for
// the outer one. This needs guards to end in reverse order on the thread that made them.
KeptParent::KeptParent() : outer_(kept_parent) { kept_parent = true; }
KeptParent::~KeptParent() { kept_parent = outer_; }

// A parent that can be fetched settles the matter: the agent needs the append right on it.
// Otherwise the kind of subject picks the rule: an agent resource, another identifier with or
// without a drive, or a top-level drive. Where no rule applies, the error from looking up the
// parent is returned.
Result<std::string> check_append(Storelike& store, const Resource& resource, const ForAgent& agent) {
  logging::Span span(detail::hierarchy_log(), "check_append");
  auto parent = resource.get_parent(store);
  // While a KeptParent lives, a named parent that get_parent could not give is tried again through
  // fetch_for_rights, which may return one that has since been removed.
  if (!parent && kept_parent)
    if (auto named = resource.get(urls::PARENT))
      if (auto kept = fetch_for_rights(store, Subject::from_raw(named->get().to_string()))) parent = std::move(*kept);
  if (parent) return check_rights(store, *parent, agent, Right::Append);
  QuilletError parent_error = parent.error();
  const std::string& subject = resource.subject().to_string();
  if (identifiers::identifier_kind(subject) == IdentifierKind::Agent)
    return check_agent_self_creation(store, subject, agent);
  if (identifiers::is_quillet_identifier(subject)) {
    // No parent is named at all here, unlike below, where one is named but could not be fetched.
    if (!resource.get(urls::PARENT)) {
      // Naming a drive puts the resource in it, as a child would be: that
      // takes the right to append to the drive.
      if (auto drive_value = resource.get(urls::DRIVE)) {
        const std::string drive = drive_value->get().to_string();
        // A resource that names itself as its drive has no other drive to ask, so it goes on to
        // the answer for resources without a parent.
        if (!(Subject::from_raw(drive) == resource.subject())) return check_drive_append(store, drive, agent);
      }
      return std::string("DID without a parent can be created");
    }
    // The named parent could not be fetched, so a readable drive decides in its place. With no
    // drive, an unreadable one or the resource itself as drive, the parent's error stands.
    if (auto drive_value = resource.get(urls::DRIVE)) {
      Subject drive = Subject::from_raw(drive_value->get().to_string());
      if (!(drive == resource.subject()))
        if (auto drive_resource = store.get_resource(drive))
          return check_rights(store, *drive_resource, agent, Right::Append);
    }
    return std::unexpected(std::move(parent_error));
  }
  auto classes = resource.get_classes(store);
  if (!classes) return std::unexpected(classes.error());
  // Any other subject may stand without a parent only if one of its classes is the drive class.
  for (const auto& cls : *classes)
    if (cls.subject == urls::DRIVE_CLASS) return check_top_level_drive_creation(store, subject, agent);
  return std::unexpected(std::move(parent_error));
}

Result<std::string> check_drive_append(Storelike& store, std::string_view drive, const ForAgent& agent) {
  // Sudo and the node's own agent still pass for a drive that cannot be read, because the walk
  // tests them before it looks at grants.
  const Subject subject = Subject::from_raw(drive);
  auto drive_resource = store.get_resource(subject);
  // The walk over the bare subject of a drive that cannot be read gives the
  // usual refusal.
  return check_rights(store, drive_resource ? *drive_resource : Resource(subject.to_string()), agent, Right::Append);
}

Result<std::string> check_agent_self_creation(Storelike& store, std::string_view subject, const ForAgent& agent) {
  if (agent.kind() == ForAgent::Kind::Sudo) return std::string("Sudo may create any Agent resource");
  // same_agent_key compares public keys when both texts hold one, so the subject need not be
  // spelled exactly like the signer.
  if (same_agent_key(normalized_agent(store, agent), subject))
    return std::string("An agent may create its own Agent resource");
  if (is_node_agent(store, agent)) return std::string("The node's own agent may create Agent resources");
  return std::unexpected(QuilletError::unauthorized(fmt::format(
      "Only {} itself may create its Agent resource; the commit was signed by {}", subject, agent.to_string())));
}

// Unlike an Agent resource, a top-level drive gives its signer no claim of its own: only sudo and
// the node's agent pass.
Result<std::string> check_top_level_drive_creation(Storelike& store, std::string_view subject,
                                                   const ForAgent& agent) {
  if (agent.kind() == ForAgent::Kind::Sudo) return std::string("Sudo may create top-level Drives");
  if (is_node_agent(store, agent)) return std::string("The node's own agent may create top-level Drives");
  return std::unexpected(QuilletError::unauthorized(
      fmt::format("Only this node's own agent may create the top-level Drive {}; the commit was signed by {}", subject,
                  agent.to_string())));
}

// A missing or unreadable class list counts as not being a chat log, so no error reaches the
// caller.
bool is_chat_log(const Resource& resource) {
  auto is_a = resource.get(urls::IS_A);
  if (!is_a) return false;
  auto classes = is_a->get().to_subjects();
  if (!classes) return false;
  return std::find(classes->begin(), classes->end(), urls::CHAT_LOG_CLASS) != classes->end();
}

// Stops at the first change that is not allowed. Success means that every entry change concerns
// the agent's own entries and that nothing else on the page changed beyond the two properties
// skipped below.
Status check_chat_log_member_commit(Storelike& store, const ForAgent& agent,
                                    const std::vector<std::string>& changed_properties, bool datatypes_changed,
                                    const std::vector<chat_log::EntryChange>& entry_changes) {
  const std::string me = normalized_agent(store, agent);
  for (const auto& property : changed_properties) {
    if (property == urls::CREATED_AT || property == urls::LAST_COMMIT) continue;
    return std::unexpected(QuilletError::unauthorized(fmt::format(
        "Without write rights on a chat log page you can only change its entries, not the property {}", property)));
  }
  if (datatypes_changed)
    return std::unexpected(QuilletError::unauthorized(
        "Without write rights on a chat log page you can only change its entries, not its datatypes"));
  for (const auto& change : entry_changes) {
    // An added entry has only an after, a removed one only a before, and an edited one both.
    // Testing both sides means that A can neither take over B's entry by writing A as its author
    // nor turn an entry of A's into one by B.
    for (const auto* value : {&change.before, &change.after}) {
      if (!*value) continue;
      if (!authored_by(store, **value, me))
        return std::unexpected(QuilletError::unauthorized(
            fmt::format("Chat log entry {} is not yours: only its author or a writer of the chat may change or "
                        "remove it",
                        change.key)));
    }
  }
  return {};
}

Status check_chat_log_entry_times(const std::vector<chat_log::EntryChange>& entry_changes) {
  // Read once, so that all entries of a commit are judged against the same time.
  const std::int64_t now = utils::now();
  for (const auto& change : entry_changes) {
    // A removed entry has no new state and so no time to check.
    if (!change.after) continue;
    auto created = chat_log::entry_created_at(*change.after);
    if (!created) return fail(fmt::format("Chat log entry {} has no numeric `c` (createdAt)", change.key));
    // Only the future is limited. With now = 1000000, a time of 1600000 passes and 1600001 is
    // refused, while an old time is accepted however far back it lies.
    if (*created > now + kEntryClockSlackMs)
      return fail(fmt::format(
          "Chat log entry {} lies more than 10 minutes in the future (c = {}, server time = {}). Check your clock.",
          change.key, *created, now));
  }
  return {};
}

// Goes by property names alone: a property in the set raises its flag whatever its old and new
// values were.
AuthImpact classify_auth_impact(const std::set<std::string>& changed_properties, bool created, bool destroyed) {
  AuthImpact impact;
  impact.created = created;
  impact.destroyed = destroyed;
  impact.read = changed_properties.contains(std::string(urls::READ));
  impact.write = changed_properties.contains(std::string(urls::WRITE));
  impact.append = changed_properties.contains(std::string(urls::APPEND));
  impact.parent = changed_properties.contains(std::string(urls::PARENT));
  return impact;
}

}  // namespace quillet::hierarchy
