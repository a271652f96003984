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
// nobody reads. The entries' sizes, with what the CRDT library keeps of the
// documents it exported (crdt::Doc::kept_bytes: per document that grows, so
// that records saved in turn each go on from their own), add up to at most a
// set number of bytes; the least recently used go first.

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
  static constexpr std::size_t kDefaultMaxBytes = std::size_t{24} << 20;
  // What a document opened from a snapshot takes on the heap, per byte of
  // the snapshot, as measured (see the cache's tests): a stored snapshot's
  // body is deflated, and every operation decodes to a record of its own
  // with its key and value beside it.
  static constexpr std::size_t kBytesPerSnapshotByte = 20;

  // What an entry of these snapshot bytes is counted as: the bytes and the
  // document opened from them.
  static std::size_t cost_of(std::span<const std::uint8_t> snapshot) {
    return snapshot.size() * (1 + kBytesPerSnapshotByte);
  }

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
  // Lets go of every entry.
  void clear();

  // What the entries are counted as (without what the CRDT library keeps).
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
