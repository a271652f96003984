#include "quillet/kv/compressed_kv.hpp"

#include <fmt/core.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <set>

#include "encoding/deflate.hpp"
#include "kv_batch.hpp"
#include "platform/thread_kept.hpp"
#include "platform/utf8.hpp"

namespace quillet::db {
namespace compressed_kv {
namespace {

constexpr char kMarker = '\0';
constexpr char kRaw = '\x00';
constexpr char kDeflate = '\x01';
constexpr char kDelta = '\x02';
constexpr std::size_t kCompressFrom = 128;
constexpr std::string_view kScheme = "quillet:";
constexpr std::string_view kCommitScheme = "quillet:commit:";

bool has_header(std::string_view stored, char codec) {
  return stored.size() >= 2 && stored[0] == kMarker && stored[1] == codec;
}

}  // namespace

bool is_coded(Tree tree) {
  return tree == Tree::ResourcesV3 || tree == Tree::CrdtSnapshots || tree == Tree::EnvelopesV1;
}

std::string deflate_raw(std::string_view data, int level) {
  z_stream* kept = encoding::kept_raw_deflater(level);
  z_stream own{};
  if (!kept) deflateInit2(&own, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  z_stream& zs = kept ? *kept : own;
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  if (!kept) deflateEnd(&own);
  return out;
}

std::string deflate_raw_fast(std::string_view data, int level) {
  std::string out;
  if (encoding::deflate_whole(data, level, out)) return out;
  // A level libdeflate lacks, or no memory for its compressor: zlib's own.
  return deflate_raw(data, level < 1 ? level : std::min(level, 9));
}

namespace {

// A raw inflate stream per thread, reset for every value: setting one up
// allocates its state and window for every row read. nullptr when zlib has
// no memory for one; the next call tries again.
z_stream* inflater() {
  struct Stream {
    // zlib's state points back at its stream, so this never moves.
    std::optional<z_stream> z;
    platform::ThreadKept kept{[this] { end(); }};
    ~Stream() { end(); }
    void end() {
      if (z) inflateEnd(&*z);
      z.reset();
    }
  };
  thread_local Stream stream;
  if (stream.z) return inflateReset(&*stream.z) == Z_OK ? &*stream.z : nullptr;
  stream.z.emplace();
  if (inflateInit2(&*stream.z, -15) != Z_OK) {
    stream.z.reset();
    return nullptr;
  }
  return &*stream.z;
}

}  // namespace

Result<std::string> inflate_raw(std::string_view data, std::size_t limit) {
  z_stream* kept = inflater();
  if (!kept) return fail("could not start the decompressor");
  z_stream& zs = *kept;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    std::size_t produced = sizeof chunk - zs.avail_out;
    if (produced > limit - out.size())
      return fail(fmt::format("the value inflates past {} bytes, the largest value the store holds", limit));
    out.append(chunk, produced);
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0))
      return fail("unexpected end of the compressed stream");
  }
  if (rc != Z_STREAM_END) return fail(zs.msg ? zs.msg : "corrupt compressed stream");
  return out;
}

// A CRDT blob whose body is already deflated (its format byte says so):
// compressing it again gains nothing and costs a pass over every byte.
bool is_deflated_crdt_blob(std::string_view value) {
  return value.size() > 5 && value.starts_with("CRDT") && value[4] == '\x02';
}

// Whether a large value is worth a pass of the compressor: one that is
// mostly base64 text of packed bytes (a commit with its CRDT snapshot) saves
// only the quarter base64 adds, which the pass over every byte costs more
// than it saves. A sample from its middle, a quarter of it up to 16 KiB,
// tells.
bool worth_deflating(std::string_view value) {
  const std::size_t sample_size = std::min<std::size_t>(16 * 1024, value.size() / 4);
  const std::string_view sample = value.substr((value.size() - sample_size) / 2, sample_size);
  return deflate_raw_fast(sample).size() * 10 <= sample.size() * 7;
}

std::string encode_full(std::string_view value) {
  if (value.size() >= kCompressFrom && !is_deflated_crdt_blob(value)) {
    const bool large = value.size() >= kFastDeflateFrom;
    if (!large || worth_deflating(value)) {
      // libdeflate writes the same raw deflate as zlib at a level in about
      // half the time.
      std::string compressed = deflate_raw_fast(value, large ? 1 : 6);
      if (compressed.size() + 2 < value.size()) return std::string("\0\x01", 2) + compressed;
    }
  }
  if (value.empty() || value[0] != kMarker) return std::string(value);
  std::string out("\0\0", 2);
  out.append(value);
  return out;
}

Result<std::string> decode(std::string_view stored) {
  if (stored.empty()) return std::string();
  if (stored[0] != kMarker) return std::string(stored);
  if (stored.size() == 1) return fail("Unknown storage codec None");
  switch (stored[1]) {
    case kRaw:
      return std::string(stored.substr(2));
    case kDeflate: {
      auto inflated = inflate_raw(stored.substr(2));
      if (!inflated) return fail("Could not decompress a stored value: " + inflated.error().message);
      return inflated;
    }
    case kDelta:
      return fail("A snapshot delta can only be read with its key");
    default:
      return fail(fmt::format("Unknown storage codec Some({})", static_cast<unsigned char>(stored[1])));
  }
}

std::optional<std::string> genesis_key_for(std::string_view snapshot_key) {
  if (!snapshot_key.starts_with(kScheme)) return std::nullopt;
  std::string_view id = snapshot_key.substr(kScheme.size());
  if (id.empty() || id.find(':') != std::string_view::npos || !platform::utf8::is_valid(snapshot_key)) {
    return std::nullopt;
  }
  std::string key(kCommitScheme);
  key.append(id);
  return key;
}

std::optional<std::string> base_from_row(const SnapshotDeltaCodec& deltas, std::string_view row) {
  auto decoded = decode(row);
  if (!decoded) return std::nullopt;
  auto update = deltas.crdt_update_of_row(*decoded);
  if (!update || update->empty()) return std::nullopt;
  return update;
}

std::optional<std::string> base_from_store(KvStore& inner, const SnapshotDeltaCodec& deltas,
                                           std::string_view snapshot_key) {
  auto genesis = genesis_key_for(snapshot_key);
  if (!genesis) return std::nullopt;
  auto row = inner.get(Tree::ResourcesV3, *genesis);
  if (!row || !*row) return std::nullopt;
  return base_from_row(deltas, **row);
}

Result<std::string> decode_value(KvStore& inner, const SnapshotDeltaCodec* deltas, Tree table,
                                 std::string_view key, std::string_view stored) {
  if (table != Tree::CrdtSnapshots || !has_header(stored, kDelta)) return decode(stored);
  auto delta = inflate_raw(stored.substr(2));
  if (!delta) return fail("Could not decompress a stored snapshot: " + delta.error().message);
  std::optional<std::string> base;
  if (deltas) base = base_from_store(inner, *deltas, key);
  if (!base) {
    return fail("The genesis commit a snapshot is stored against is missing for " + platform::utf8::lossy(key));
  }
  return deltas->rebuild_snapshot(*base, *delta);
}

}  // namespace compressed_kv

using compressed_kv::is_coded;

namespace {

// Where the base of a delta comes from for a snapshot written in `batch`.
// The last operation of the batch on the genesis key decides: its row's
// crdtUpdate, or no delta at all when it removes the row or holds none, since
// the batch leaves exactly that row behind. Only a batch that does not touch
// the genesis row reads it from the store.
enum class BaseSource { Batch, Store };

std::pair<BaseSource, std::optional<std::string>> base_in_batch(
    const SnapshotDeltaCodec& deltas, const std::vector<Operation>& batch,
    std::string_view genesis_key) {
  for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
    if (it->tree != Tree::ResourcesV3 || it->key != genesis_key) continue;
    if (it->method == Method::Remove || !it->value) return {BaseSource::Batch, std::nullopt};
    return {BaseSource::Batch, compressed_kv::base_from_row(deltas, *it->value)};
  }
  return {BaseSource::Store, std::nullopt};
}

}  // namespace

CompressedKv::CompressedKv(std::shared_ptr<KvStore> inner,
                           std::shared_ptr<const SnapshotDeltaCodec> deltas)
    : inner_(std::move(inner)), deltas_(std::move(deltas)) {}

std::string CompressedKv::encoded(Tree table, std::string_view key, std::string_view value,
                                  const std::vector<Operation>& batch) const {
  if (table == Tree::CrdtSnapshots && deltas_) {
    if (auto genesis = compressed_kv::genesis_key_for(key)) {
      auto [source, base] = base_in_batch(*deltas_, batch, *genesis);
      if (source == BaseSource::Store) base = compressed_kv::base_from_store(*inner_, *deltas_, key);
      // The delta holds every change since the genesis commit. When an
      // already deflated snapshot is twice the (plain) genesis update or
      // more, the delta is most of the snapshot and its deflated form cannot
      // be half the snapshot's size, so it is not tried.
      const bool hopeless = base && compressed_kv::is_deflated_crdt_blob(value) && value.size() >= 2 * base->size();
      if (base && !hopeless) {
        if (auto delta = deltas_->updates_since_base(value, *base)) {
          std::string compressed = compressed_kv::deflate_raw(*delta);
          if (compressed.size() * 2 < value.size()) {
            auto rebuilt = deltas_->rebuild_snapshot(*base, *delta);
            if (rebuilt && deltas_->same_version(*rebuilt, value)) {
              return std::string("\0\x02", 2) + compressed;
            }
          }
        }
      }
    }
  }
  return compressed_kv::encode_full(value);
}

Result<std::vector<Operation>> CompressedKv::rescue_snapshots(
    const std::vector<Operation>& batch) const {
  std::vector<Operation> rescued;
  if (!deltas_) return rescued;
  constexpr std::string_view kCommitScheme = "quillet:commit:";
  std::set<std::string> seen;
  for (const Operation& op : batch) {
    if (op.tree != Tree::ResourcesV3 || !op.key.starts_with(kCommitScheme)) continue;
    std::string snapshot_key = "quillet:" + op.key.substr(kCommitScheme.size());
    if (compressed_kv::genesis_key_for(snapshot_key) != op.key) continue;
    if (!seen.insert(snapshot_key).second) continue;
    bool batch_writes_snapshot = std::any_of(batch.begin(), batch.end(), [&](const Operation& o) {
      return o.tree == Tree::CrdtSnapshots && o.key == snapshot_key;
    });
    if (batch_writes_snapshot) continue;
    // A read that fails here fails the batch: going on could leave a delta
    // without its base.
    auto stored = inner_->get(Tree::CrdtSnapshots, snapshot_key);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored || !compressed_kv::has_header(**stored, compressed_kv::kDelta)) continue;
    auto genesis_row = inner_->get(Tree::ResourcesV3, op.key);
    if (!genesis_row) return std::unexpected(genesis_row.error());
    std::optional<std::string> old_base;
    if (*genesis_row) old_base = compressed_kv::base_from_row(*deltas_, **genesis_row);
    if (!old_base) continue;  // already unreadable; nothing to keep
    if (base_in_batch(*deltas_, batch, op.key).second == old_base) continue;
    auto delta = compressed_kv::inflate_raw(std::string_view(**stored).substr(2));
    if (!delta) continue;
    auto snapshot = deltas_->rebuild_snapshot(*old_base, *delta);
    if (!snapshot) continue;
    rescued.push_back(Operation::insert(Tree::CrdtSnapshots, snapshot_key,
                                        compressed_kv::encode_full(*snapshot)));
  }
  return rescued;
}

KvIter CompressedKv::decoding(Tree tree, KvIter rows) const {
  if (!is_coded(tree)) return rows;
  return std::move(rows).mapped([inner = inner_, deltas = deltas_, tree](KvItem&& item) -> KvItem {
    if (!item) return item;
    auto value = compressed_kv::decode_value(*inner, deltas.get(), tree, item->first, item->second);
    if (!value) return std::unexpected(value.error());
    return KvPair(std::move(item->first), std::move(*value));
  });
}

Result<std::optional<std::string>> CompressedKv::get(Tree tree, std::string_view key) {
  auto stored = inner_->get(tree, key);
  if (!stored || !*stored || !is_coded(tree)) return stored;
  auto value = compressed_kv::decode_value(*inner_, deltas_.get(), tree, key, **stored);
  if (!value) return std::unexpected(value.error());
  return std::move(*value);
}

Status CompressedKv::insert(Tree tree, std::string_view key, std::string_view value) {
  return apply_batch({Operation::insert(tree, std::string(key), std::string(value))});
}

Status CompressedKv::remove(Tree tree, std::string_view key) {
  return apply_batch({Operation::remove(tree, std::string(key))});
}

Result<bool> CompressedKv::contains_key(Tree tree, std::string_view key) {
  return inner_->contains_key(tree, key);
}

KvIter CompressedKv::scan_prefix(Tree tree, std::string_view prefix) {
  return decoding(tree, inner_->scan_prefix(tree, prefix));
}

KvIter CompressedKv::range(Tree tree, std::string start, std::string end, bool reverse) {
  return decoding(tree, inner_->range(tree, std::move(start), std::move(end), reverse));
}

Status CompressedKv::visit_prefix_keys(Tree tree, std::string_view prefix, const KeyVisitor& visit) {
  return inner_->visit_prefix_keys(tree, prefix, visit);
}

Status CompressedKv::visit_range_keys(Tree tree, std::string_view start, std::string_view end, bool reverse,
                                      const KeyVisitor& visit) {
  return inner_->visit_range_keys(tree, start, end, reverse, visit);
}

Result<std::uint64_t> CompressedKv::count_prefix(Tree tree, std::string_view prefix) {
  return inner_->count_prefix(tree, prefix);
}

Result<std::vector<KvPair>> CompressedKv::range_page(Tree tree, std::string start,
                                                     std::string end, std::uint64_t limit) {
  auto page = inner_->range_page(tree, std::move(start), std::move(end), limit);
  if (!page || !is_coded(tree)) return page;
  for (KvPair& row : *page) {
    auto value = compressed_kv::decode_value(*inner_, deltas_.get(), tree, row.first, row.second);
    if (!value) return std::unexpected(value.error());
    row.second = std::move(*value);
  }
  return page;
}

KvIter CompressedKv::iter_tree(Tree tree) { return decoding(tree, inner_->iter_tree(tree)); }

Result<std::optional<KvPair>> CompressedKv::first_entry(Tree tree) {
  auto entry = inner_->first_entry(tree);
  if (!entry || !*entry || !is_coded(tree)) return entry;
  auto value =
      compressed_kv::decode_value(*inner_, deltas_.get(), tree, (*entry)->first, (*entry)->second);
  if (!value) return std::unexpected(value.error());
  (*entry)->second = std::move(*value);
  return entry;
}

Status CompressedKv::clear_tree(Tree tree) {
  Status cleared = inner_->clear_tree(tree);
  if (on_write_) on_write_(tree, std::nullopt);
  return cleared;
}

void CompressedKv::set_write_listener(WriteListener listener) { on_write_ = std::move(listener); }

Status CompressedKv::tell(const std::vector<Operation>& operations, Status written) const {
  if (on_write_)
    for (const Operation& op : operations) on_write_(op.tree, op.key);
  return written;
}

Status CompressedKv::apply_batch(const std::vector<Operation>& operations) {
  bool encodes = std::any_of(operations.begin(), operations.end(), [](const Operation& op) {
    return is_coded(op.tree) && op.value;
  });
  for (const Operation& op : operations) {
    if (is_coded(op.tree) && op.value && op.value->size() > compressed_kv::kMaxValueBytes) {
      return fail(fmt::format("A value of {} bytes is larger than the largest stored value ({} bytes)",
                              op.value->size(), compressed_kv::kMaxValueBytes));
    }
  }
  auto rescued = rescue_snapshots(operations);
  if (!rescued) return std::unexpected(rescued.error());
  if (!encodes && rescued->empty()) return tell(operations, inner_->apply_batch(operations));
  std::vector<Operation> out;
  out.reserve(operations.size() + rescued->size());
  for (const Operation& op : operations) {
    if (is_coded(op.tree) && op.value) {
      out.push_back({op.key, encoded(op.tree, op.key, *op.value, operations), op.method, op.tree});
    } else {
      out.push_back(op);
    }
  }
  for (Operation& op : *rescued) out.push_back(std::move(op));
  return tell(out, inner_->apply_batch(out));
}

Status CompressedKv::flush() { return inner_->flush(); }
std::shared_ptr<detail::FlushSignal> CompressedKv::flush_signal() { return inner_->flush_signal(); }
void CompressedKv::begin_batch() { inner_->begin_batch(); }
Status CompressedKv::commit_batch() {
  Status committed = inner_->commit_batch();
  // A batch that did not go through leaves every row as it was before it,
  // while reads inside it saw its writes: what was told of them no longer
  // holds, so every table counts as changed.
  if (!committed && on_write_)
    for (std::size_t tree = 0; tree < kTreeCount; ++tree) on_write_(static_cast<Tree>(tree), std::nullopt);
  return committed;
}
Result<std::uint64_t> CompressedKv::len(Tree tree) { return inner_->len(tree); }
void CompressedKv::release_memory() { inner_->release_memory(); }

}  // namespace quillet::db
