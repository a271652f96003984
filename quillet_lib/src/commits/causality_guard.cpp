// The causality guard: a merge never fails for being late, so a commit
// edited on a copy its author never loaded, or one whose earlier operations
// never arrived, would seem to succeed while changing nothing. This step
// refuses such commits before anything is stored.
#include <fmt/format.h>

#include "base/log_targets.hpp"
#include "quillet/base/urls.hpp"
#include "validation_steps.hpp"

namespace quillet::commit::detail {
namespace {

constexpr std::size_t kTrivialUpdateBytes = 16;

// Every root entry of a document except its property and datatype maps (the
// entries of a chat-log page).
crdt::ValueMap other_roots(QuilletCrdtDoc& doc) {
  crdt::ValueMap roots = doc.raw().deep_value();
  roots.erase("properties");
  roots.erase("datatypes");
  return roots;
}

std::string list_debug(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", items[i]);
  return out + "]";
}

}  // namespace

Status causality_guard(const Commit& commit, const CommitApplied& applied, bool is_new) {
  const logging::Logger& log = quillet::detail::commit_log();
  const std::string& subject = commit.subject.to_string();
  const std::size_t bytes = commit.crdt_update ? commit.crdt_update->size() : 0;
  if (applied.crdt_pending) {
    log.warn({{"subject", subject}, {"crdt_bytes", bytes}},
             "[causality-guard] rejecting commit whose CRDT update depends on operations missing from the stored "
             "document (the import left operations pending)");
    return fail(fmt::format(
        "The commit's CRDT update depends on operations this server does not have: it was parked as pending and none "
        "of its changes could be applied. An earlier commit from this client likely never arrived; refetch the "
        "resource and re-send the missing changes. subject={}",
        subject));
  }
  if (is_new || commit.genesis()) return {};
  if (auto mergeable = repeat_genesis_is_mergeable(commit); mergeable && *mergeable) return {};
  if (commit.destroys() || bytes <= kTrivialUpdateBytes || !applied.atoms_to_add.empty() ||
      !applied.atoms_to_remove.empty())
    return {};
  if (!applied.crdt_changed) {
    log.debug({{"subject", subject}}, "[causality-guard] accepting idempotent replay (ops already in oplog)");
    return {};
  }

  QuilletCrdtDoc alone;
  (void)alone.import_update(*commit.crdt_update);
  const crdt::ValueMap intent = alone.get_all_properties();
  Resource after = applied.resource_after;
  auto merged_doc = after.build_state_doc();
  if (!merged_doc) return std::unexpected(merged_doc.error());
  const crdt::ValueMap merged = merged_doc->get_all_properties();
  Resource before = applied.resource_before;
  auto before_doc = before.build_state_doc();
  if (!before_doc) return std::unexpected(before_doc.error());

  std::vector<std::string> dropped;
  if (other_roots(*merged_doc) == other_roots(*before_doc)) {
    for (const auto& [property, sent] : intent) {
      if (property == urls::LAST_COMMIT || property == urls::CREATED_AT) continue;
      auto stored = merged.find(property);
      if (stored != merged.end() && stored->second == sent) continue;
      dropped.push_back(fmt::format("{}: sent {}, stored {}", property, crdt::debug_string(sent),
                                    stored == merged.end() ? std::string("None") : crdt::debug_string(stored->second)));
    }
  }
  if (dropped.empty()) {
    std::vector<std::string> keys;
    for (const auto& [property, value] : intent) keys.push_back(property);
    log.debug({{"subject", subject}, {"keys", list_debug(keys)}, {"empty_intent", intent.empty()}},
              "[causality-guard] accepting commit (propval intent is empty or matches stored state)");
    return {};
  }

  // The update carries the stored history when some peer it has operations
  // of already had operations in the stored document: its author's document
  // was seeded from this store. (The document after the import holds every
  // peer of a complete update, so it cannot tell this apart.)
  bool carried_history = false;
  if (auto range = QuilletCrdtDoc::update_range(*commit.crdt_update)) {
    const crdt::VersionVector held = before_doc->oplog_vv();
    for (const auto& [peer, end] : range->second.entries())
      if (end > 0 && held.get(peer) > 0) carried_history = true;
  }
  if (carried_history) {
    log.debug({{"subject", subject}, {"dropped", list_debug(dropped)}},
              "[causality-guard] accepting a concurrent loss (the client's doc carries the stored history, so LWW "
              "decided against it rather than it never having read the resource)");
    return {};
  }
  log.warn({{"subject", subject},
            {"crdt_bytes", bytes},
            {"dropped", list_debug(dropped)},
            {"incoming_intent", crdt::debug_string(intent)},
            {"merged_state", crdt::debug_string(merged)}},
           "[causality-guard] rejecting commit with non-trivial CRDT update that produced no state changes (a silent "
           "last-writer-wins loss)");
  return fail(fmt::format(
      "The commit's CRDT update produced no state changes: its writes were silently dropped by last-writer-wins "
      "against the stored state, because the client's document was not seeded from the server's current state. "
      "Refetch the resource and retry the commit. subject={} dropped={}",
      subject, list_debug(dropped)));
}

}  // namespace quillet::commit::detail
