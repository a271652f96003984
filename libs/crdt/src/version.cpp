#include "crdt/version.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace crdt {

std::string to_string(const Id& id) { return fmt::format("{}@{}", id.counter, id.peer); }

Counter VersionVector::get(PeerId peer) const {
  auto it = ends_.find(peer);
  return it == ends_.end() ? 0 : it->second;
}

void VersionVector::set(PeerId peer, Counter end) {
  if (end <= 0) {
    ends_.erase(peer);
  } else {
    ends_[peer] = end;
  }
}

void VersionVector::extend(PeerId peer, Counter end) {
  if (end > get(peer)) ends_[peer] = end;
}

void VersionVector::merge(const VersionVector& other) {
  for (const auto& [peer, end] : other.ends_) extend(peer, end);
}

bool VersionVector::includes(const VersionVector& other) const {
  return std::ranges::all_of(other.ends_, [&](const auto& e) { return get(e.first) >= e.second; });
}

Frontiers::Frontiers(std::vector<Id> ids) : ids_(std::move(ids)) {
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
