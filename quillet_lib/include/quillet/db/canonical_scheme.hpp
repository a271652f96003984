#pragma once
// The rewrite of "did:qd:" identifiers to "quillet:" in an older store file:
// the keys of the tables that are keyed by identifier, the references inside
// stored property maps and the identifier texts of did_mapping. It runs once
// per file at opening; each run skips what is already canonical, so a run
// that stopped part-way is simply run again.

#include <cstdint>
#include <string_view>

#include "quillet/kv/kv_store.hpp"
#include "quillet/base/errors.hpp"

namespace quillet {

class Db;

namespace canonical_scheme {

// Any stored value: the file is done.
inline constexpr std::string_view kDoneKey = "canonical-scheme-v1";
// A resource or snapshot row was rewritten and the indexes are still to be rebuilt.
inline constexpr std::string_view kIndexPendingKey = "canonical-scheme-index-pending";

// What happens to the value of a row whose key is rewritten.
enum class ValueMode : std::uint8_t { keep, property_map, text };

// Runs the rewrite unless the file is done, rebuilding the indexes when
// resources changed, then marks the file done.
Status migrate_if_needed(Db& db);

// Rows whose whole key is a legacy identifier (and, for property maps, every
// row whose references are legacy); the number of rows rewritten.
Result<std::uint64_t> rewrite_subject_keys(db::KvStore& kv, db::Tree tree, ValueMode mode);
// Rows whose key is `prefix`, an identifier, then optionally 0x00 and more.
Result<std::uint64_t> rewrite_prefixed_keys(db::KvStore& kv, db::Tree tree, std::string_view prefix);
// outbox_v1 keys: two identifiers split at the first 0x00.
Result<std::uint64_t> rewrite_outbox_keys(db::KvStore& kv);

}  // namespace canonical_scheme
}  // namespace quillet
