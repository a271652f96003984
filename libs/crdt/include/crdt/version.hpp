#pragma once

#include <compare>
#include <cstdint>
#include <utility>
#include <string>
#include <vector>

namespace crdt {

using PeerId = std::uint64_t;
using Counter = std::int32_t;
using Lamport = std::uint32_t;

// The peer id with all bits set is reserved and never authors operations.
inline constexpr PeerId kReservedPeer = ~PeerId{0};

// One operation: the peer that made it and that peer's running count.
struct Id {
  PeerId peer = 0;
  Counter counter = 0;
  friend auto operator<=>(const Id&, const Id&) = default;
};

std::string to_string(const Id& id);  // "counter@peer"

// Per peer, the exclusive end of the counters a document or blob holds.
// Peers with counter 0 are never stored, so equal versions compare equal.
// The entries are one block in ascending peer order, so a copy is one
// allocation and a lookup a binary search; a new peer is inserted in place,
// so many new peers are best set in ascending order or merged in at once.
class VersionVector {
 public:
  using Entry = std::pair<PeerId, Counter>;
  VersionVector() = default;

  Counter get(PeerId peer) const;
  void set(PeerId peer, Counter end);  // end <= 0 removes the peer
  // Raises the entry of `peer` to `end` when it is lower.
  void extend(PeerId peer, Counter end);
  // In one pass over both.
  void merge(const VersionVector& other);
  bool includes(const Id& id) const { return id.counter < get(id.peer); }
  // True when every entry of `other` is covered here.
  bool includes(const VersionVector& other) const;
  bool empty() const { return ends_.empty(); }
  // Ascending by peer.
  const std::vector<Entry>& entries() const { return ends_; }

  friend bool operator==(const VersionVector&, const VersionVector&) = default;

 private:
  std::vector<Entry> ends_;
};

// The operations of a version that no other operation of it depends on,
// kept sorted by (peer, counter) so equal versions compare equal.
class Frontiers {
 public:
  Frontiers() = default;
  explicit Frontiers(std::vector<Id> ids);  // sorts and removes duplicates

  const std::vector<Id>& ids() const { return ids_; }
  bool empty() const { return ids_.empty(); }
  std::size_t size() const { return ids_.size(); }
  bool contains(const Id& id) const;
  void insert(const Id& id);
  void erase(const Id& id);

  friend bool operator==(const Frontiers&, const Frontiers&) = default;

 private:
  std::vector<Id> ids_;
};

std::string debug_string(const VersionVector& vv);
std::string debug_string(const Frontiers& frontiers);

}  // namespace crdt
