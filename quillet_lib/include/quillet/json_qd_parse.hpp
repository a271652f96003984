#pragma once
// Reading JSON-QD documents into resources and writing them to a store as
// the parse options' save mode says.

#include <string_view>
#include <vector>

#include "quillet/errors.hpp"
#include "quillet/parse_options.hpp"
#include "quillet/resources.hpp"

namespace quillet {

class Storelike;

namespace parse {

// A root object yields one resource, a root array one per element; each is
// written by the save mode: not at all, whole, merged into the stored record
// (only the properties it lacks), or signed by `opts.signer` and applied as
// a commit.
Result<std::vector<Resource>> parse_json_qd_string(std::string_view text, Storelike& store, const ParseOpts& opts);

}  // namespace parse
}  // namespace quillet
