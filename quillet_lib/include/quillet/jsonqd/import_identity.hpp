#pragma once
// Import identity: records brought in from an outside source keep their name
// there as a local id below a parent. The pair is the record's identity; a
// re-import finds the stored record by it, a reviewed resolution picks one
// copy when several hold it, and the review records an import commit carries
// (baseline, reference review) refuse updates the user did not review.
// Everything here reads; nothing writes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "quillet/base/errors.hpp"
#include "quillet/resources/resources.hpp"
#include "quillet/model/subject.hpp"

namespace quillet {

class Storelike;

namespace import_identity {

struct ImportIdentity {
  Subject parent;
  std::string local_id;
};

// None for a commit resource, or when the local id is no text or the parent
// is missing.
std::optional<ImportIdentity> identity(const Resource& resource);
// "import-identity:" + the compact JSON of [parent pure id, local id]: the
// lock key writers of one identity share.
std::string identity_key(const ImportIdentity& identity);
// The stored record to use for the local id below `parent`: with `subtree`,
// any resource with the parent among its ancestors; without, only direct
// children. The candidates go through resolve_matches.
Result<std::optional<std::string>> find_in_scope(Storelike& store, std::string_view local_id, const Subject& parent,
                                                 bool subtree);
// No candidate: none. One without a resolution: its subject. Otherwise the
// one copy whose resolution covers every candidate as reviewed, or
// "Ambiguous import identity: review all copies again before importing".
Result<std::optional<std::string>> resolve_matches(const std::vector<Resource>& candidates);
// The record's JSON-QD object without "@id" and its bookkeeping members.
Result<json::Value> review_snapshot(const Resource& resource);
// The import baseline of `after` against the state before the commit.
Status validate_baseline(const std::optional<Resource>& before, const Resource& after);
// The reviewed link rewrites of `after` against the state before the commit.
Status validate_reference_review(const std::optional<Resource>& before, const Resource& after);
// The review of a commit's new state against the other stored records of
// its identity: a changed resolution must review every copy as it stands
// and consolidate only the chosen fields. Gives the record the identity
// resolves to, when one is decided.
Result<std::optional<std::string>> validate_candidate(Storelike& store, const Resource& after,
                                                      const std::optional<Resource>& before);
// Equal structure and values; object members compare regardless of order,
// and the integer 1 differs from the float 1.0.
bool json_equal(const json::Value& a, const json::Value& b);

}  // namespace import_identity
}  // namespace quillet
