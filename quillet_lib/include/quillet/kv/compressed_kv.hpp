#pragma once
// The stored value codec: a KvStore that wraps another and encodes the
// values of resources_v3, crdt_snapshots and envelopes_v1 on their way in
// and out. Stored forms (exact bytes):
//   empty                  the empty value
//   first byte not 00      the value itself (also every value older than the codec)
//   00 00 + value          raw, for values whose own first byte is 00
//   00 01 + DEFLATE        raw DEFLATE stream, from 128 bytes when it saves space (level 6;
//                          from 64 KiB a fast level, and only when a sample of the value
//                          shrinks by 30% or more: such rows are mostly an already packed
//                          CRDT snapshot or its base64 text, where a thorough search gains
//                          little and costs most of a save)
//   00 02 + DEFLATE        crdt_snapshots only: the CRDT updates since the resource's
//                          genesis commit, whose crdtUpdate is the base
// Anything else starting 00 is refused on read.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/kv/kv_store.hpp"

namespace quillet::db {

namespace detail {
class FlushSignal;
}

// The CRDT side of snapshot deltas, supplied by the database layer, which
// knows property-map records and CRDT documents (db::CrdtSnapshotDeltas).
class SnapshotDeltaCodec {
 public:
  virtual ~SnapshotDeltaCodec() = default;
  // The `/properties/crdtUpdate` bytes of a resources_v3 row (already
  // decoded by the codec) when it holds a non-empty CrdtDoc value there.
  virtual std::optional<std::string> crdt_update_of_row(std::string_view row) const = 0;
  // The update bytes of `snapshot` not covered by the version that `base`
  // gives when imported into a fresh document; none on any failure.
  virtual std::optional<std::string> updates_since_base(std::string_view snapshot,
                                                        std::string_view base) const = 0;
  // A fresh document with `base` then `delta` imported (pending operations
  // are no error), exported as a snapshot; the first import error otherwise.
  virtual Result<std::string> rebuild_snapshot(std::string_view base,
                                               std::string_view delta) const = 0;
  // Whether both snapshots open and carry the same operation-log version.
  virtual bool same_version(std::string_view a, std::string_view b) const = 0;
};

class CompressedKv final : public KvStore {
 public:
  // Snapshots are written as deltas through `deltas` (the database passes
  // its CRDT snapshot deltas); with none, snapshots are never written as
  // deltas and a stored delta cannot be read.
  CompressedKv(std::shared_ptr<KvStore> inner, std::shared_ptr<const SnapshotDeltaCodec> deltas);

  // The bytes to store for `value` under (table, key) as part of `batch`
  // (whose genesis commit rows serve as delta bases first). Never fails.
  std::string encoded(Tree table, std::string_view key, std::string_view value,
                      const std::vector<Operation>& batch) const;

  Result<std::optional<std::string>> get(Tree tree, std::string_view key) override;
  Status insert(Tree tree, std::string_view key, std::string_view value) override;
  Status remove(Tree tree, std::string_view key) override;
  Result<bool> contains_key(Tree tree, std::string_view key) override;
  KvIter scan_prefix(Tree tree, std::string_view prefix) override;
  KvIter range(Tree tree, std::string start, std::string end, bool reverse) override;
  // Keys are stored as they are: their visits go straight to the wrapped store.
  Status visit_prefix_keys(Tree tree, std::string_view prefix, const KeyVisitor& visit) override;
  Status visit_range_keys(Tree tree, std::string_view start, std::string_view end, bool reverse,
                          const KeyVisitor& visit) override;
  Result<std::vector<KvPair>> range_page(Tree tree, std::string start, std::string end,
                                         std::uint64_t limit) override;
  Result<std::uint64_t> count_prefix(Tree tree, std::string_view prefix) override;
  KvIter iter_tree(Tree tree) override;
  Result<std::optional<KvPair>> first_entry(Tree tree) override;
  Status clear_tree(Tree tree) override;
  Status apply_batch(const std::vector<Operation>& operations) override;
  Status flush() override;
  std::shared_ptr<detail::FlushSignal> flush_signal() override;
  void begin_batch() override;
  Status commit_batch() override;
  Result<std::uint64_t> len(Tree tree) override;
  void release_memory() override;

  // Told, once each write returns, of every row it wrote or removed (a
  // cleared table: with no key), whether or not the write went through; a
  // batch that fails to commit tells every table, with no key. Set before
  // the store is shared.
  using WriteListener = std::function<void(Tree tree, std::optional<std::string_view> key)>;
  void set_write_listener(WriteListener listener);

 private:
  KvIter decoding(Tree tree, KvIter rows) const;
  // Operations that re-store, in full, delta snapshots whose genesis commit
  // row the batch removes or changes, so they stay readable. A failed read of
  // such a snapshot or of its genesis row is the error.
  Result<std::vector<Operation>> rescue_snapshots(const std::vector<Operation>& batch) const;

  Status tell(const std::vector<Operation>& operations, Status written) const;

  std::shared_ptr<KvStore> inner_;
  std::shared_ptr<const SnapshotDeltaCodec> deltas_;
  WriteListener on_write_;
};

namespace compressed_kv {

// The largest value the codec stores in a coded table: a batch holding a
// longer one is refused, and a stored DEFLATE body that inflates past it is
// refused on read, so a damaged or hostile row cannot make a read hold more.
inline constexpr std::size_t kMaxValueBytes = 64 * 1024 * 1024;

// Whether the table's values go through the codec (tables 0, 12 and 17).
bool is_coded(Tree tree);
// Bare values and codecs 0 and 1; refuses codec 2.
Result<std::string> decode(std::string_view stored);
// Codec 2 in crdt_snapshots (rebuilt against the genesis commit in `inner`),
// everything else through decode().
Result<std::string> decode_value(KvStore& inner, const SnapshotDeltaCodec* deltas, Tree table,
                                 std::string_view key, std::string_view stored);
// Values from this size on are deflated at a fast level, when a sample says
// it pays (a commit envelope is one: most of it is its snapshot's base64).
inline constexpr std::size_t kFastDeflateFrom = 8 * 1024;
// The full-value form: codec 1 when it saves more than the header, else
// bare or codec 0.
std::string encode_full(std::string_view value);
// The genesis commit key of a snapshot key: "quillet:commit:" + identifier
// for "quillet:" + an identifier without colons; none for any other key.
std::optional<std::string> genesis_key_for(std::string_view snapshot_key);
// The crdtUpdate bytes of a stored resources_v3 row, or none.
std::optional<std::string> base_from_row(const SnapshotDeltaCodec& deltas, std::string_view row);
// The base of a snapshot key, read from its genesis commit row in `inner`.
std::optional<std::string> base_from_store(KvStore& inner, const SnapshotDeltaCodec& deltas,
                                           std::string_view snapshot_key);

// Raw DEFLATE (no zlib or gzip wrapper).
std::string deflate_raw(std::string_view data, int level = 6);
// The same through libdeflate, at a fast level unless asked for another (1 to 12).
std::string deflate_raw_fast(std::string_view data, int level = 1);
// Inflating stops with an error once the output would pass `limit` bytes.
Result<std::string> inflate_raw(std::string_view data, std::size_t limit = kMaxValueBytes);

}  // namespace compressed_kv
}  // namespace quillet::db
