#pragma once
// Steps of commit validation that live in files of their own.

#include "quillet/commits.hpp"

namespace quillet::commit::detail {

// Refuses a commit whose update waits for operations the store lacks, or
// whose writes last-writer-wins dropped against a state its author never read.
Status causality_guard(const Commit& commit, const CommitApplied& applied, bool is_new);

// The signed text of a commit from its resource form (as into_resource makes it).
Result<std::string> signed_text_of(const Commit& commit, const Resource& resource, Storelike& store);

}  // namespace quillet::commit::detail
