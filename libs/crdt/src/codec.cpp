#include "codec.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <new>
#include <unordered_map>

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include "platform/utf8.hpp"
#include "wire.hpp"

namespace crdt {
namespace {

constexpr std::uint8_t kMagic[4] = {'C', 'R', 'D', 'T'};
// Version 1 bodies are plain; version 2 bodies (snapshots) are the plain
// body's length and its raw deflate stream. Both import.
constexpr std::uint8_t kPlainFormat = 1;
constexpr std::uint8_t kDeflatedFormat = 2;
// Snapshot bodies below this size stay plain: deflating them costs more time
// than the bytes it saves are worth, and stores deflate rows on their own.
constexpr std::size_t kDeflateFrom = 4096;
// Deflate cannot expand data more than about 1032 times; a body that claims
// more is refused before anything is allocated for it.
constexpr std::uint64_t kMaxInflateRatio = 1032;
constexpr std::size_t kFormatOffset = 4;
constexpr std::size_t kChecksumOffset = 6;
constexpr std::size_t kBodyOffset = 10;
constexpr int kMaxValueDepth = 64;
// Lists read from a blob reserve room for at most this many items at once,
// whatever count the blob claims: a forged count must not allocate more
// than the data could hold.
constexpr std::size_t kMaxReserved = 64;

enum ValueTag : std::uint8_t {
  kNull = 0, kTrue = 1, kFalse = 2, kF64 = 3, kI64 = 4, kBytes = 5, kString = 6, kList = 7,
  kMap = 8, kChild = 9,
};

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  return libdeflate_crc32(0, bytes.data(), bytes.size());
}

Error decode_error(std::string_view why) {
  return Error{ErrorKind::DecodeError, fmt::format("decode error: {}", why)};
}

// ---- writing ----

// Per peer of some changes, its first counter and the end of its changes.
struct PeerRange {
  PeerId peer;
  Counter start;
  Counter end;
};

// By peer; `change_of` reads a change from an element of `changes`. When
// `range_of` is given it receives, for each change, the index of its peer's range.
template <typename Changes, typename ChangeOf>
std::vector<PeerRange> peer_ranges(const Changes& changes, ChangeOf change_of,
                                   std::vector<std::uint32_t>* range_of = nullptr) {
  // The ranges are gathered in order of first use, then sorted. A history
  // has few peers and a change most often has the peer of the one before,
  // so a peer is looked for there first, then along the few ranges, and in
  // a map only once there are many.
  constexpr std::size_t kScannedPeers = 16;
  std::vector<PeerRange> found;
  std::unordered_map<PeerId, std::uint32_t> slot;
  std::vector<std::uint32_t> found_of;
  found_of.reserve(changes.size());
  std::uint32_t at = 0;
  for (const auto& element : changes) {
    const Change& c = change_of(element);
    if (found.empty() || found[at].peer != c.id.peer) {
      const auto fresh = static_cast<std::uint32_t>(found.size());
      if (found.size() <= kScannedPeers) {
        at = fresh;
        for (std::uint32_t i = 0; i < fresh; ++i)
          if (found[i].peer == c.id.peer) at = i;
      } else {
        if (slot.empty())
          for (std::uint32_t i = 0; i < fresh; ++i) slot.emplace(found[i].peer, i);
        at = slot.try_emplace(c.id.peer, fresh).first->second;
      }
      if (at == fresh) found.push_back({c.id.peer, c.id.counter, c.end()});
    }
    found[at].start = std::min(found[at].start, c.id.counter);
    found[at].end = std::max(found[at].end, c.end());
    found_of.push_back(at);
  }
  std::vector<std::uint32_t> order(found.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, {}, [&](std::uint32_t i) { return found[i].peer; });
  std::vector<PeerRange> ranges;
  ranges.reserve(found.size());
  std::vector<std::uint32_t> rank(found.size());
  for (std::uint32_t i : order) {
    rank[i] = static_cast<std::uint32_t>(ranges.size());
    ranges.push_back(found[i]);
  }
  if (range_of) {
    range_of->resize(found_of.size());
    for (std::size_t i = 0; i < found_of.size(); ++i) (*range_of)[i] = rank[found_of[i]];
  }
  return ranges;
}

class Encoder {
 public:
  // `ranges` are the peer ranges of `changes` and `range_of` the index of
  // each change's own range (see peer_ranges).
  Encoder(std::span<const Change* const> changes, const std::vector<ContainerState>& containers,
          const std::vector<PeerRange>& ranges, std::vector<std::uint32_t> range_of)
      : changes_(changes), containers_(&containers), change_peer_(std::move(range_of)) {
    container_slot_.assign(containers.size(), kNoSlot);
    // The peer table starts as the changes' own peers, sorted already; any
    // other peer an id names (a dependency, origin, deleted element or child
    // container of an update) joins it at the end.
    peers_.reserve(ranges.size());
    for (const PeerRange& r : ranges) peers_.push_back(r.peer);
    own_peers_ = peers_.size();
    op_keys_.reserve(changes.size() * 2);
    for (const Change* change : changes) {
      const Change& c = *change;
      // A change most often depends on its own peer or on the peer it
      // depended on before.
      for (const auto& d : c.deps)
        if (d.peer != c.id.peer) peer(d.peer);
      for (const auto& op : c.ops) {
        container(op.container);
        if (op.kind == OpKind::MapSet || op.kind == OpKind::MapDelete) op_keys_.push_back(key(op.key));
        if (op.origin && op.origin->peer != c.id.peer) peer(op.origin->peer);
        if (op.kind == OpKind::SeqDelete) peer(op.target.peer);
      }
    }
    for (auto index : container_order_) {
      const auto& id = (*containers_)[index].id;
      if (!id.is_root) peer(id.id.peer);
    }
    if (peers_.size() > ranges.size()) {
      std::ranges::sort(peers_);
      peers_.erase(std::unique(peers_.begin(), peers_.end()), peers_.end());
      // The changes' peers moved: their indexes are searched again.
      for (std::size_t i = 0; i < changes.size(); ++i)
        change_peer_[i] = static_cast<std::uint32_t>(peer_index(changes[i]->id.peer));
    }
  }

  // An encoder that goes on from `done`, which wrote a body: its tables grow
  // by what `more` (changes that follow done's in causal order) adds, and its
  // changes are `more`, written as if they followed done's in that body.
  // nullopt when that cannot give the body an encoder of the whole history
  // would write: a change of `more` names a peer outside done's peer table
  // (which is sorted, so a new peer moves the others), or a container of
  // done's table is another one in `containers`.
  static std::optional<Encoder> resume(const Encoder& done, std::span<const Change* const> more,
                                       const std::vector<ContainerState>& containers) {
    std::optional<Encoder> e(done);
    e->changes_ = more;
    e->containers_ = &containers;
    for (std::size_t i = 0; i < e->container_order_.size(); ++i) {
      const std::uint32_t index = e->container_order_[i];
      if (index >= containers.size() || !(containers[index].id == done.container_ids_[i])) return std::nullopt;
    }
    if (e->container_slot_.size() > containers.size()) {
      for (std::size_t i = containers.size(); i < e->container_slot_.size(); ++i)
        if (e->container_slot_[i] != kNoSlot) return std::nullopt;
    }
    e->container_slot_.resize(containers.size(), kNoSlot);
    e->op_keys_.clear();
    e->next_key_ = 0;
    e->change_peer_.clear();
    const std::size_t tabled = e->container_order_.size();
    const auto known = [&](PeerId p) { return std::ranges::binary_search(e->peers_, p); };
    for (const Change* change : more) {
      const Change& c = *change;
      if (!known(c.id.peer)) return std::nullopt;
      e->change_peer_.push_back(static_cast<std::uint32_t>(e->peer_index(c.id.peer)));
      for (const auto& d : c.deps)
        if (!known(d.peer)) return std::nullopt;
      for (const auto& op : c.ops) {
        if (op.container >= containers.size()) return std::nullopt;
        e->container(op.container);
        if (op.kind == OpKind::MapSet || op.kind == OpKind::MapDelete) e->op_keys_.push_back(e->key(op.key));
        if (op.origin && !known(op.origin->peer)) return std::nullopt;
        if (op.kind == OpKind::SeqDelete && !known(op.target.peer)) return std::nullopt;
      }
    }
    for (std::size_t i = tabled; i < e->container_order_.size(); ++i) {
      const auto& id = containers[e->container_order_[i]].id;
      if (!id.is_root && !known(id.id.peer)) return std::nullopt;
    }
    return e;
  }

  void write_body(wire::Writer& w) {
    write_tables(w);
    write_changes(w);
  }

  void write_tables(wire::Writer& w) {
    w.uleb(peers_.size());
    for (auto p : peers_) w.uleb(p);
    w.uleb(container_order_.size());
    for (auto index : container_order_) {
      const auto& id = (*containers_)[index].id;
      w.u8(static_cast<std::uint8_t>((id.is_root ? 0 : 4) | static_cast<std::uint8_t>(id.type)));
      if (id.is_root) {
        w.str(id.name);
      } else {
        write_id(w, id.id);
      }
    }
    w.uleb(keys_.size());
    for (const auto* k : keys_) w.str(*k);
  }

  void write_changes(wire::Writer& w) {
    for (std::size_t i = 0; i < changes_.size(); ++i) write_change(w, *changes_[i], change_peer_[i]);
  }

  // The heap bytes of its tables, once detached.
  std::size_t bytes() const {
    return container_ids_.capacity() * sizeof(ContainerId) + peers_.capacity() * sizeof(PeerId) +
           container_order_.capacity() * sizeof(std::uint32_t) + container_slot_.capacity() * sizeof(std::uint32_t) +
           keys_.capacity() * sizeof(void*) + key_tags_.capacity() * sizeof(std::uint64_t) +
           key_slot_.size() * (sizeof(std::string_view) + 4 * sizeof(void*));
  }

  // Lets go of the changes and containers it was given, keeping the tables
  // it wrote (whose keys point into the changes: whoever keeps the encoder
  // keeps those changes alive) and the ids of its containers, for resume.
  void detach() {
    changes_ = {};
    container_ids_.clear();
    for (auto index : container_order_) container_ids_.push_back((*containers_)[index].id);
    containers_ = nullptr;
    op_keys_.clear();
    op_keys_.shrink_to_fit();
    change_peer_.clear();
    change_peer_.shrink_to_fit();
  }

 private:
  // Notes a peer an id names besides the changes' own.
  void peer(PeerId p) {
    if (p == last_noted_) return;
    last_noted_ = p;
    if (!std::ranges::binary_search(std::span(peers_).first(own_peers_), p)) peers_.push_back(p);
  }
  std::uint32_t key(const std::string& k) {
    // Documents hold few keys, often long ones with a common start (URLs):
    // while they are few they are told apart by length and last byte, then
    // compared, instead of hashed.
    const std::uint64_t tag = (std::uint64_t{k.size()} << 8) | (k.empty() ? 0 : static_cast<std::uint8_t>(k.back()));
    if (key_slot_.empty()) {
      for (std::size_t i = 0; i < key_tags_.size(); ++i)
        if (key_tags_[i] == tag && *keys_[i] == k) return static_cast<std::uint32_t>(i);
      if (keys_.size() < kScannedKeys) {
        key_tags_.push_back(tag);
        keys_.push_back(&k);
        return static_cast<std::uint32_t>(keys_.size() - 1);
      }
      for (std::size_t i = 0; i < keys_.size(); ++i) key_slot_.emplace(*keys_[i], static_cast<std::uint32_t>(i));
    }
    auto [it, fresh] = key_slot_.emplace(k, static_cast<std::uint32_t>(keys_.size()));
    if (fresh) keys_.push_back(&k);
    return it->second;
  }
  void container(std::uint32_t index) {
    std::uint32_t& slot = container_slot_.at(index);
    if (slot != kNoSlot) return;
    slot = static_cast<std::uint32_t>(container_order_.size());
    container_order_.push_back(index);
  }
  // Every peer written was gathered into the table first.
  std::size_t peer_index(PeerId p) const {
    return static_cast<std::size_t>(std::ranges::lower_bound(peers_, p) - peers_.begin());
  }
  void write_id(wire::Writer& w, const Id& id) const {
    w.uleb(peer_index(id.peer));
    w.uleb(static_cast<std::uint32_t>(id.counter));
  }
  // A dependency most often names the peer of the change written before.
  void write_dep(wire::Writer& w, const Id& id) {
    if (id.peer != last_peer_) {
      last_peer_ = id.peer;
      last_peer_index_ = peer_index(id.peer);
    }
    w.uleb(last_peer_index_);
    w.uleb(static_cast<std::uint32_t>(id.counter));
  }
  void write_origin(wire::Writer& w, const std::optional<Id>& origin) {
    if (!origin) {
      w.uleb(0);
      return;
    }
    w.uleb(peer_index(origin->peer) + 1);
    w.uleb(static_cast<std::uint32_t>(origin->counter));
  }

  void write_change(wire::Writer& w, const Change& c, std::uint32_t peer_slot) {
    w.uleb(peer_slot);
    w.uleb(static_cast<std::uint32_t>(c.id.counter));
    w.uleb(c.lamport);
    w.sleb(c.timestamp);
    if (c.message) {
      w.uleb(c.message->size() + 1);
      w.raw({reinterpret_cast<const std::uint8_t*>(c.message->data()), c.message->size()});
    } else {
      w.uleb(0);
    }
    w.uleb(c.deps.size());
    for (const auto& d : c.deps) write_dep(w, d);
    last_peer_ = c.id.peer;
    last_peer_index_ = peer_slot;
    w.uleb(c.ops.size());
    for (const auto& op : c.ops) {
      // Container slot and kind share one integer: small documents spend one byte.
      w.uleb((std::uint64_t{container_slot_.at(op.container)} << 3) | static_cast<std::uint8_t>(op.kind));
      switch (op.kind) {
        case OpKind::MapSet:
          w.uleb(op_keys_[next_key_++]);
          write_value(w, op.value, true);
          break;
        case OpKind::MapDelete: w.uleb(op_keys_[next_key_++]); break;
        case OpKind::TextInsert: {
          write_origin(w, op.origin);
          w.str(wire::utf8_encode(op.text));
          break;
        }
        case OpKind::ListInsert:
          write_origin(w, op.origin);
          w.uleb(op.values.size());
          for (const auto& v : op.values) write_value(w, v, true);
          break;
        case OpKind::SeqDelete:
          write_id(w, op.target);
          w.uleb(static_cast<std::uint32_t>(op.del_len));
          break;
      }
    }
  }

  static void write_value(wire::Writer& w, const Value& v, bool top) {
    switch (v.kind()) {
      case Value::Kind::Null: w.u8(kNull); break;
      case Value::Kind::Bool: w.u8(*v.as_bool() ? kTrue : kFalse); break;
      case Value::Kind::Double: w.u8(kF64); w.f64(*v.as_double()); break;
      case Value::Kind::I64: w.u8(kI64); w.sleb(*v.as_i64()); break;
      case Value::Kind::Bytes:
        w.u8(kBytes);
        w.uleb(v.as_bytes()->size());
        w.raw(*v.as_bytes());
        break;
      case Value::Kind::String: w.u8(kString); w.str(*v.as_string()); break;
      case Value::Kind::List:
        w.u8(kList);
        w.uleb(v.as_list()->size());
        for (const auto& e : *v.as_list()) write_value(w, e, false);
        break;
      case Value::Kind::Map:
        w.u8(kMap);
        w.uleb(v.as_map()->size());
        for (const auto& [k, e] : *v.as_map()) {
          w.str(k);
          write_value(w, e, false);
        }
        break;
      case Value::Kind::Container:
        // Only a write that creates a child container holds one; its id is
        // the operation's own id, so the type is all that is written.
        (void)top;
        w.u8(kChild);
        w.u8(static_cast<std::uint8_t>(v.as_container()->type));
        break;
    }
  }

  std::span<const Change* const> changes_;
  const std::vector<ContainerState>* containers_;
  // Once detached: the id of each container of the table, in its order.
  std::vector<ContainerId> container_ids_;
  std::vector<PeerId> peers_;  // ascending once gathered
  // While gathering: how many of peers_ are the changes' own, and the last peer noted.
  std::size_t own_peers_ = 0;
  std::optional<PeerId> last_noted_;
  // The peer table index of each change's peer, by position.
  std::vector<std::uint32_t> change_peer_;
  // The peer of the last id written and its index.
  std::optional<PeerId> last_peer_;
  std::size_t last_peer_index_ = 0;
  std::vector<std::uint32_t> container_order_;
  // Slot of each of the document's containers in the written table, by index.
  static constexpr std::uint32_t kNoSlot = ~std::uint32_t{0};
  std::vector<std::uint32_t> container_slot_;
  std::vector<const std::string*> keys_;
  // Length and last byte of each key, while there are few.
  static constexpr std::size_t kScannedKeys = 16;
  std::vector<std::uint64_t> key_tags_;
  // Views of the operations' own key texts, which outlive the encoder; used
  // once there are many keys.
  std::unordered_map<std::string_view, std::uint32_t> key_slot_;
  // The key slot of every map operation, in the order they are written.
  std::vector<std::uint32_t> op_keys_;
  std::size_t next_key_ = 0;
};

// ---- reading ----

Counter read_counter(wire::Reader& r) {
  std::uint64_t v = r.uleb();
  if (v > static_cast<std::uint64_t>(std::numeric_limits<Counter>::max())) {
    r.fail("counter out of range");
    return 0;
  }
  return static_cast<Counter>(v);
}

// Peers in ascending order; `ends` refuses counters of 0.
std::map<PeerId, Counter> read_counters(wire::Reader& r, bool ends) {
  std::map<PeerId, Counter> out;
  std::size_t n = r.count();
  for (std::size_t i = 0; i < n && r.ok(); ++i) {
    PeerId peer = r.uleb();
    Counter c = read_counter(r);
    if ((ends && c <= 0) || (!out.empty() && out.rbegin()->first >= peer)) {
      r.fail("malformed version vector");
    }
    out.emplace(peer, c);
  }
  return out;
}

struct Header {
  BlobMeta meta;
  bool deflated = false;
  std::size_t body_offset = 0;
};

Result<Header> read_header(std::span<const std::uint8_t> blob, bool verify_checksum) {
  if (blob.size() < kBodyOffset || !std::equal(kMagic, kMagic + 4, blob.begin())) {
    return std::unexpected(decode_error("not a CRDT blob"));
  }
  if (blob[kFormatOffset] != kPlainFormat && blob[kFormatOffset] != kDeflatedFormat) {
    return std::unexpected(decode_error(fmt::format("unsupported format version {}", blob[kFormatOffset])));
  }
  if (blob[5] != static_cast<std::uint8_t>(BlobMode::Snapshot) &&
      blob[5] != static_cast<std::uint8_t>(BlobMode::Updates)) {
    return std::unexpected(decode_error(fmt::format("unknown blob mode {}", blob[5])));
  }
  if (verify_checksum) {
    wire::Reader sum(blob.subspan(kChecksumOffset, 4));
    if (sum.u32le() != crc32_of(blob.subspan(kBodyOffset))) {
      return std::unexpected(Error{ErrorKind::ChecksumMismatch, "checksum mismatch: the blob is corrupted"});
    }
  }
  wire::Reader r(blob.subspan(kBodyOffset));
  Header h;
  h.meta.mode = static_cast<BlobMode>(blob[5]);
  h.deflated = blob[kFormatOffset] == kDeflatedFormat;
  h.meta.start = read_counters(r, false);
  for (const auto& [peer, end] : read_counters(r, true)) h.meta.end.set(peer, end);
  std::uint64_t count = r.uleb();
  if (count > r.remaining()) r.fail("change count larger than the data");
  h.meta.change_count = static_cast<std::uint32_t>(count);
  if (!r.ok()) return std::unexpected(decode_error(r.error()));
  h.body_offset = kBodyOffset + r.position();
  return h;
}

class Decoder {
 public:
  explicit Decoder(wire::Reader& r) : r_(r) {}

  bool read_tables(DecodedBlob& out) {
    std::size_t np = r_.count();
    for (std::size_t i = 0; i < np && r_.ok(); ++i) peers_.push_back(r_.uleb());
    std::size_t nc = r_.count();
    for (std::size_t i = 0; i < nc && r_.ok(); ++i) {
      std::uint8_t tag = r_.u8();
      auto type = static_cast<ContainerType>(tag & 3);
      if ((tag & 3) > 2 || (tag & ~7u) != 0) {
        r_.fail("unknown container kind");
        break;
      }
      if (tag & 4) {
        Id id = read_id();
        out.containers.push_back(ContainerId::child(id, type));
      } else {
        out.containers.push_back(ContainerId::root(std::string(r_.text()), type));
      }
    }
    containers_ = &out.containers;
    std::size_t nk = r_.count();
    for (std::size_t i = 0; i < nk && r_.ok(); ++i) keys_.emplace_back(r_.text());
    return r_.ok();
  }

  bool read_change(Change& c) {
    c.id = read_id();
    std::uint64_t lamport = r_.uleb();
    if (lamport > std::numeric_limits<Lamport>::max()) r_.fail("lamport out of range");
    c.lamport = static_cast<Lamport>(lamport);
    c.timestamp = r_.sleb();
    std::uint64_t msg = r_.uleb();
    if (msg > 0) {
      if (msg - 1 > r_.remaining()) {
        r_.fail("message longer than the data");
        return false;
      }
      auto b = r_.raw(static_cast<std::size_t>(msg - 1));
      c.message = std::string(reinterpret_cast<const char*>(b.data()), b.size());
      if (r_.ok() && !platform::utf8::is_valid(*c.message)) r_.fail("malformed text");
    }
    std::size_t nd = r_.count();
    c.deps.reserve(std::min(nd, kMaxReserved));
    for (std::size_t i = 0; i < nd && r_.ok(); ++i) c.deps.push_back(read_id());
    std::size_t no = r_.count();
    if (no == 0) r_.fail("change without operations");
    c.ops.reserve(std::min(no, kMaxReserved));
    std::int64_t counter = c.id.counter;
    for (std::size_t i = 0; i < no && r_.ok(); ++i) {
      Op op;
      op.counter = static_cast<Counter>(counter);
      if (!read_op(op, c.id.peer)) return false;
      counter += op.len();
      if (counter > std::numeric_limits<Counter>::max()) r_.fail("counter out of range");
      c.ops.push_back(std::move(op));
    }
    if (r_.ok() && static_cast<std::uint64_t>(c.lamport) + static_cast<std::uint64_t>(c.len()) >
                       std::numeric_limits<Lamport>::max()) {
      r_.fail("lamport out of range");
    }
    return r_.ok();
  }

 private:
  PeerId read_peer() {
    std::uint64_t i = r_.uleb();
    if (i >= peers_.size()) {
      r_.fail("peer index out of range");
      return 0;
    }
    return peers_[i];
  }
  Id read_id() {
    PeerId p = read_peer();
    return Id{p, read_counter(r_)};
  }
  std::optional<Id> read_origin() {
    std::uint64_t i = r_.uleb();
    if (i == 0) return std::nullopt;
    if (i > peers_.size()) {
      r_.fail("peer index out of range");
      return std::nullopt;
    }
    return Id{peers_[i - 1], read_counter(r_)};
  }

  std::string read_key() {
    std::uint64_t i = r_.uleb();
    if (i >= keys_.size()) {
      r_.fail("key index out of range");
      return {};
    }
    return std::string(keys_[i]);
  }

  bool read_op(Op& op, PeerId peer) {
    std::uint64_t head = r_.uleb();
    std::uint64_t ci = head >> 3;
    if (ci >= containers_->size()) {
      r_.fail("container index out of range");
      return false;
    }
    op.container = static_cast<std::uint32_t>(ci);
    ContainerType type = (*containers_)[ci].type;
    op.kind = static_cast<OpKind>(head & 7);
    bool fits = false;
    switch (op.kind) {
      case OpKind::MapSet:
        fits = type == ContainerType::Map;
        op.key = read_key();
        op.value = read_value(0, Id{peer, op.counter});
        break;
      case OpKind::MapDelete:
        fits = type == ContainerType::Map;
        op.key = read_key();
        break;
      case OpKind::TextInsert: {
        fits = type == ContainerType::Text;
        op.origin = read_origin();
        auto chars = wire::utf8_decode(r_.str());
        if (!chars || chars->empty()) {
          r_.fail("malformed text");
          return false;
        }
        op.text = std::move(*chars);
        break;
      }
      case OpKind::ListInsert: {
        fits = type == ContainerType::List;
        op.origin = read_origin();
        std::size_t n = r_.count();
        if (n == 0) r_.fail("empty insert");
        for (std::size_t i = 0; i < n && r_.ok(); ++i) {
          op.values.push_back(read_value(0, Id{peer, op.counter + static_cast<Counter>(i)}));
        }
        break;
      }
      case OpKind::SeqDelete:
        fits = type != ContainerType::Map;
        op.target = read_id();
        op.del_len = read_counter(r_);
        if (op.del_len <= 0 ||
            static_cast<std::int64_t>(op.target.counter) + op.del_len > std::numeric_limits<Counter>::max()) {
          r_.fail("malformed delete");
        }
        break;
      default: r_.fail("unknown operation kind"); return false;
    }
    if (r_.ok() && !fits) r_.fail("operation does not fit its container");
    return r_.ok();
  }

  // `self` is the id of the element or write holding the value: a child
  // container created there takes it as its id.
  Value read_value(int depth, Id self) {
    if (depth > kMaxValueDepth) {
      r_.fail("value nested too deeply");
      return {};
    }
    switch (r_.u8()) {
      case kNull: return {};
      case kTrue: return true;
      case kFalse: return false;
      case kF64: return r_.f64();
      case kI64: return static_cast<std::int64_t>(r_.sleb());
      case kBytes: {
        auto b = r_.raw(r_.count());
        return Bytes(b.begin(), b.end());
      }
      case kString: return std::string(r_.text());
      case kList: {
        ValueList list;
        std::size_t n = r_.count();
        for (std::size_t i = 0; i < n && r_.ok(); ++i) list.push_back(read_value(depth + 1, self));
        return list;
      }
      case kMap: {
        ValueMap map;
        std::size_t n = r_.count();
        for (std::size_t i = 0; i < n && r_.ok(); ++i) {
          std::string key(r_.text());
          Value v = read_value(depth + 1, self);
          if (!map.emplace(std::move(key), std::move(v)).second) r_.fail("duplicate map key");
        }
        return map;
      }
      case kChild: {
        std::uint8_t type = r_.u8();
        if (depth != 0 || type > 2) {
          r_.fail("misplaced container value");
          return {};
        }
        return ContainerId::child(self, static_cast<ContainerType>(type));
      }
      default: r_.fail("unknown value tag"); return {};
    }
  }

  wire::Reader& r_;
  std::vector<PeerId> peers_;
  const std::vector<ContainerId>* containers_ = nullptr;
  std::vector<std::string_view> keys_;
};

}  // namespace

namespace {

// Snapshot bodies are deflated in pieces. Each piece is compressed on its
// own with the kWindow bytes of body before it as its dictionary, and every
// piece but the last ends on a byte boundary (a sync flush), so the pieces
// side by side are one raw deflate stream that any reader inflates. Where
// pieces begin and end follows from the body's length alone, and so do the
// bytes. What the pieces buy: a record saved again and again exports its
// whole history after every save, all of it but the last piece or two
// compressed for the export before, so a piece this thread compressed for a
// body with the same bytes there is taken as it was. The body is cut into
// large pieces (which cost little more than one stream over the same bytes)
// up to the last kLargePiece boundary before its end, and what is left into
// small ones, so that the few pieces a longer history changes are small.
constexpr std::size_t kLargePiece = 256 * 1024;
constexpr std::size_t kSmallPiece = 16 * 1024;
constexpr std::size_t kWindow = 16 * 1024;
constexpr int kDeflateLevel = 1;

// Where each piece of a body of `length` bytes (at least one) ends.
std::vector<std::size_t> piece_ends(std::size_t length) {
  std::vector<std::size_t> ends;
  const std::size_t large_end = (length - 1) / kLargePiece * kLargePiece;
  for (std::size_t at = kLargePiece; at <= large_end; at += kLargePiece) ends.push_back(at);
  for (std::size_t at = large_end + kSmallPiece; at < length; at += kSmallPiece) ends.push_back(at);
  ends.push_back(length);
  return ends;
}

// Room for `size` bytes of a body kept for the next export, with some to
// spare: the next body is the same one grown by a few changes, and each new
// buffer of a large body costs its page faults.
std::size_t with_headroom(std::size_t size) { return size + size / 8 + 4096; }

// A raw deflate stream kept per thread and reset for every piece: setting
// one up costs more than compressing a piece. nullptr when zlib has no
// memory for one; the next call tries again.
z_stream* piece_deflater() {
  struct Owned {
    std::optional<z_stream> z;
    ~Owned() {
      if (z) deflateEnd(&*z);
    }
  };
  thread_local Owned owned;
  if (owned.z) return deflateReset(&*owned.z) == Z_OK ? &*owned.z : nullptr;
  owned.z.emplace();
  if (deflateInit2(&*owned.z, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    owned.z.reset();
    return nullptr;
  }
  return &*owned.z;
}

// Compresses the piece [start, end) of `body` onto the end of `out`; false
// when zlib fails (no memory), with `out` as it was.
template <typename Out>
bool deflate_piece(std::span<const std::uint8_t> body, std::size_t start, std::size_t end, Out& out) {
  z_stream* z = piece_deflater();
  if (!z) return false;
  const std::size_t length = end - start;
  const bool last = end == body.size();
  const std::size_t window = std::min(kWindow, start);
  if (window > 0 && deflateSetDictionary(z, body.data() + start - window, static_cast<uInt>(window)) != Z_OK)
    return false;
  // The bound covers a finished stream; a sync flush adds an empty stored
  // block (5 bytes) and at most a few bits before it.
  const std::size_t bound = deflateBound(z, static_cast<uLong>(length)) + 16;
  const std::size_t at = out.size();
  out.resize(at + bound);
  z->next_in = const_cast<Bytef*>(body.data() + start);
  z->avail_in = static_cast<uInt>(length);
  z->next_out = out.data() + at;
  z->avail_out = static_cast<uInt>(bound);
  const int rc = deflate(z, last ? Z_FINISH : Z_SYNC_FLUSH);
  if (rc != (last ? Z_STREAM_END : Z_OK) || z->avail_in != 0) {
    out.resize(at);
    return false;
  }
  out.resize(at + bound - z->avail_out);
  return true;
}

// The pieces of a body, but the last, compressed side by side: piece i is
// plain bytes [plain_ends[i-1], plain_ends[i]) of the body and compressed
// bytes [packed_ends[i-1], packed_ends[i]).
struct PackedPieces {
  std::vector<std::size_t> plain_ends;
  std::vector<std::uint8_t> packed;
  std::vector<std::size_t> packed_ends;

  // How many of the first pieces of `body` (cut at `ends`), never its last,
  // are these pieces of `earlier`, the body they were compressed from.
  std::size_t shared(std::span<const std::uint8_t> earlier, std::span<const std::uint8_t> body,
                     const std::vector<std::size_t>& ends) const {
    const std::size_t usable = std::min(plain_ends.size(), ends.size() - 1);
    std::size_t n = 0;
    for (std::size_t start = 0; n < usable && plain_ends[n] == ends[n]; start = ends[n++])
      if (std::memcmp(earlier.data() + start, body.data() + start, ends[n] - start) != 0) break;
    return n;
  }
};

// The body's length, then its raw deflate stream (no zlib wrapper: the blob
// has its own checksum). `pieces` come in as those of `earlier` (a body this
// thread deflated, or empty) and go out as those of `raw`: the ones they
// share are taken as they are. False, with nothing written, when zlib cannot
// compress: the body then stays plain, which every reader takes.
bool deflate_into(wire::Writer& w, std::span<const std::uint8_t> raw, std::span<const std::uint8_t> earlier,
                  PackedPieces& pieces) {
  const std::vector<std::size_t> ends = piece_ends(raw.size());
  const std::size_t reused = pieces.shared(earlier, raw, ends);
  pieces.plain_ends.resize(reused);
  pieces.packed_ends.resize(reused);
  pieces.packed.resize(reused == 0 ? 0 : pieces.packed_ends.back());
  for (std::size_t i = reused; i + 1 < ends.size(); ++i) {
    if (!deflate_piece(raw, i == 0 ? 0 : ends[i - 1], ends[i], pieces.packed)) return false;
    pieces.plain_ends.push_back(ends[i]);
    pieces.packed_ends.push_back(pieces.packed.size());
  }
  std::vector<std::uint8_t> tail;
  if (!deflate_piece(raw, ends.size() == 1 ? 0 : ends[ends.size() - 2], raw.size(), tail)) return false;
  w.uleb(raw.size());
  w.raw(pieces.packed);
  w.raw(tail);
  return true;
}

// A decompressor kept per thread; nullptr when there is no memory for one.
libdeflate_decompressor* inflater() {
  struct Owned {
    libdeflate_decompressor* d = nullptr;
    ~Owned() { libdeflate_free_decompressor(d); }
  };
  thread_local Owned owned;
  if (!owned.d) owned.d = libdeflate_alloc_decompressor();
  return owned.d;
}

// Inflates a deflated body into `out` and gives the plain body; nullopt when
// the stream is damaged, does not end exactly at the end of the input or
// does not give exactly the length it announces. The stream is inflated in
// one pass into room for the announced length: `out` leaves new room
// unwritten, so of a false length only the pages the stream really fills
// take memory.
std::optional<std::span<const std::uint8_t>> inflate_body(std::span<const std::uint8_t> in, wire::Storage& out) {
  wire::Reader r(in);
  std::uint64_t size = r.uleb();
  auto stream = in.subspan(std::min(r.position(), in.size()));
  if (!r.ok() || size > std::numeric_limits<std::uint32_t>::max() ||
      stream.size() > std::numeric_limits<std::uint32_t>::max() || size > stream.size() * kMaxInflateRatio + 64) {
    return std::nullopt;
  }
  libdeflate_decompressor* d = inflater();
  if (!d) return std::nullopt;
  const auto length = static_cast<std::size_t>(size);
  if (out.size() < length) {
    // A length the process cannot even reserve room for is refused.
    try {
      wire::Storage(length).swap(out);
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
  }
  std::size_t read = 0;
  std::size_t given = 0;
  if (libdeflate_deflate_decompress_ex(d, stream.data(), stream.size(), out.data(), length, &read, &given) !=
          LIBDEFLATE_SUCCESS ||
      read != stream.size() || given != length) {
    return std::nullopt;
  }
  return std::span<const std::uint8_t>(out.data(), length);
}

// A thread's buffers for writing blobs: they keep their storage from one
// export to the next (a large history is exported again and again, and new
// memory costs its page faults each time), unless it grew so large that
// holding it would waste memory. `inflated` holds the plain body of a
// deflated blob while it is read.
struct Scratch {
  wire::Storage plain;
  wire::Storage packed;
  wire::Storage inflated;
  static Scratch& of_thread() {
    thread_local Scratch scratch;
    return scratch;
  }
  void trim() {
    constexpr std::size_t kMaxKept = std::size_t{8} << 20;
    for (auto* buffer : {&plain, &packed, &inflated})
      if (buffer->size() > kMaxKept) wire::Storage().swap(*buffer);
  }
};

}  // namespace

namespace {

// Writes the blob's start up to its change count: magic, format, mode, room
// for the checksum and the version vectors of `ranges`.
void write_head(wire::Writer& w, BlobMode mode, const std::vector<PeerRange>& ranges, std::size_t change_count) {
  w.raw(kMagic);
  w.u8(kPlainFormat);
  w.u8(static_cast<std::uint8_t>(mode));
  w.u32le(0);  // the checksum, once the rest is written
  // The start and end version vectors (an end of 0 is never stored).
  w.uleb(ranges.size());
  for (const PeerRange& r : ranges) {
    w.uleb(r.peer);
    w.uleb(static_cast<std::uint32_t>(r.start));
  }
  w.uleb(static_cast<std::uint64_t>(std::ranges::count_if(ranges, [](const PeerRange& r) { return r.end > 0; })));
  for (const PeerRange& r : ranges) {
    if (r.end <= 0) continue;
    w.uleb(r.peer);
    w.uleb(static_cast<std::uint32_t>(r.end));
  }
  w.uleb(change_count);
}

// The blob of the plain bytes `out` (whose body starts at `body_start`),
// deflated when it is a large enough snapshot and that makes it smaller,
// under its checksum. `out` may be this thread's scratch: the caller trims
// it. `pieces` (see deflate_into) come in as those of `earlier` and go out as
// those of this body.
std::vector<std::uint8_t> finish_blob(BlobMode mode, std::span<const std::uint8_t> out, std::size_t body_start,
                                      std::span<const std::uint8_t> earlier, PackedPieces& pieces) {
  Scratch& scratch = Scratch::of_thread();
  // Snapshots are stored and copied whole, so a large one is deflated when
  // that makes it smaller; updates stay plain (they are small, and every
  // older reader takes them).
  std::vector<std::uint8_t> blob;
  if (mode != BlobMode::Snapshot || out.size() - body_start < kDeflateFrom) {
    // No pieces of this body were compressed.
    pieces = {};
  } else {
    wire::Writer packed(scratch.packed);
    const bool packed_body = deflate_into(packed, out.subspan(body_start), earlier, pieces);
    const auto deflated = packed.bytes();
    if (packed_body && deflated.size() < out.size() - body_start) {
      blob.reserve(body_start + deflated.size());
      blob.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(body_start));
      blob.insert(blob.end(), deflated.begin(), deflated.end());
      blob[kFormatOffset] = kDeflatedFormat;
    }
  }
  if (blob.empty()) blob.assign(out.begin(), out.end());
  std::uint32_t crc = crc32_of(std::span(blob).subspan(kBodyOffset));
  for (int i = 0; i < 4; ++i) blob[kChecksumOffset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  return blob;
}

bool causally_before(const Change* a, const Change* b) {
  if (a->lamport != b->lamport) return a->lamport < b->lamport;
  return a->id < b->id;
}

// A history this thread wrote a snapshot of, with what it takes to write a
// longer one that begins with it without encoding those changes again: a
// record saved again and again exports its whole history after every save,
// and only the save's own changes are new.
struct EncodedHistory {
  // The history in causal order; it keeps the changes alive, which the
  // encoder's tables and `by_id` point into.
  std::shared_ptr<const std::vector<std::shared_ptr<const Change>>> in_order;
  // The same changes as the document held them, by (peer, first counter).
  std::vector<const Change*> by_id;
  std::vector<PeerRange> ranges;
  // The encoder once it wrote the body, detached.
  std::optional<Encoder> encoder;
  // The body, where its changes begin in it, and its compressed pieces.
  wire::Storage body;
  std::size_t body_size = 0;
  std::size_t changes_from = 0;
  PackedPieces pieces;

  std::span<const std::uint8_t> plain() const { return {body.data(), body_size}; }
  std::size_t bytes() const {
    return body.size() + pieces.packed.capacity() +
           (pieces.plain_ends.capacity() + pieces.packed_ends.capacity()) * sizeof(std::size_t) +
           by_id.capacity() * sizeof(void*) + in_order->capacity() * sizeof(in_order->front()) +
           ranges.capacity() * sizeof(PeerRange) + (encoder ? encoder->bytes() : 0);
  }
  // Whether no document holds these changes any more: its newest is held
  // by nothing but this history's own list. A later history of a document
  // holds every change of an earlier one, so none can grow from it again.
  bool orphaned() const { return in_order->empty() || in_order->back().use_count() == 1; }

  // The changes of `history` (a document's, by (peer, first counter)) this
  // one lacks, in causal order, when it holds a part of `history` that
  // comes first in causal order; nullopt otherwise. Changes count as the
  // same only as the same objects, which this one keeps alive.
  std::optional<std::vector<const std::shared_ptr<const Change>*>> lacking(DocState::ChangeList history) const {
    if (by_id.size() > history.size()) return std::nullopt;
    std::vector<const std::shared_ptr<const Change>*> more;
    std::size_t matched = 0;
    for (const auto& c : history) {
      if (matched < by_id.size() && c.get() == by_id[matched]) {
        ++matched;
      } else {
        more.push_back(&c);
      }
    }
    if (matched != by_id.size()) return std::nullopt;
    std::ranges::sort(more, [](const auto* a, const auto* b) { return causally_before(a->get(), b->get()); });
    if (!more.empty() && !in_order->empty() && !causally_before(in_order->back().get(), more.front()->get()))
      return std::nullopt;
    return more;
  }
};

// This thread keeps at most kEncodedHistories of them, and kMaxEncodedBytes
// of bodies, compressed pieces, change lists and tables together; the latest
// first. One is kept per document that grows, so that documents saved in
// turn (the records of a household, written on one thread in queue order)
// each go on from their own. The changes themselves are the documents'
// (shared with the thread's remembered exports, see doc.cpp): a history no
// document holds any more is let go, so what is kept here never keeps a
// document alive. Every thread's bytes add up in kept_bytes, which the
// bounds of whoever keeps documents count in.
constexpr std::size_t kEncodedHistories = 16;
constexpr std::size_t kMaxEncodedBytes = std::size_t{16} << 20;

std::atomic<std::size_t> all_kept_bytes{0};

struct KeptHistories {
  std::deque<EncodedHistory> list;
  KeptShare share;

  // Lets go of histories no document holds, then publishes the bytes held.
  void recount() {
    std::erase_if(list, [](const EncodedHistory& h) { return h.orphaned(); });
    std::size_t now = 0;
    for (const auto& h : list) now += h.bytes();
    share.publish(now);
  }
};

KeptHistories& encoded_histories() {
  thread_local KeptHistories kept;
  return kept;
}

// Puts `latest` first among this thread's histories, unless it alone is
// larger than kMaxEncodedBytes, and lets the oldest go until those bounds hold.
void keep_latest(std::deque<EncodedHistory>& kept, EncodedHistory latest) {
  if (latest.bytes() > kMaxEncodedBytes) return;
  kept.push_front(std::move(latest));
  std::size_t held = 0;
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    held += it->bytes();
    if (held > kMaxEncodedBytes || it - kept.begin() >= static_cast<std::ptrdiff_t>(kEncodedHistories)) {
      kept.erase(it, kept.end());
      return;
    }
  }
}

}  // namespace

std::vector<std::uint8_t> encode_blob(BlobMode mode, const std::vector<const Change*>& changes,
                                      const std::vector<ContainerState>& containers) {
  std::vector<std::uint32_t> range_of;
  const std::vector<PeerRange> ranges =
      peer_ranges(changes, [](const Change* c) -> const Change& { return *c; }, &range_of);
  // The blob is written into this thread's scratch buffer and copied once
  // into a vector of its exact size.
  Scratch& scratch = Scratch::of_thread();
  wire::Writer w(scratch.plain);
  write_head(w, mode, ranges, changes.size());
  const std::size_t body_start = w.size();
  Encoder(changes, containers, ranges, std::move(range_of)).write_body(w);
  PackedPieces none;
  std::vector<std::uint8_t> blob = finish_blob(mode, w.bytes(), body_start, {}, none);
  scratch.trim();
  return blob;
}

std::vector<std::uint8_t> encode_snapshot(DocState::ChangeList history, const std::vector<ContainerState>& containers,
                                          std::shared_ptr<const std::vector<std::shared_ptr<const Change>>>& in_order) {
  KeptHistories& kept = encoded_histories();
  kept.recount();
  auto& known = kept.list;
  // The latest history this one begins with, what it lacks, and the encoder
  // that goes on from it.
  auto base = known.end();
  std::vector<const Change*> more;
  std::optional<Encoder> encoder;
  auto grown = std::make_shared<std::vector<std::shared_ptr<const Change>>>();
  for (auto it = known.begin(); it != known.end(); ++it) {
    auto lacking = it->lacking(history);
    if (!lacking) continue;
    more.clear();
    for (const auto* c : *lacking) more.push_back(c->get());
    encoder = Encoder::resume(*it->encoder, more, containers);
    if (!encoder) continue;
    base = it;
    grown->reserve(it->in_order->size() + more.size());
    grown->assign(it->in_order->begin(), it->in_order->end());
    for (const auto* c : *lacking) grown->push_back(*c);
    break;
  }

  EncodedHistory done;
  Scratch& scratch = Scratch::of_thread();
  wire::Writer w(scratch.plain);
  // The changes of a history encoded whole, which the encoder reads.
  std::vector<const Change*> changes;
  if (encoder) {
    // The ranges grow by the new changes; a peer new to them (named before
    // only by ids, so in the peer table already) joins them in order.
    done.ranges = base->ranges;
    for (const Change* c : more) {
      auto at = std::ranges::lower_bound(done.ranges, c->id.peer, {}, &PeerRange::peer);
      if (at == done.ranges.end() || at->peer != c->id.peer) {
        done.ranges.insert(at, PeerRange{c->id.peer, c->id.counter, c->end()});
      } else {
        at->start = std::min(at->start, c->id.counter);
        at->end = std::max(at->end, c->end());
      }
    }
  } else {
    grown->assign(history.begin(), history.end());
    std::ranges::sort(*grown, [](const auto& a, const auto& b) { return causally_before(a.get(), b.get()); });
    changes.reserve(grown->size());
    for (const auto& c : *grown) changes.push_back(c.get());
    std::vector<std::uint32_t> range_of;
    done.ranges = peer_ranges(changes, [](const Change* c) -> const Change& { return *c; }, &range_of);
    encoder.emplace(changes, containers, done.ranges, std::move(range_of));
  }
  write_head(w, BlobMode::Snapshot, done.ranges, grown->size());
  const std::size_t body_start = w.size();
  encoder->write_tables(w);
  done.changes_from = w.size() - body_start;
  // A resumed encoder writes only the new changes, after those of the body
  // it goes on from.
  if (base != known.end()) w.raw(base->plain().subspan(base->changes_from));
  encoder->write_changes(w);
  // The body is deflated taking what it can of the pieces of the body it
  // grew from, or else of the latest body that shares some.
  const auto body = w.bytes().subspan(body_start);
  auto earlier = base;
  if (earlier == known.end()) {
    const std::vector<std::size_t> ends = piece_ends(std::max<std::size_t>(body.size(), 1));
    std::size_t most = 0;
    for (auto it = known.begin(); it != known.end(); ++it)
      if (std::size_t n = it->pieces.shared(it->plain(), body, ends); n > most) {
        most = n;
        earlier = it;
      }
  }
  if (earlier != known.end()) done.pieces = std::move(earlier->pieces);
  std::vector<std::uint8_t> blob = finish_blob(BlobMode::Snapshot, w.bytes(), body_start,
                                               earlier != known.end() ? earlier->plain() : std::span<const std::uint8_t>(),
                                               done.pieces);

  // This history takes the place of the one it grew from, else of the one
  // whose pieces it took, else of the oldest.
  if (earlier != known.end()) {
    done.body.swap(earlier->body);
    known.erase(earlier);
  } else if (known.size() == kEncodedHistories) {
    done.body.swap(known.back().body);
    known.pop_back();
  }
  if (done.body.size() < body.size()) wire::Storage(with_headroom(body.size())).swap(done.body);
  std::memcpy(done.body.data(), body.data(), body.size());
  done.body_size = body.size();
  done.by_id.reserve(history.size());
  for (const auto& c : history) done.by_id.push_back(c.get());
  encoder->detach();
  done.encoder = std::move(encoder);
  done.in_order = grown;
  in_order = std::move(grown);
  keep_latest(known, std::move(done));
  kept.recount();
  scratch.trim();
  return blob;
}

std::size_t kept_bytes() { return all_kept_bytes; }

void KeptShare::publish(std::size_t now) {
  all_kept_bytes += now;
  all_kept_bytes -= counted_;
  counted_ = now;
}

void forget_kept_histories() {
  KeptHistories& kept = encoded_histories();
  kept.list.clear();
  kept.recount();
}

Result<BlobMeta> decode_meta(std::span<const std::uint8_t> blob, bool verify_checksum) {
  auto h = read_header(blob, verify_checksum);
  if (!h) return std::unexpected(h.error());
  return h->meta;
}

Result<DecodedBlob> decode_blob(std::span<const std::uint8_t> blob) {
  auto h = read_header(blob, true);
  if (!h) return std::unexpected(h.error());
  DecodedBlob out;
  out.meta = h->meta;
  std::span<const std::uint8_t> body = blob.subspan(h->body_offset);
  Scratch& scratch = Scratch::of_thread();
  // The inflated body is read here and nothing decoded points into it.
  struct Trim {
    Scratch& scratch;
    ~Trim() { scratch.trim(); }
  } trim{scratch};
  if (h->deflated) {
    auto inflated = inflate_body(body, scratch.inflated);
    if (!inflated) return std::unexpected(decode_error("damaged compressed body"));
    body = *inflated;
  }
  // An export deflates a snapshot's body exactly when it is this large.
  out.canonical_snapshot = h->meta.mode == BlobMode::Snapshot && h->deflated == (body.size() >= kDeflateFrom);
  wire::Reader r(body);
  Decoder d(r);
  d.read_tables(out);
  // Every change takes at least nine bytes of the body.
  out.changes.reserve(std::min<std::size_t>(out.meta.change_count, r.remaining() / 9));
  for (std::uint32_t i = 0; i < out.meta.change_count && r.ok(); ++i) {
    auto c = std::make_shared<Change>();
    if (d.read_change(*c)) out.changes.push_back(std::move(c));
  }
  if (r.ok() && r.remaining() != 0) r.fail("trailing bytes");
  if (!r.ok()) return std::unexpected(decode_error(r.error()));
  // The header must describe the body.
  const std::vector<PeerRange> ranges = peer_ranges(out.changes, [](const std::shared_ptr<Change>& c) -> const Change& { return *c; });
  const auto& ends = out.meta.end.entries();
  bool described = ranges.size() == out.meta.start.size() &&
                   static_cast<std::size_t>(std::ranges::count_if(ranges, [](const PeerRange& r) { return r.end > 0; })) ==
                       ends.size();
  auto start = out.meta.start.begin();
  auto end = ends.begin();
  for (const PeerRange& r : ranges) {
    if (!described) break;
    described = start->first == r.peer && start->second == r.start;
    ++start;
    if (r.end <= 0) continue;
    described = described && end->first == r.peer && end->second == r.end;
    ++end;
  }
  if (!described) return std::unexpected(decode_error("header does not match the changes"));
  return out;
}

}  // namespace crdt
