#pragma once
// What the codec's sources share: the blob's layout, the peer ranges its
// header is written from, the encoder of bodies, the deflate of snapshot
// bodies in pieces and each thread's buffers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codec.hpp"
#include "wire.hpp"

namespace crdt::detail {

inline constexpr std::uint8_t kMagic[4] = {'C', 'R', 'D', 'T'};
// Version 1 bodies are plain; version 2 bodies (snapshots) are the plain
// body's length and its raw deflate stream. Both import.
inline constexpr std::uint8_t kPlainFormat = 1;
inline constexpr std::uint8_t kDeflatedFormat = 2;
// Snapshot bodies below this size stay plain: deflating them costs more time
// than the bytes it saves are worth, and stores deflate rows on their own.
inline constexpr std::size_t kDeflateFrom = 4096;
inline constexpr std::size_t kFormatOffset = 4;
inline constexpr std::size_t kChecksumOffset = 6;
inline constexpr std::size_t kBodyOffset = 10;

enum ValueTag : std::uint8_t {
  kNull = 0, kTrue = 1, kFalse = 2, kF64 = 3, kI64 = 4, kBytes = 5, kString = 6, kList = 7,
  kMap = 8, kChild = 9,
};

// The checksum a blob holds of every byte after it.
std::uint32_t crc32_of(std::span<const std::uint8_t> bytes);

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

// Writes the tables and changes of a body.
class Encoder {
 public:
  // `ranges` are the peer ranges of `changes` and `range_of` the index of
  // each change's own range (see peer_ranges).
  Encoder(std::span<const Change* const> changes, const std::vector<ContainerState>& containers,
          const std::vector<PeerRange>& ranges, std::vector<std::uint32_t> range_of);

  // An encoder that goes on from `done`, which wrote a body: its tables grow
  // by what `more` (changes that follow done's in causal order) adds, and its
  // changes are `more`, written as if they followed done's in that body.
  // nullopt when that cannot give the body an encoder of the whole history
  // would write: a change of `more` names a peer outside done's peer table
  // (which is sorted, so a new peer moves the others), or a container of
  // done's table is another one in `containers`.
  static std::optional<Encoder> resume(const Encoder& done, std::span<const Change* const> more,
                                       const std::vector<ContainerState>& containers);

  void write_body(wire::Writer& w);
  void write_tables(wire::Writer& w);
  void write_changes(wire::Writer& w);

  // The heap bytes of its tables, once detached.
  std::size_t bytes() const;

  // Lets go of the changes and containers it was given, keeping the tables
  // it wrote (whose keys point into the changes: whoever keeps the encoder
  // keeps those changes alive) and the ids of its containers, for resume.
  void detach();

 private:
  // Notes a peer an id names besides the changes' own.
  void peer(PeerId p);
  std::uint32_t key(const std::string& k);
  void container(std::uint32_t index);
  // Every peer written was gathered into the table first.
  std::size_t peer_index(PeerId p) const;
  void write_id(wire::Writer& w, const Id& id) const;
  // A dependency most often names the peer of the change written before.
  void write_dep(wire::Writer& w, const Id& id);
  void write_origin(wire::Writer& w, const std::optional<Id>& origin);
  void write_change(wire::Writer& w, const Change& c, std::uint32_t peer_slot);
  static void write_value(wire::Writer& w, const Value& v, bool top);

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

// Where each piece of a body of `length` bytes (at least one) ends (see
// codec_deflate.cpp for the pieces).
std::vector<std::size_t> piece_ends(std::size_t length);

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
                     const std::vector<std::size_t>& ends) const;
};

// The body's length, then its raw deflate stream (no zlib wrapper: the blob
// has its own checksum). `pieces` come in as those of `earlier` (a body this
// thread deflated, or empty) and go out as those of `raw`: the ones they
// share are taken as they are. False, with nothing written, when zlib cannot
// compress: the body then stays plain, which every reader takes.
bool deflate_into(wire::Writer& w, std::span<const std::uint8_t> raw, std::span<const std::uint8_t> earlier,
                  PackedPieces& pieces);

// Inflates a deflated body into `out` and gives the plain body; nullopt when
// the stream is damaged, does not end exactly at the end of the input or
// does not give exactly the length it announces. The stream is inflated in
// one pass into room for the announced length: `out` leaves new room
// unwritten, so of a false length only the pages the stream really fills
// take memory.
std::optional<std::span<const std::uint8_t>> inflate_body(std::span<const std::uint8_t> in, wire::Storage& out);

// Writes the blob's start up to its change count: magic, format, mode, room
// for the checksum and the version vectors of `ranges`.
void write_head(wire::Writer& w, BlobMode mode, const std::vector<PeerRange>& ranges, std::size_t change_count);

// The blob of the plain bytes `out` (whose body starts at `body_start`),
// deflated when it is a large enough snapshot and that makes it smaller,
// under its checksum. `out` may be this thread's scratch: the caller trims
// it. `pieces` (see deflate_into) come in as those of `earlier` and go out as
// those of this body.
std::vector<std::uint8_t> finish_blob(BlobMode mode, std::span<const std::uint8_t> out, std::size_t body_start,
                                      std::span<const std::uint8_t> earlier, PackedPieces& pieces);

// A thread's buffers for writing blobs: they keep their storage from one
// export to the next (a large history is exported again and again, and new
// memory costs its page faults each time), unless it grew so large that
// holding it would waste memory. `inflated` holds the plain body of a
// deflated blob while it is read.
struct Scratch {
  wire::Storage plain;
  wire::Storage packed;
  wire::Storage inflated;
  static Scratch& of_thread();
  void trim();
};

}  // namespace crdt::detail
