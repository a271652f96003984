/*
 * Keeps one end counter for each peer in a vector sorted by peer, and a set of ids in a sorted
 * vector without duplicates. Lookups and single edits use binary search, so every change made here
 * has to preserve that order. A peer without an entry counts as end 0, and comparing and extending
 * versions build on that.
 */
#include "crdt/version.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace crdt {

std::string to_string(const Id& id) { return fmt::format("{}@{}", id.counter, id.peer); }

namespace {

template <typename Entries>
auto entry_of(Entries& ends, PeerId peer) {
  return std::ranges::lower_bound(ends, peer, {}, &VersionVector::Entry::first);
}

}  // namespace

Counter VersionVector::get(PeerId peer) const {
  auto it = entry_of(ends_, peer);
  return it != ends_.end() && it->first == peer ? it->second : 0;
}

void VersionVector::set(PeerId peer, Counter end) {
  auto it = entry_of(ends_, peer);
  const bool held = it != ends_.end() && it->first == peer;
  // Zero is stored as no entry, the form get already reads as 0, so equal versions hold equal
  // entries.
  if (end <= 0) {
    if (held) ends_.erase(it);
  } else if (held) {
    it->second = end;
  } else {
    ends_.insert(it, Entry{peer, end});
  }
}

void VersionVector::extend(PeerId peer, Counter end) {
  if (end > get(peer)) set(peer, end);
}

void VersionVector::merge(const VersionVector& other) {
  std::vector<Entry> merged;
  merged.reserve(ends_.size() + other.ends_.size());
  auto a = ends_.begin();
  auto b = other.ends_.begin();
  // Walks both sorted vectors at once: {1:4, 3:2} merged with {1:2, 2:5} gives {1:4, 2:5, 3:2}.
  while (a != ends_.end() || b != other.ends_.end()) {
    if (b == other.ends_.end() || (a != ends_.end() && a->first < b->first)) {
      merged.push_back(*a++);
    } else if (a == ends_.end() || b->first < a->first) {
      merged.push_back(*b++);
    } else {
      merged.push_back(Entry{a->first, std::max(a->second, b->second)});
      ++a;
      ++b;
    }
  }
  ends_ = std::move(merged);
}

bool VersionVector::includes(const VersionVector& other) const {
  // Only the peers of other matter: {1:4} does not include {2:1}, because the missing peer 2 reads
  // as 0.
  return std::ranges::all_of(other.ends_, [&](const auto& e) { return get(e.first) >= e.second; });
}

Frontiers::Frontiers(std::vector<Id> ids) : ids_(std::move(ids)) {
  // Sorting comes first because unique drops only neighbouring duplicates.
  std::ranges::sort(ids_);
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
}

bool Frontiers::contains(const Id& id) const { return std::ranges::binary_search(ids_, id); }

void Frontiers::insert(const Id& id) {
  auto it = std::ranges::lower_bound(ids_, id);
  if (it == ids_.end() || *it != id) ids_.insert(it, id);
}

void Frontiers::erase(const Id& id) {
  auto it = std::ranges::lower_bound(ids_, id);
  if (it != ids_.end() && *it == id) ids_.erase(it);
}

std::string debug_string(const VersionVector& vv) {
  std::string out = "{";
  for (const auto& [peer, end] : vv.entries()) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}: {}", peer, end);
  }
  return out + "}";
}

std::string debug_string(const Frontiers& frontiers) {
  std::string out = "[";
  for (const auto& id : frontiers.ids()) {
    if (out.size() > 1) out += ", ";
    out += to_string(id);
  }
  return out + "]";
}

}  // namespace crdt
