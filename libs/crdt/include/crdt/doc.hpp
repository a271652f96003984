#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/error.hpp"
#include "crdt/value.hpp"
#include "crdt/version.hpp"

namespace crdt {

class Doc;
struct DocState;

// Handles name a container of one document; they stay valid as long as the
// document lives and are cheap to copy. Writes join the document's open
// transaction and are visible to reads at once.
class MapHandle {
 public:
  const ContainerId& id() const;
  // Sets `key` to a plain value (a container reference is refused: use
  // insert_container).
  Result<void> insert(std::string_view key, Value value);
  // Sets `key` to a new, empty child container and returns it.
  Result<ContainerId> insert_container(std::string_view key, ContainerType type);
  Result<void> remove(std::string_view key);
  // The value under `key`; child containers appear as references.
  std::optional<Value> get(std::string_view key) const;
  std::vector<std::string> keys() const;  // ascending
  // Calls `visit` with each key that holds a value and its value, as get
  // gives it, in ascending key order, without copying them.
  void for_each(const std::function<void(const std::string&, const Value&)>& visit) const;
  std::size_t size() const;
  // The map with child containers replaced by their deep values.
  ValueMap deep_value() const;

 private:
  friend class Doc;
  MapHandle(DocState* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  DocState* doc_;
  std::uint32_t index_;
};

class ListHandle {
 public:
  const ContainerId& id() const;
  Result<void> insert(std::size_t pos, Value value);
  Result<void> push(Value value);
  Result<ContainerId> insert_container(std::size_t pos, ContainerType type);
  Result<ContainerId> push_container(ContainerType type);
  Result<void> remove(std::size_t pos, std::size_t len);
  std::optional<Value> get(std::size_t pos) const;
  std::size_t size() const;
  ValueList deep_value() const;

 private:
  friend class Doc;
  ListHandle(DocState* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  DocState* doc_;
  std::uint32_t index_;
};

// Positions and lengths of text count Unicode scalar values.
class TextHandle {
 public:
  const ContainerId& id() const;
  Result<void> insert(std::size_t pos, std::string_view utf8);
  Result<void> remove(std::size_t pos, std::size_t len);
  std::string to_string() const;
  std::size_t size() const;

 private:
  friend class Doc;
  TextHandle(DocState* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  DocState* doc_;
  std::uint32_t index_;
};

struct CommitOptions {
  std::optional<std::string> message;
  // Seconds since the Unix epoch; when absent the document's clock is read if
  // timestamps are recorded, else 0 is stored.
  std::optional<std::int64_t> timestamp;
  // A local tag of the commit; it is not part of the change's bytes.
  std::optional<std::string> origin;
};

enum class BlobMode : std::uint8_t { Snapshot = 1, Updates = 2 };

// What a blob's header says, readable without importing it.
struct BlobMeta {
  BlobMode mode = BlobMode::Updates;
  // First counter per peer of the changes it carries (0 entries kept), and
  // the exclusive end per peer; both hold exactly the peers of those changes.
  std::map<PeerId, Counter> start;
  VersionVector end;
  std::uint32_t change_count = 0;
};

// Per peer, a range [start, end) of counters.
using VersionRange = std::map<PeerId, std::pair<Counter, Counter>>;

struct ImportStatus {
  VersionRange success;                // operations this import added
  std::optional<VersionRange> pending; // operations of the blob set aside for missing deps
};

struct ChangeMeta {
  Id id;             // first operation
  Counter len = 0;   // number of counters it spans
  Lamport lamport = 0;
  std::int64_t timestamp = 0;
  std::optional<std::string> message;
  Frontiers deps;
};

// A CRDT document: named root maps, lists and texts holding values and child
// containers, with the full history of changes that produced them.
// Not copyable; fork() makes an independent copy. Not thread-safe.
class Doc {
 public:
  Doc();  // a random peer id, drawn when first needed
  ~Doc();
  Doc(Doc&&) noexcept;
  Doc& operator=(Doc&&) noexcept;
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  PeerId peer_id() const;
  // Commits the open transaction under the old id first; the reserved id is refused.
  Result<void> set_peer_id(PeerId peer);

  // Change timestamps: when on, a commit without an explicit timestamp stores
  // the clock's whole seconds; when off it stores 0. Off by default.
  void set_record_timestamp(bool on);
  // Replaces the wall clock (seconds since the epoch), e.g. in tests.
  void set_clock(std::function<std::int64_t()> clock);

  // Root containers are created on first use; a name never written is empty.
  MapHandle get_map(std::string_view name);
  ListHandle get_list(std::string_view name);
  TextHandle get_text(std::string_view name);
  // Handles of child containers (any container id is accepted; an unknown one is empty).
  Result<MapHandle> map(const ContainerId& id);
  Result<ListHandle> list(const ContainerId& id);
  Result<TextHandle> text(const ContainerId& id);
  // True when some operation of the document has targeted that root container.
  bool has_root(std::string_view name, ContainerType type) const;

  // Deep value of every root container that holds operations, by name.
  ValueMap deep_value() const;
  // The keys of root map `name` whose value may differ between `earlier`
  // (a fork of this document, taken before it changed) and this document:
  // those another write has won since, and those holding a child container,
  // whose contents may have changed. Ascending.
  std::vector<std::string> root_map_keys_changed_since(const Doc& earlier, std::string_view name) const;
  // The keys of root map `name` that the operations of the history from
  // `from` up to `to` (per peer, counters from the one to the other) write:
  // set or remove there, or change inside a container held under the key,
  // at any depth, whether or not that write won. None when some of those
  // operations are not held whole (elided, or not in the history).
  std::optional<std::set<std::string>> root_map_keys_written(const VersionVector& from, const VersionVector& to,
                                                             std::string_view name) const;
  // Of the last change each peer has up to `version`, the one of the
  // highest Lamport number (of equals, the greatest peer's), cut at
  // `version`: the change a document signed at that version made last.
  // None when the history holds none of them.
  std::optional<ChangeMeta> newest_change(const VersionVector& version) const;
  // Deep value of a container (empty when the document does not hold it).
  Value deep_value_of(const ContainerId& id) const;

  // Closes the open transaction as one change; without operations nothing happens.
  void commit();
  void commit(const CommitOptions& options);
  void commit_with_message(std::string message);
  bool has_pending_ops() const;

  // The committed history (the open transaction is committed first).
  VersionVector oplog_vv();
  Frontiers oplog_frontiers();
  Result<VersionVector> frontiers_to_vv(const Frontiers& frontiers);
  Frontiers vv_to_frontiers(const VersionVector& vv);

  // Snapshot: every change of the history, but for those no version at or
  // after the common past of the heads shows, which are elided first (their
  // ids stay, their operations go; the first change and the newest 256 stay
  // whole): the document keeps its history so from then on. Updates: every
  // change (or part of a change) that `since` does not cover. Equal
  // histories give equal bytes, but where one document holds whole what
  // another elided.
  std::vector<std::uint8_t> export_snapshot();
  std::vector<std::uint8_t> export_updates(const VersionVector& since);

  // Imports a snapshot or update blob. Changes already held are skipped;
  // changes with missing dependencies wait and are applied once those arrive.
  // A malformed blob is refused and leaves the document unchanged, and so is
  // one holding other operations under ids the document holds; an elided
  // change there matches operations no state of the two together shows, and
  // those operations take its place in the history.
  Result<ImportStatus> import(std::span<const std::uint8_t> blob);

  // For a snapshot this thread exported lately: what get_map(map).get(key)
  // gives in a new document that imports it (an inner nothing for no value),
  // without building that document. Nothing when the blob is not such a
  // snapshot: it is then for a real import to read.
  static std::optional<std::optional<Value>> exported_root_map_value(std::span<const std::uint8_t> blob,
                                                                     std::string_view map, std::string_view key);

  // What every thread keeps of the snapshots it exported, to export a grown
  // history and import its own exports again cheaply: the bytes of their
  // encoded bodies, compressed pieces, tables and remembered snapshots. The
  // changes they encode are not counted: they are the documents' own, and
  // nothing is kept for a history no document holds.
  static std::size_t kept_bytes();
  // Lets go of all that the calling thread keeps so (as
  // platform::let_go_of_thread_kept does, with the thread's buffers and
  // compressors besides).
  static void forget_kept();

  // The same as importing `other`'s updates since this document's version,
  // without encoding and decoding them: the changes are shared with `other`.
  Result<ImportStatus> import_from(Doc& other);

  // Header of a blob; `verify_checksum` also checks the whole blob's checksum.
  static Result<BlobMeta> decode_blob_meta(std::span<const std::uint8_t> blob,
                                           bool verify_checksum);

  // A new document (new random peer id) holding exactly the history up to
  // the causal past of `frontiers`. Unknown ids are an error.
  Result<Doc> fork_at(const Frontiers& frontiers);
  // The same at the current version (the open transaction is committed
  // first): the whole history and state, copied without a replay. Changes
  // waiting for missing dependencies are not carried over, as a snapshot
  // does not carry them.
  Doc fork();

  // The oldest change of the history: the lowest Lamport number and, of
  // equals, the greatest id (the first of them that walk_changes visits).
  // Nothing for an empty history.
  std::optional<ChangeMeta> first_change();

  // Calls `visit` for every change that is one of `frontiers` or their
  // ancestor, newest first (descending Lamport, then peer); `visit` returns
  // false to stop. Unknown ids are an error.
  Result<void> walk_changes(const Frontiers& frontiers,
                            const std::function<bool(const ChangeMeta&)>& visit);

 private:
  std::unique_ptr<DocState> s_;
};

}  // namespace crdt
