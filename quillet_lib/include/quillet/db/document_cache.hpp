#pragma once
// Decoded CRDT documents of recently read or written resources, so that a
// read after a write does not decode the resource's whole history again.
//
// An entry is kept by stored key with the snapshot bytes its document was
// opened from, and a document is handed out only for the very bytes the
// store holds now (the reader passes them in). So no write can make it serve
// an older state, whichever path wrote: a commit, a sync apply, a destroy, or
// a migration writing the key-value store directly. Writes through the store
// still replace or drop the entry, so that memory is not held for states
// nobody reads. The entries' estimated sizes add up to at most a set number
// of bytes; the least recently used go first.

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quillet/crdt/crdt_doc.hpp"

namespace quillet::db {

class DocumentCache {
 public:
  static constexpr std::size_t kDefaultMaxBytes = std::size_t{64} << 20;
  // What an entry is counted as, per byte of its snapshot: the snapshot
  // itself, and its document. A stored snapshot's body is deflated to about
  // a third; the decoded changes, operations and state take about twice the
  // plain body.
  static constexpr std::size_t kBytesPerSnapshotByte = 8;

  explicit DocumentCache(std::size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}

  // A fork of the document opened from exactly `snapshot` under `key`, or
  // none (the entry of other bytes is dropped).
  std::optional<QuilletCrdtDoc> find(std::string_view key, std::span<const std::uint8_t> snapshot);
  // Keeps `doc`, which must hold what opening `snapshot` gives, under `key`;
  // it becomes the most recently used. One that alone passes the bound is
  // not kept.
  void put(std::string key, Bytes snapshot, QuilletCrdtDoc doc);
  void erase(std::string_view key);
  // Evicts down to the new bound at once.
  void set_max_bytes(std::size_t max_bytes);

  std::size_t bytes() const;
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    Bytes snapshot;
    QuilletCrdtDoc doc;
    std::size_t bytes;
  };
  using Entries = std::list<Entry>;  // most recently used first

  void erase_locked(std::string_view key);
  void evict_locked();

  mutable std::mutex mutex_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  Entries entries_;
  std::unordered_map<std::string_view, Entries::iterator> by_key_;
};

}  // namespace quillet::db
