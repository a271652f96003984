#pragma once
// How saving reaches the home server of a resource that lives elsewhere: a
// signed commit is posted to the origin of its subject followed by "commit".

#include <functional>

#include "quillet/commit_types.hpp"
#include "quillet/errors.hpp"

namespace quillet {

class Storelike;

// Posts a signed commit to the origin of its subject followed by "commit";
// success only for status 200.
using CommitPoster = std::function<Status(const Commit& commit, Storelike& store)>;

void install_commit_poster(CommitPoster poster);

}  // namespace quillet
