#pragma once
// What a node holds of a drive, as a sync request tells the hub: the version
// vector of every resource's stored CRDT state, and the drive hash, one
// fingerprint of all of them.

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "quillet/crdt/crdt_doc.hpp"

namespace quillet {
class Storelike;
}

namespace quillet::engine {

// Subject -> the version vector (peer -> counter) of its stored snapshot.
using DriveVvs = std::unordered_map<std::string, VersionVectorMap>;

// The version vectors of the subjects' stored snapshots, read from the
// snapshots' headers. Subjects are looked up exactly as given (callers pass
// canonical identifiers); one without a snapshot, or whose snapshot cannot be
// read, is left out.
DriveVvs build_drive_vvs(Storelike& store, const std::unordered_set<std::string>& subjects);

// The peers of all vectors, each once, in ascending byte order.
std::vector<std::string> drive_peers(const DriveVvs& vvs);
// Per subject, its counter for each of `peers` in order (0 where it has none).
std::map<std::string, std::vector<std::int32_t>> drive_rows(const DriveVvs& vvs, const std::vector<std::string>& peers);

// SHA-256, in lower-case hex, of the lines "subject:c1,c2,..." of the rows in
// ascending subject order, joined by "|". Independent of any iteration order.
std::string compute_drive_hash(const DriveVvs& vvs);

}  // namespace quillet::engine
