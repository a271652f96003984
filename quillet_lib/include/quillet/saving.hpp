#pragma once
// Seams through which saving reaches the commit layer: signing a pending
// change, and posting a signed commit to the home server of a resource that
// lives elsewhere. The commit layer installs both at start-up; until then a
// save that needs them fails with a clear error.

#include <functional>
#include <string>

#include "quillet/agents.hpp"
#include "quillet/commit_types.hpp"
#include "quillet/errors.hpp"

namespace quillet {

class Storelike;

// Signs a copy of the pending change as `agent`, reading the resource's CRDT state.
using CommitSigner = std::function<Result<Commit>(CommitBuilder builder, const Agent& agent, Storelike& store,
                                                  const Resource& resource)>;
// Posts a signed commit to the origin of its subject followed by "commit";
// success only for status 200.
using CommitPoster = std::function<Status(const Commit& commit)>;

void install_commit_signer(CommitSigner signer);
void install_commit_poster(CommitPoster poster);

}  // namespace quillet
