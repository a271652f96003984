// The store's lenses kept in step with the lens resources it holds:
// registration into the copy-on-write lens index, the pending list of lenses
// that cannot be built yet, and the backfill that stores the derived values
// of a new lens on every resource it touches.

#include <algorithm>
#include <unordered_set>

#include "base/log_targets.hpp"
#include "quillet/db/db.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/query/index_keys.hpp"

namespace quillet {

std::optional<lens::LensEntry> Db::register_lens(const Resource& lens) {
  const std::string id = identifiers::canonicalize_scheme(lens.subject().pure_id());
  auto built = lens::build_entry(*this, lens);
  if (!built) {
    detail::db_log().debug({{"lens", id}, {"error", built.error().message}}, "Lens is not active");
    std::unique_lock lock(pending_lenses_mutex_);
    if (std::find(pending_lenses_.begin(), pending_lenses_.end(), id) == pending_lenses_.end())
      pending_lenses_.push_back(id);
    return std::nullopt;
  }
  {
    std::unique_lock lock(pending_lenses_mutex_);
    std::erase(pending_lenses_, id);
  }
  update_lenses([&](lens::LensIndex& index) { index.insert(*built); });
  return std::move(*built);
}

void Db::backfill_lens(const lens::LensEntry& entry) {
  // Every subject holding a value of either end, each once, collected whole
  // before anything is written.
  std::vector<Subject> candidates;
  std::unordered_set<std::string> seen;
  for (const std::string& property : {entry.from, entry.to}) {
    for (auto& atom : query_index::find_in_prop_val_sub_index(*kv_, property, nullptr, server_url_)) {
      if (!atom) continue;
      if (seen.insert(atom->subject.to_string()).second) candidates.push_back(std::move(atom->subject));
    }
  }
  for (const Subject& candidate : candidates) {
    SubjectLockGuard guard = lock_subject(candidate);
    auto resource = get_resource(candidate);
    if (!resource) continue;
    std::vector<db::Operation> ops;
    auto written = build_projection_tx(*resource, get_crdt_snapshot_bytes(candidate.pure_id()), ops, false, true, true);
    if (written) written = apply_transaction(ops);
    if (!written)
      detail::db_log().warn({{"subject", candidate.to_string()}, {"error", written.error().message}},
                            "Could not backfill lens");
  }
}

void Db::unregister_lens(std::string_view subject) {
  const std::string id = identifiers::canonicalize_scheme(subject);
  {
    std::unique_lock lock(pending_lenses_mutex_);
    std::erase(pending_lenses_, id);
  }
  update_lenses([&](lens::LensIndex& index) { index.remove(id); });
}

void Db::note_lens_related(const Resource& resource) {
  const std::string id = resource.subject().pure_id();
  if (identifiers::is_lens_id(id)) {
    if (auto entry = register_lens(resource)) backfill_lens(*entry);
  } else if (identifiers::is_prop_id(id)) {
    bool any_pending = false;
    {
      std::shared_lock lock(pending_lenses_mutex_);
      any_pending = !pending_lenses_.empty();
    }
    if (any_pending) retry_pending_lenses();
  }
}

void Db::retry_pending_lenses() {
  for (const std::string& id : pending_lenses()) {
    auto lens = get_resource(Subject::from_raw(id));
    if (!lens) continue;
    if (auto entry = register_lens(*lens)) backfill_lens(*entry);
  }
}

std::vector<std::string> Db::pending_lenses() const {
  std::shared_lock lock(pending_lenses_mutex_);
  return pending_lenses_;
}

}  // namespace quillet
