// Saving a resource: its pending change is signed as a commit, posted to its
// home server when it lives elsewhere, applied to the local store, and the
// resource takes the state the store made of it.
#include <fmt/format.h>

#include "base/log_targets.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/commits/saving.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/store/storelike.hpp"

namespace quillet {

Result<CommitResponse> Resource::apply_signed_commit(Commit commit, Storelike& store) {
  auto agent = store.get_default_agent();
  if (!agent) return std::unexpected(agent.error());
  CommitOpts opts;
  opts.validate_for_agent = agent->subject.to_string();
  opts.validate_schema = true;
  opts.validate_constraints = true;
  opts.update_index = true;
  auto response = store.apply_commit(std::move(commit), opts);
  if (!response) return std::unexpected(response.error());
  if (response->resource_after)
    if (auto adopted = adopt_resource_state(*response->resource_after); !adopted)
      return std::unexpected(adopted.error());
  reset_commit_builder();
  return std::move(*response);
}

Result<CommitResponse> Resource::save_with(Storelike& store, const Agent& agent, bool post_remote) {
  // A resource put under another parent moves into the parent's drive, as
  // one created there starts in it: the commit carries the drive itself,
  // whatever checks the store that applies it makes.
  if (auto parent = commit_.set.find(urls::PARENT); parent != commit_.set.end() && !commit_.set.contains(urls::DRIVE))
    if (auto loaded = store.get_resource(Subject::from_raw(parent->second.to_string()))) {
      std::string drive = commit::drive_below(*loaded);
      if (auto held = get(urls::DRIVE); !held || held->get().to_string() != drive)
        if (auto set = set_unsafe(std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(drive))); !set)
          return std::unexpected(set.error());
    }
  if (crdt_ && (!commit_.set.empty() || !commit_.remove.empty())) {
    // A change that sets or removes properties is signed as a snapshot of
    // this document (see commit::sign), to which the update since the
    // stored state adds nothing: only the open writes are closed.
    commit_open_crdt_change();
  } else if (auto synced = sync_crdt_changes_to_commit_builder(); !synced) {
    return std::unexpected(synced.error());
  }
  if (commit_.is_empty()) {
    reset_commit_builder();
    return empty_commit_response(agent.subject);
  }
  auto commit = commit::sign(commit_, agent, store, *this);
  if (!commit) return std::unexpected(commit.error());
  if (post_remote && subject_.is_external())
    if (auto posted = commit::post_commit(*commit, store); !posted) return std::unexpected(posted.error());
  return apply_signed_commit(std::move(*commit), store);
}

Result<CommitResponse> Resource::save(Storelike& store) {
  auto agent = store.get_default_agent();
  if (!agent) return std::unexpected(agent.error());
  return save_with(store, *agent, true);
}

Result<CommitResponse> Resource::save_as(Storelike& store, const Agent& agent) { return save_with(store, agent, true); }

Result<CommitResponse> Resource::save_locally(Storelike& store) {
  auto agent = store.get_default_agent();
  if (!agent) return std::unexpected(agent.error());
  return save_with(store, *agent, false);
}

Result<CommitResponse> Resource::destroy(Storelike& store) {
  logging::Span span(detail::library_log(), "destroy", {{"self", subject_.to_string()}});
  commit_.destroy = true;
  auto response = save(store);
  if (!response) return fail(fmt::format("Failed to destroy {} : {}", subject_.to_string(), response.error().message));
  return response;
}

}  // namespace quillet
