#pragma once
// The stored text of a commit with the options it is judged with: the row
// of a held commit, and what the signed-order log keeps of each commit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/resources/commit_types.hpp"

namespace quillet::held_rows {

struct Held {
  std::string key;
  std::int64_t since = 0;
  Commit commit;
  CommitOpts opts;
};

// The row of `commit`, judged with `opts`, first held at `since`.
std::string encode_row(const Commit& commit, const CommitOpts& opts, std::int64_t since);
// The commit a row keeps (judged with validate_rights), or none for a row
// that does not read.
std::optional<Held> decode_row(std::string key, std::string_view text);

}  // namespace quillet::held_rows
