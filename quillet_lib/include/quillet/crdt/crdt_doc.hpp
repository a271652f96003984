#pragma once
// Module crdt: a resource's CRDT document, plain-text edits, the mapping of
// values to their CRDT form and chat logs. May use serialize/, model/, base/
// and libs/crdt.
//
// The CRDT state document of one resource: root map "properties" (property
// URL -> the value in its CRDT form), root map "datatypes" (property URL ->
// datatype tag for kinds the CRDT form alone does not identify) and, on
// chat-log pages, root map "entries". A thin layer over crdt::Doc.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "crdt/doc.hpp"
#include "quillet/model/atoms.hpp"
#include "quillet/crdt/chat_log.hpp"
#include "quillet/base/errors.hpp"
#include "quillet/model/values.hpp"

namespace quillet {

// Peer id in decimal -> counter.
using VersionVectorMap = std::map<std::string, std::int32_t>;

struct GenesisChange {
  std::optional<std::string> message;
  std::int64_t timestamp_ms = 0;
  std::uint32_t lamport = 0;
};

// A version named by its frontiers, as bytes: count, then per id the peer
// and the zigzag counter, all as unsigned LEB128, ids ascending.
struct VersionID {
  Bytes bytes;
  static VersionID from_frontiers(const crdt::Frontiers& frontiers);
  Result<crdt::Frontiers> to_frontiers() const;
};

// What an import changed: atoms added and removed, changed properties,
// entry changes, whether changes wait for missing ones, and whether the
// datatype tags changed.
struct CrdtImportDiff {
  std::vector<Atom> added;
  std::vector<Atom> removed;
  std::vector<std::string> changed_properties;
  std::vector<chat_log::EntryChange> entry_changes;
  bool has_pending = false;
  bool datatypes_changed = false;
  bool history_grew = false;  // the import added operations to the document's history
};

class QuilletCrdtDoc {
 public:
  // An empty document with automatic commits and change timestamps on.
  QuilletCrdtDoc();
  QuilletCrdtDoc(QuilletCrdtDoc&&) noexcept = default;
  QuilletCrdtDoc& operator=(QuilletCrdtDoc&&) noexcept = default;
  QuilletCrdtDoc(const QuilletCrdtDoc&) = delete;
  QuilletCrdtDoc& operator=(const QuilletCrdtDoc&) = delete;

  // A new, independent document holding the blob (snapshot or updates).
  static Result<QuilletCrdtDoc> from_snapshot(std::span<const std::uint8_t> bytes);

  std::uint64_t peer_id() const { return doc_.peer_id(); }
  Status set_peer_id(std::uint64_t peer);

  // Writes the value (and its datatype tag, when its kind has one).
  Status set_property(std::string_view property, const Value& value);
  // Deletes the property from "properties"; its tag stays in "datatypes".
  Status remove_property(std::string_view property);
  crdt::ValueMap get_all_properties() const;
  std::map<std::string, std::string> get_all_datatypes() const;
  std::optional<std::string> get_string_property(std::string_view property) const;
  // Root map "entries", by key.
  crdt::ValueMap entries() const;
  // Writes the entry as one plain map under the key, replacing any earlier one.
  Status put_entry(std::string_view key, const chat_log::Entry& entry);
  // The words of a rich document ("doc" tree, else "documentContent" text) as one line.
  std::string extract_document_plain_text() const;

  void commit_with_message(std::string message);
  Bytes export_snapshot();
  Bytes export_updates_since(const crdt::VersionVector& since);
  Bytes export_updates_since(const VersionVectorMap& since);
  Status import_update(std::span<const std::uint8_t> bytes);
  // True when some imported changes wait for changes the document lacks.
  Result<bool> import_update_status(std::span<const std::uint8_t> bytes);
  // For a snapshot this thread exported lately: what get_string_property
  // gives in a document opened from it (an inner nothing for none), without
  // opening one. Nothing when the bytes are not such a snapshot.
  static std::optional<std::optional<std::string>> exported_string_property(std::span<const std::uint8_t> snapshot,
                                                                            std::string_view property);
  // Imports what `other` holds and this document lacks, sharing the changes
  // instead of passing them through an update blob.
  Status import_from(QuilletCrdtDoc& other);
  Result<CrdtImportDiff> import_update_with_diff(std::span<const std::uint8_t> bytes, std::string_view subject);
  // Start and end version vectors of a blob, from its header alone.
  static Result<std::pair<crdt::VersionVector, crdt::VersionVector>> update_range(std::span<const std::uint8_t> bytes);
  // The properties a blob's own change writes, as this document holds it
  // after the blob's import: every change an update carries; the change a
  // snapshot's author made last (what it signed on top of what it had).
  // None when those operations are not held whole.
  std::optional<std::set<std::string>> properties_written(const crdt::BlobMeta& blob) const;
  // The properties the changes of this document beyond `held` write: what a
  // document holding `held` of its history lacks. None when those changes
  // are not held whole.
  std::optional<std::set<std::string>> properties_written_beyond(const crdt::VersionVector& held);
  static Result<VersionVectorMap> vv_map_from_snapshot(std::span<const std::uint8_t> bytes);
  // A new document holding exactly the history up to the version.
  Result<QuilletCrdtDoc> fork_at(const VersionID& version);
  // A new, independent document with the whole history and state (as
  // opening an export of its snapshot gives, without the export).
  QuilletCrdtDoc fork();
  VersionVectorMap oplog_vv_map();
  crdt::VersionVector oplog_vv() { return doc_.oplog_vv(); }
  // The change with the lowest Lamport number; none without changes.
  std::optional<GenesisChange> genesis_change();

  crdt::Doc& raw() { return doc_; }

  // Makes every following write (set_property, remove_property, put_entry)
  // fail with "CRDT set error: " and the reason. The CRDT library refuses
  // none of the writes this layer makes, so this is how the failure paths of
  // the callers are exercised.
  void refuse_writes(std::string reason) { refused_writes_ = std::move(reason); }

  // QuilletCrdtDoc { peer_id: N }
  std::string debug_string() const;

 private:
  explicit QuilletCrdtDoc(crdt::Doc doc) : doc_(std::move(doc)) {}
  // const reads go through the map handles, which the library hands out from
  // a non-const document only.
  crdt::Doc& doc() const { return const_cast<crdt::Doc&>(doc_); }
  Status refused() const;

  crdt::Doc doc_;
  std::optional<std::string> refused_writes_;
};

namespace crdt_doc {

// The datatype tag of a value kind, when it has one.
std::optional<std::string_view> datatype_tag(Value::Kind kind);
// A JSON number of an object member (or a top-level one): integers stay
// 64-bit integers while they fit, anything else becomes a 64-bit float.
crdt::Value crdt_number(const json::Number& number);
Status json_value_to_crdt_map(const json::Value& json, crdt::MapHandle map, crdt::Doc& doc);
Status json_value_to_crdt_list_item(const json::Value& json, crdt::ListHandle list, crdt::Doc& doc);
// Object members come out sorted by name.
json::Value crdt_value_to_json(const crdt::Value& value);
std::optional<Value> crdt_value_to_quillet_value(const crdt::Value& value);
std::optional<Value> crdt_value_to_quillet_value_tagged(const crdt::Value& value, std::optional<std::string_view> tag);
std::string extract_text_from_prosemirror_json(const json::Value& value);
std::string collapse_whitespace(std::string_view text);

}  // namespace crdt_doc
}  // namespace quillet
