// Writing blobs: the encoder of a body's tables and changes, the head with
// its version vectors, and the checksum around a plain or deflated body.
#include <algorithm>
#include <unordered_map>

#include "codec_internal.hpp"

namespace crdt {
namespace detail {

// Gathers all tables before a byte is written, because the tables stand before the changes in the
// body and the changes refer to them by position. The walk visits operations in the order
// write_change does, which op_keys_ depends on.
Encoder::Encoder(std::span<const Change* const> changes, const std::vector<ContainerState>& containers,
                 const std::vector<PeerRange>& ranges, std::vector<std::uint32_t> range_of)
    : changes_(changes), containers_(&containers), change_peer_(std::move(range_of)) {
  container_slot_.assign(containers.size(), kNoSlot);
  // The peer table starts as the changes' own peers, sorted already; any
  // other peer an id names (a dependency, origin, deleted element or child
  // container of an update) joins it at the end.
  peers_.reserve(ranges.size());
  for (const PeerRange& r : ranges) peers_.push_back(r.peer);
  // Marks off the sorted front of peers_ that peer() may search. What is noted after it stands in
  // order of arrival and may repeat.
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
  // Runs once the operations have named all their containers: a child container's id is written as
  // a peer index too, so its peer must be in the table.
  for (auto index : container_order_) {
    const auto& id = (*containers_)[index].id;
    if (!id.is_root) peer(id.id.peer);
  }
  // Restores the ascending order peer_index() searches by and drops repeats. With own peers 5 and
  // 9 and a noted 7, peer 9 moves from index 1 to 2, so the indexes that came in through range_of
  // no longer hold.
  if (peers_.size() > ranges.size()) {
    std::ranges::sort(peers_);
    peers_.erase(std::unique(peers_.begin(), peers_.end()), peers_.end());
    // The changes' peers moved: their indexes are searched again.
    for (std::size_t i = 0; i < changes.size(); ++i)
      change_peer_[i] = static_cast<std::uint32_t>(peer_index(changes[i]->id.peer));
  }
}

// Works on a copy, so `done` is untouched when this gives up halfway. New containers and keys are
// only appended, which keeps the slots already written valid.
std::optional<Encoder> Encoder::resume(const Encoder& done, std::span<const Change* const> more,
                                       const std::vector<ContainerState>& containers) {
  std::optional<Encoder> e(done);
  e->changes_ = more;
  e->containers_ = &containers;
  // The ids compared here are filled in by detach(), so `done` has to be detached first. The same
  // index may hold another container by now, hence the comparison by id.
  for (std::size_t i = 0; i < e->container_order_.size(); ++i) {
    const std::uint32_t index = e->container_order_[i];
    if (index >= containers.size() || !(containers[index].id == done.container_ids_[i])) return std::nullopt;
  }
  if (e->container_slot_.size() > containers.size()) {
    for (std::size_t i = containers.size(); i < e->container_slot_.size(); ++i)
      if (e->container_slot_[i] != kNoSlot) return std::nullopt;
  }
  e->container_slot_.resize(containers.size(), kNoSlot);
  // The key slots are gathered anew for `more` alone, so the cursor that write_change moves
  // through them starts over as well.
  e->op_keys_.clear();
  e->next_key_ = 0;
  e->change_peer_.clear();
  const std::size_t tabled = e->container_order_.size();
  // Peers are looked up here, not noted: a peer added to the sorted table could shift indexes that
  // the earlier changes were written with.
  const auto known = [&](PeerId p) { return std::ranges::binary_search(e->peers_, p); };
  for (const Change* change : more) {
    const Change& c = *change;
    if (!known(c.id.peer)) return std::nullopt;
    e->change_peer_.push_back(static_cast<std::uint32_t>(e->peer_index(c.id.peer)));
    for (const auto& d : c.deps)
      if (!known(d.peer)) return std::nullopt;
    for (const auto& op : c.ops) {
      // Checked before the call below, whose at() would throw on an index outside the list instead
      // of giving nullopt.
      if (op.container >= containers.size()) return std::nullopt;
      e->container(op.container);
      if (op.kind == OpKind::MapSet || op.kind == OpKind::MapDelete) e->op_keys_.push_back(e->key(op.key));
      if (op.origin && !known(op.origin->peer)) return std::nullopt;
      if (op.kind == OpKind::SeqDelete && !known(op.target.peer)) return std::nullopt;
    }
  }
  // Containers from before `tabled` had their peers gathered with the tables of `done`; just the
  // ones `more` brought in are left to check.
  for (std::size_t i = tabled; i < e->container_order_.size(); ++i) {
    const auto& id = containers[e->container_order_[i]].id;
    if (!id.is_root && !known(id.id.peer)) return std::nullopt;
  }
  return e;
}

void Encoder::write_body(wire::Writer& w) {
  write_tables(w);
  write_changes(w);
}

void Encoder::write_tables(wire::Writer& w) {
  w.uleb(peers_.size());
  for (auto p : peers_) w.uleb(p);
  w.uleb(container_order_.size());
  for (auto index : container_order_) {
    const auto& id = (*containers_)[index].id;
    // The value 4 marks a child container and shares the byte with the type, which must stay below
    // 4: type 1 gives 1 for a root and 5 for a child.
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

// Moves next_key_ through op_keys_ without setting it back, so the gathered changes can be written
// once.
void Encoder::write_changes(wire::Writer& w) {
  for (std::size_t i = 0; i < changes_.size(); ++i) write_change(w, *changes_[i], change_peer_[i]);
}

// An estimate: vectors count by capacity, and each hash map entry as its view plus four pointers
// for node and bucket. The key texts are left out, since they belong to the changes.
std::size_t Encoder::bytes() const {
  return container_ids_.capacity() * sizeof(ContainerId) + peers_.capacity() * sizeof(PeerId) +
         container_order_.capacity() * sizeof(std::uint32_t) + container_slot_.capacity() * sizeof(std::uint32_t) +
         keys_.capacity() * sizeof(void*) + key_tags_.capacity() * sizeof(std::uint64_t) +
         key_slot_.size() * (sizeof(std::string_view) + 4 * sizeof(void*));
}

void Encoder::detach() {
  changes_ = {};
  // An encoder made by resume() still carries the ids copied from `done`; they are replaced by the
  // ids of its whole table, read before containers_ is dropped.
  container_ids_.clear();
  for (auto index : container_order_) container_ids_.push_back((*containers_)[index].id);
  containers_ = nullptr;
  op_keys_.clear();
  op_keys_.shrink_to_fit();
  change_peer_.clear();
  change_peer_.shrink_to_fit();
}

// Only a run of the same peer is caught by last_noted_; a peer noted again later is appended
// twice, and the constructor removes the repeat after sorting.
void Encoder::peer(PeerId p) {
  if (p == last_noted_) return;
  last_noted_ = p;
  if (!std::ranges::binary_search(std::span(peers_).first(own_peers_), p)) peers_.push_back(p);
}

// Gives the key's slot, its position in keys_ by first use. The table keeps a pointer to `k`, not
// a copy, so the string must outlive the encoder.
std::uint32_t Encoder::key(const std::string& k) {
  // Documents hold few keys, often long ones with a common start (URLs):
  // while they are few they are told apart by length and last byte, then
  // compared, instead of hashed.
  const std::uint64_t tag = (std::uint64_t{k.size()} << 8) | (k.empty() ? 0 : static_cast<std::uint8_t>(k.back()));
  // An empty map means the keys are still scanned. The tag of "name" is 4 * 256 + 101 = 1125;
  // equal tags can belong to different keys, so the texts are compared too. The 17th distinct key
  // moves the 16 before it into the map with their slots, and from then on the map alone is asked.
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

// Slots are handed out in order of first use, so the table lists just the containers that
// operations name.
void Encoder::container(std::uint32_t index) {
  std::uint32_t& slot = container_slot_.at(index);
  if (slot != kNoSlot) return;
  slot = static_cast<std::uint32_t>(container_order_.size());
  container_order_.push_back(index);
}

// For a peer missing from the table this would give the position of the next larger one, with no
// sign of an error.
std::size_t Encoder::peer_index(PeerId p) const {
  return static_cast<std::size_t>(std::ranges::lower_bound(peers_, p) - peers_.begin());
}

void Encoder::write_id(wire::Writer& w, const Id& id) const {
  w.uleb(peer_index(id.peer));
  w.uleb(static_cast<std::uint32_t>(id.counter));
}

void Encoder::write_dep(wire::Writer& w, const Id& id) {
  if (id.peer != last_peer_) {
    last_peer_ = id.peer;
    last_peer_index_ = peer_index(id.peer);
  }
  w.uleb(last_peer_index_);
  w.uleb(static_cast<std::uint32_t>(id.counter));
}

// Peer indexes are shifted by one to leave 0 for no origin: index 2 is written as 3, and after a 0
// no counter follows.
void Encoder::write_origin(wire::Writer& w, const std::optional<Id>& origin) {
  if (!origin) {
    w.uleb(0);
    return;
  }
  w.uleb(peer_index(origin->peer) + 1);
  w.uleb(static_cast<std::uint32_t>(origin->counter));
}

void Encoder::write_change(wire::Writer& w, const Change& c, std::uint32_t peer_slot) {
  w.uleb(peer_slot);
  w.uleb(static_cast<std::uint32_t>(c.id.counter));
  w.uleb(c.lamport);
  w.sleb(c.timestamp);
  // The length is shifted by one so that an empty message differs from none: none writes 0, an
  // empty one 1, and "hi" writes 3 and its two bytes.
  if (c.message) {
    w.uleb(c.message->size() + 1);
    w.raw({reinterpret_cast<const std::uint8_t*>(c.message->data()), c.message->size()});
  } else {
    w.uleb(0);
  }
  w.uleb(c.deps.size());
  for (const auto& d : c.deps) write_dep(w, d);
  // Set after the dependencies, which profit from the peer of the change before. Both fields must
  // change together, as write_dep trusts the index whenever the peer matches.
  last_peer_ = c.id.peer;
  last_peer_index_ = peer_slot;
  w.uleb(c.ops.size());
  // The kind takes the low three bits and so must stay below 8: slot 2 with kind 3 is written as
  // 19.
  for (const auto& op : c.ops) {
    // Container slot and kind share one integer: small documents spend one byte.
    w.uleb((std::uint64_t{container_slot_.at(op.container)} << 3) | static_cast<std::uint8_t>(op.kind));
    switch (op.kind) {
      case OpKind::MapSet:
        // Taken by position, not looked up again: each MapSet and MapDelete must use up exactly
        // one entry, or all later keys would be wrong.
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

// Writes a tag, then what the tag calls for. Lists and maps give their element count first and
// recurse, so the call depth follows the nesting of the value.
void Encoder::write_value(wire::Writer& w, const Value& v, bool top) {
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

// The fixed fields fill bytes 0 to 9: magic at 0, format at 4, mode at 5, checksum at 6. The
// variable length integers begin at kBodyOffset.
void write_head(wire::Writer& w, BlobMode mode, const std::vector<PeerRange>& ranges, std::size_t change_count) {
  w.raw(kMagic);
  // The head starts out as plain; finish_blob changes this byte if it stores the body deflated.
  w.u8(kPlainFormat);
  w.u8(static_cast<std::uint8_t>(mode));
  w.u32le(0);  // the checksum, once the rest is written
  // The start and end version vectors (an end of 0 is never stored).
  w.uleb(ranges.size());
  for (const PeerRange& r : ranges) {
    w.uleb(r.peer);
    w.uleb(static_cast<std::uint32_t>(r.start));
  }
  // The count must match the entries the loop below writes, so both leave out the same ranges.
  w.uleb(static_cast<std::uint64_t>(std::ranges::count_if(ranges, [](const PeerRange& r) { return r.end > 0; })));
  for (const PeerRange& r : ranges) {
    if (r.end <= 0) continue;
    w.uleb(r.peer);
    w.uleb(static_cast<std::uint32_t>(r.end));
  }
  w.uleb(change_count);
}

std::vector<std::uint8_t> finish_blob(BlobMode mode, std::span<const std::uint8_t> out, std::size_t body_start,
                                      std::span<const std::uint8_t> earlier, PackedPieces& pieces) {
  Scratch& scratch = Scratch::of_thread();
  // Snapshots are stored and copied whole, so a large one is deflated when
  // that makes it smaller; updates stay plain (they are small, and every
  // older reader takes them).
  std::vector<std::uint8_t> blob;
  // The size tested is the body's without the head: 4095 bytes stay plain, 4096 are deflated.
  if (mode != BlobMode::Snapshot || out.size() - body_start < kDeflateFrom) {
    // No pieces of this body were compressed.
    pieces = {};
  } else {
    wire::Writer packed(scratch.packed);
    const bool packed_body = deflate_into(packed, out.subspan(body_start), earlier, pieces);
    const auto deflated = packed.bytes();
    // When deflating fails or gains nothing, `blob` stays empty and the plain copy below is taken.
    // The pieces are kept even so, for a later body to share.
    if (packed_body && deflated.size() < out.size() - body_start) {
      blob.reserve(body_start + deflated.size());
      blob.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(body_start));
      blob.insert(blob.end(), deflated.begin(), deflated.end());
      blob[kFormatOffset] = kDeflatedFormat;
    }
  }
  if (blob.empty()) blob.assign(out.begin(), out.end());
  // Taken over the bytes as stored, deflated or not, so it has to wait until the body is in its
  // final form.
  std::uint32_t crc = crc32_of(std::span(blob).subspan(kBodyOffset));
  // Lowest byte first: 0x11223344 is stored as 44 33 22 11.
  for (int i = 0; i < 4; ++i) blob[kChecksumOffset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  return blob;
}

}  // namespace detail

using namespace detail;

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
  // The head ends here and is never deflated, so a reader gets the version vectors and the change
  // count without inflating.
  const std::size_t body_start = w.size();
  Encoder(changes, containers, ranges, std::move(range_of)).write_body(w);
  // Nothing is carried over from an earlier export on this path: with no pieces and an empty
  // earlier body, the whole body is compressed anew.
  PackedPieces none;
  std::vector<std::uint8_t> blob = finish_blob(mode, w.bytes(), body_start, {}, none);
  // Comes after finish_blob, which reads the plain bytes out of this scratch; the blob it returned
  // is a vector of its own.
  scratch.trim();
  return blob;
}

}  // namespace crdt
