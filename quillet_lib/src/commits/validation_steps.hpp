#pragma once
// Steps of commit validation that live in files of their own.

#include "quillet/commits.hpp"

namespace quillet::commit::detail {

// Refuses a commit whose update waits for operations the store lacks, or
// whose writes last-writer-wins dropped against a state its author never read.
Status causality_guard(const Commit& commit, const CommitApplied& applied, bool is_new);

}  // namespace quillet::commit::detail
