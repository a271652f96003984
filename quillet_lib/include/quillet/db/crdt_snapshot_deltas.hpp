#pragma once
// Snapshot deltas over the resources' CRDT state documents: the codec's
// delta side as the database uses it.

#include "quillet/kv/compressed_kv.hpp"

namespace quillet::db {

class CrdtSnapshotDeltas final : public SnapshotDeltaCodec {
 public:
  std::optional<std::string> crdt_update_of_row(std::string_view row) const override;
  std::optional<std::string> updates_since_base(std::string_view snapshot,
                                                std::string_view base) const override;
  Result<std::string> rebuild_snapshot(std::string_view base, std::string_view delta) const override;
  bool same_version(std::string_view a, std::string_view b) const override;
};

}  // namespace quillet::db
