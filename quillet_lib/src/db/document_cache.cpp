/*
 * Keeps CRDT documents in memory up to a byte limit and hands out forks of them. A hit needs the
 * caller's snapshot to equal, byte for byte, the one stored with the document. The list runs from
 * most to least recently used, the map points into it, and both change with the byte total under
 * one mutex, which callers of the _locked helpers must already hold.
 */
#include "quillet/db/document_cache.hpp"

#include <algorithm>

namespace quillet::db {

std::optional<QuilletCrdtDoc> DocumentCache::find(std::string_view key, std::span<const std::uint8_t> snapshot) {
  std::lock_guard lock(mutex_);
  auto found = by_key_.find(key);
  if (found == by_key_.end()) return std::nullopt;
  Entries::iterator entry = found->second;
  if (!std::ranges::equal(entry->snapshot, snapshot)) {
    // Written since by a path that did not come through here.
    erase_locked(key);
    return std::nullopt;
  }
  // Splicing keeps iterators valid, so the one in by_key_ still points at this entry.
  entries_.splice(entries_.begin(), entries_, entry);
  return entry->doc.fork();
}

void DocumentCache::put(std::string key, Bytes snapshot, QuilletCrdtDoc doc) {
  std::lock_guard lock(mutex_);
  // Done before the size check, so a document too big to keep still removes the older one.
  erase_locked(key);
  const std::size_t bytes = key.size() + cost_of(snapshot);
  if (bytes > max_bytes_) return;
  entries_.push_front(Entry{std::move(key), std::move(snapshot), std::move(doc), bytes});
  by_key_.emplace(entries_.front().key, entries_.begin());
  bytes_ += bytes;
  evict_locked();
}

void DocumentCache::erase(std::string_view key) {
  std::lock_guard lock(mutex_);
  erase_locked(key);
}

void DocumentCache::set_max_bytes(std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  max_bytes_ = max_bytes;
  evict_locked();
}

void DocumentCache::clear() {
  std::lock_guard lock(mutex_);
  by_key_.clear();
  entries_.clear();
  bytes_ = 0;
}

std::size_t DocumentCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t DocumentCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void DocumentCache::erase_locked(std::string_view key) {
  auto found = by_key_.find(key);
  if (found == by_key_.end()) return;
  Entries::iterator entry = found->second;
  by_key_.erase(found);
  bytes_ -= entry->bytes;
  entries_.erase(entry);
}

void DocumentCache::evict_locked() {
  // These bytes count against the limit too, so even an entry just put can be evicted.
  const std::size_t kept = crdt::Doc::kept_bytes();
  while (bytes_ + kept > max_bytes_ && !entries_.empty()) {
    const Entry& last = entries_.back();
    by_key_.erase(last.key);
    bytes_ -= last.bytes;
    entries_.pop_back();
  }
}

}  // namespace quillet::db
