// Versions, blob headers, forks and imports with a change report.
#include <fmt/format.h>

#include <algorithm>

#include "encoding/leb128.hpp"
#include "quillet/crdt/crdt_doc.hpp"
#include "crdt/crdt_doc_maps.hpp"
#include "crdt/crdt_error.hpp"

namespace quillet {
namespace {

using detail::crdt_error;
using detail::kDatatypes;
using detail::kProperties;

// Uses the same decimal peer keys as oplog_vv_map, so maps read from a blob and from a live
// document can be compared.
VersionVectorMap to_map(const crdt::VersionVector& vv) {
  VersionVectorMap out;
  for (const auto& [peer, counter] : vv.entries()) out.emplace(std::to_string(peer), counter);
  return out;
}

}  // namespace

// Encodes the number of ids, then for each id its peer and its counter. to_frontiers reads the
// same layout, so the two must change together.
VersionID VersionID::from_frontiers(const crdt::Frontiers& frontiers) {
  std::vector<crdt::Id> ids = frontiers.ids();
  // Sorting makes the bytes depend only on the set of ids, so equal frontiers give equal version
  // ids whatever order the engine lists them in.
  std::sort(ids.begin(), ids.end());
  VersionID v;
  encoding::append_uleb128(v.bytes, ids.size());
  for (const auto& id : ids) {
    encoding::append_uleb128(v.bytes, id.peer);
    // Zigzag keeps small counters short whatever their sign: 5 is written as 10 and -1 as 1, one
    // byte each.
    encoding::append_uleb128(v.bytes, encoding::zigzag_encode32(id.counter));
  }
  return v;
}

Result<crdt::Frontiers> VersionID::to_frontiers() const {
  auto bad = [](std::string_view why) {
    return crdt_error("Failed to decode VersionID: ", fmt::format("Decode Frontiers error: {}", why));
  };
  std::size_t pos = 0;
  // Ten bytes of seven bits are enough for any 64-bit number, and five are enough for the 32-bit
  // counters below.
  auto count = encoding::read_uleb128(bytes, pos, 10);
  if (!count) return bad(count.error().message);
  std::vector<crdt::Id> ids;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto peer = encoding::read_uleb128(bytes, pos, 10);
    if (!peer) return bad(peer.error().message);
    auto counter = encoding::read_uleb128(bytes, pos, 5);
    if (!counter) return bad(counter.error().message);
    // Five groups of seven bits can carry 35 bits, so a value that was read without error may
    // still be too large for the cast below.
    if (*counter > 0xFFFFFFFFULL) return bad("counter out of range");
    ids.push_back(crdt::Id{*peer, encoding::zigzag_decode32(static_cast<std::uint32_t>(*counter))});
  }
  return crdt::Frontiers(std::move(ids));
}

// Reads the span an update covers from the blob's metadata, without importing it. Start counters
// are kept only for peers whose end is above 0.
Result<std::pair<crdt::VersionVector, crdt::VersionVector>> QuilletCrdtDoc::update_range(
    std::span<const std::uint8_t> bytes) {
  auto meta = crdt::Doc::decode_blob_meta(bytes, false);
  if (!meta) return crdt_error("Failed to decode CRDT blob meta: ", meta.error().message);
  crdt::VersionVector start;
  for (const auto& [peer, counter] : meta->start)
    if (meta->end.get(peer) > 0) start.set(peer, counter);
  return std::pair{std::move(start), meta->end};
}

// Answers for a blob whose changes this document can look up in its own history. An updates blob
// names its exact span; for other modes only the newest change is considered, and without one
// there is no answer.
std::optional<std::set<std::string>> QuilletCrdtDoc::properties_written(const crdt::BlobMeta& blob) const {
  crdt::VersionVector from, to;
  if (blob.mode == crdt::BlobMode::Updates) {
    for (const auto& [peer, counter] : blob.start) from.set(peer, counter);
    to = blob.end;
  } else {
    auto newest = doc_.newest_change(blob.end);
    if (!newest) return std::nullopt;
    from.set(newest->id.peer, newest->id.counter);
    // The end is exclusive: a change at counter 40 with length 3 covers 40, 41 and 42, so the
    // range ends at 43.
    to.set(newest->id.peer, newest->id.counter + newest->len);
  }
  return doc_.root_map_keys_written(from, to, detail::kProperties);
}

std::optional<std::set<std::string>> QuilletCrdtDoc::properties_written_beyond(const crdt::VersionVector& held) {
  const crdt::VersionVector to = doc_.oplog_vv();
  crdt::VersionVector from;
  // The start is capped at this document's own end, so it never passes the range end. With an end
  // of 10, a held counter of 4 gives 4 to 10, and a held counter of 25 gives the empty range 10 to
  // 10.
  for (const auto& [peer, end] : to.entries()) from.set(peer, std::min(end, held.get(peer)));
  return doc_.root_map_keys_written(from, to, detail::kProperties);
}

Result<VersionVectorMap> QuilletCrdtDoc::vv_map_from_snapshot(std::span<const std::uint8_t> bytes) {
  auto meta = crdt::Doc::decode_blob_meta(bytes, false);
  if (!meta) return crdt_error("Failed to decode CRDT blob meta: ", meta.error().message);
  return to_map(meta->end);
}

// The version id is decoded before the document is touched, so malformed bytes fail without making
// a fork.
Result<QuilletCrdtDoc> QuilletCrdtDoc::fork_at(const VersionID& version) {
  auto frontiers = version.to_frontiers();
  if (!frontiers) return std::unexpected(frontiers.error());
  auto forked = doc_.fork_at(*frontiers);
  if (!forked) return crdt_error("CRDT fork error: ", forked.error().message);
  QuilletCrdtDoc out(std::move(*forked));
  // Changes made on the fork must carry times too, so recording is turned on for it as configure
  // does for a new document.
  out.doc_.set_record_timestamp(true);
  return out;
}

QuilletCrdtDoc QuilletCrdtDoc::fork() {
  QuilletCrdtDoc out(doc_.fork());
  out.doc_.set_record_timestamp(true);
  return out;
}

Result<CrdtImportDiff> QuilletCrdtDoc::import_update_with_diff(std::span<const std::uint8_t> bytes,
                                                              std::string_view subject) {
  // The document as it was, sharing this one's state until the import
  // writes; only the keys the import may have changed are read from both.
  crdt::Doc before = doc_.fork();
  // Entries must be copied before the import, because they are compared with the state after it.
  crdt::ValueMap before_entries = entries();
  auto status = doc_.import(bytes);
  if (!status) return crdt_error("Failed to import CRDT update: ", status.error());

  CrdtImportDiff diff;
  // The two flags are independent: one blob can add some operations to the history and leave
  // others waiting.
  diff.has_pending = status->pending.has_value() && !status->pending->empty();
  diff.history_grew = !status->success.empty();
  diff.entry_changes = chat_log::diff_entries(before_entries, entries());

  // What get_all_properties (or, for the datatypes map, get_all_datatypes) holds under `key`.
  const auto value_in = [](crdt::Doc& doc, std::string_view map, const std::string& key) -> std::optional<crdt::Value> {
    if (!doc.has_root(map, crdt::ContainerType::Map)) return std::nullopt;
    auto value = doc.get_map(map).get(key);
    // A child container is replaced by its contents, so values are compared by what they hold and
    // not by container id.
    if (value && value->is_container()) return doc.deep_value_of(*value->as_container());
    return value;
  };
  const auto tag_in = [&](crdt::Doc& doc, const std::string& key) -> std::optional<std::string> {
    auto value = value_in(doc, kDatatypes, key);
    if (!value || !value->as_string()) return std::nullopt;
    return *value->as_string();
  };
  for (const auto& key : doc_.root_map_keys_changed_since(before, kDatatypes)) {
    // A key the engine reports may still have the same tag as before, so the tags themselves are
    // compared; one real difference settles the flag.
    if (tag_in(before, key) != tag_in(doc_, key)) {
      diff.datatypes_changed = true;
      break;
    }
  }

  Subject s = Subject::from_raw(subject);
  // Removed values are read with the tags after the import too.
  auto convert = [&](const std::string& property, const crdt::Value& v) {
    auto tag = tag_in(doc_, property);
    return crdt_doc::crdt_value_to_quillet_value_tagged(v, tag ? std::optional<std::string_view>(*tag) : std::nullopt);
  };
  // Changed and added properties first, then those gone, each in key order.
  std::vector<std::pair<const std::string*, crdt::Value>> gone;
  // The pairs in gone point at strings inside this vector, so it must stay alive and unchanged
  // until the last loop is done.
  const std::vector<std::string> keys = doc_.root_map_keys_changed_since(before, kProperties);
  for (const auto& property : keys) {
    auto old = value_in(before, kProperties, property);
    auto value = value_in(doc_, kProperties, property);
    if (!value) {
      // A key absent both before and after gives no change at all.
      if (old) gone.emplace_back(&property, std::move(*old));
      continue;
    }
    if (old && *old == *value) continue;
    // Recorded before conversion, so a property whose value converts to nothing is still listed
    // here although it adds no atom.
    diff.changed_properties.push_back(property);
    if (old)
      if (auto v = convert(property, *old)) diff.removed.push_back(Atom{s, property, std::move(*v)});
    if (auto v = convert(property, *value)) diff.added.push_back(Atom{s, property, std::move(*v)});
  }
  // If a changed, b was removed and c was added, changed_properties reads a, c, b.
  for (const auto& [property, value] : gone) {
    diff.changed_properties.push_back(*property);
    if (auto v = convert(*property, value)) diff.removed.push_back(Atom{s, *property, std::move(*v)});
  }
  return diff;
}

}  // namespace quillet
