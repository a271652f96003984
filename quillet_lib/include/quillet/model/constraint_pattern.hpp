#pragma once
// The regular expressions of `pattern` constraints: RE2 syntax with Unicode
// meanings. \d \w \s and their negations are rewritten to Unicode classes;
// word boundaries (\b, \B) and \W inside a negated class, which RE2 can only
// read as ASCII, are matched on a tagged copy of the text (see the source),
// so every search stays linear in the text.

#include <memory>
#include <string_view>

#include "quillet/base/errors.hpp"

namespace re2 {
class RE2;
}

namespace quillet {

class ConstraintPattern {
 public:
  // The compiled pattern, or an error carrying the engine's text.
  static Result<std::shared_ptr<const ConstraintPattern>> compile(std::string_view source);

  ConstraintPattern(std::unique_ptr<const re2::RE2> plain, std::unique_ptr<const re2::RE2> tagged);
  ~ConstraintPattern();

  // Whether the pattern matches any part of `text`.
  bool search(std::string_view text) const;

 private:
  std::unique_ptr<const re2::RE2> plain_;   // exact for every text when tagged_ is unset, else for ASCII text
  std::unique_ptr<const re2::RE2> tagged_;  // word boundaries: matched against tagged(text)
};

}  // namespace quillet
