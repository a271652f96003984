#pragma once
// Steps of commit validation that live in files of their own.

#include <string>

#include "quillet/commits/commits.hpp"

namespace quillet::commit::detail {

// A commit's signed text as signing and verifying read it: the copy this
// thread keeps, valid until the thread writes its next signed text (a text
// is not copied for each reader), or, for a text too large to keep, its own.
class SignedText {
 public:
  static SignedText kept(const std::string& text) {
    SignedText out;
    out.kept_ = &text;
    return out;
  }
  static SignedText owned(std::string text) {
    SignedText out;
    out.owned_ = std::move(text);
    return out;
  }
  const std::string& text() const { return kept_ ? *kept_ : owned_; }
  std::string take() && { return kept_ ? *kept_ : std::move(owned_); }

 private:
  const std::string* kept_ = nullptr;
  std::string owned_;
};

// The text the signature of `commit` covers (see serialize_deterministically_json_qd).
Result<SignedText> signed_text(const Commit& commit);

// Refuses a commit whose update waits for operations the store lacks, or
// whose writes last-writer-wins dropped against a state its author never read.
Status causality_guard(const Commit& commit, const CommitApplied& applied, bool is_new);

}  // namespace quillet::commit::detail
