// Versions, blob headers, forks and imports with a change report.
#include <fmt/format.h>

#include <algorithm>

#include "encoding/leb128.hpp"
#include "quillet/crdt_doc.hpp"
#include "crdt_error.hpp"

namespace quillet {
namespace {

using detail::crdt_error;

// Peer ids become decimal text keys, so peer 42 is found under "42".
VersionVectorMap to_map(const crdt::VersionVector& vv) {
  VersionVectorMap out;
  for (const auto& [peer, counter] : vv.entries()) out.emplace(std::to_string(peer), counter);
  return out;
}

}  // namespace

// The ids are sorted first, so the same set of heads gives the same bytes whatever order it was
// held in. The layout is the number of ids, then a peer and a zigzag counter for each: a single
// head with peer 5 and counter 3 becomes the bytes 01 05 06.
VersionID VersionID::from_frontiers(const crdt::Frontiers& frontiers) {
  std::vector<crdt::Id> ids = frontiers.ids();
  std::sort(ids.begin(), ids.end());
  VersionID v;
  encoding::append_uleb128(v.bytes, ids.size());
  for (const auto& id : ids) {
    encoding::append_uleb128(v.bytes, id.peer);
    encoding::append_uleb128(v.bytes, encoding::zigzag_encode32(id.counter));
  }
  return v;
}

Result<crdt::Frontiers> VersionID::to_frontiers() const {
  auto bad = [](std::string_view why) {
    return crdt_error("Failed to decode VersionID: ", fmt::format("Decode Frontiers error: {}", why));
  };
  std::size_t pos = 0;
  auto count = encoding::read_uleb128(bytes, pos, 10);
  if (!count) return bad(count.error().message);
  std::vector<crdt::Id> ids;
  // The count comes from the input, so no memory is reserved for it; the list grows one decoded id
  // at a time and a failed read ends the loop.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto peer = encoding::read_uleb128(bytes, pos, 10);
    if (!peer) return bad(peer.error().message);
    auto counter = encoding::read_uleb128(bytes, pos, 5);
    if (!counter) return bad(counter.error().message);
    // Five LEB128 bytes can carry 35 bits, so a value may pass the 32-bit limit. Without this
    // check the cast below would drop the high bits and yield a different counter.
    if (*counter > 0xFFFFFFFFULL) return bad("counter out of range");
    ids.push_back(crdt::Id{*peer, encoding::zigzag_decode32(static_cast<std::uint32_t>(*counter))});
  }
  return crdt::Frontiers(std::move(ids));
}

// Both vectors are read from the blob's metadata; no document is built and nothing is imported.
Result<std::pair<crdt::VersionVector, crdt::VersionVector>> QuilletCrdtDoc::update_range(
    std::span<const std::uint8_t> bytes) {
  auto meta = crdt::Doc::decode_blob_meta(bytes, false);
  if (!meta) return crdt_error("Failed to decode CRDT blob meta: ", meta.error().message);
  crdt::VersionVector start;
  // A start entry is kept if the end vector has a positive counter for its peer. Start {A:4, B:7}
  // with end {A:9, B:0} gives start {A:4}.
  for (const auto& [peer, counter] : meta->start)
    if (meta->end.get(peer) > 0) start.set(peer, counter);
  return std::pair{std::move(start), meta->end};
}

Result<VersionVectorMap> QuilletCrdtDoc::vv_map_from_snapshot(std::span<const std::uint8_t> bytes) {
  auto meta = crdt::Doc::decode_blob_meta(bytes, false);
  if (!meta) return crdt_error("Failed to decode CRDT blob meta: ", meta.error().message);
  return to_map(meta->end);
}

// An undecodable version is returned with its own error; a failure of the fork itself gets a
// prefix of its own.
Result<QuilletCrdtDoc> QuilletCrdtDoc::fork_at(const VersionID& version) {
  auto frontiers = version.to_frontiers();
  if (!frontiers) return std::unexpected(frontiers.error());
  auto forked = doc_.fork_at(*frontiers);
  if (!forked) return crdt_error("CRDT fork error: ", forked.error().message);
  QuilletCrdtDoc out(std::move(*forked));
  // Set on the new document itself, so its later changes are stamped whatever the fork took over
  // from its source.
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
  // Properties, datatype tags and entries must be read before the import, which changes the
  // document in place.
  crdt::ValueMap before = get_all_properties();
  auto before_tags = get_all_datatypes();
  crdt::ValueMap before_entries = entries();
  auto status = doc_.import(bytes);
  if (!status) return crdt_error("Failed to import CRDT update: ", status.error());

  CrdtImportDiff diff;
  diff.has_pending = status->pending.has_value() && !status->pending->empty();
  // History can grow while no property differs, for example when a change writes the value already
  // there.
  diff.history_grew = !status->success.empty();
  crdt::ValueMap after = get_all_properties();
  diff.entry_changes = chat_log::diff_entries(before_entries, entries());
  auto after_tags = get_all_datatypes();
  diff.datatypes_changed = before_tags != after_tags;

  Subject s = Subject::from_raw(subject);
  // Tags read after the import serve old and new values alike. A value that fails to convert is
  // left out of added or removed, though its property still stands in changed_properties.
  auto convert = [&](const std::string& property, const crdt::Value& v) {
    auto tag = after_tags.find(property);
    return crdt_doc::crdt_value_to_quillet_value_tagged(
        v, tag == after_tags.end() ? std::nullopt : std::optional<std::string_view>(tag->second));
  };
  // From {a:1, b:2} to {a:1, b:3, c:4}, a is skipped, b gives a removed 2 and an added 3, and c
  // gives just an added 4.
  for (const auto& [property, value] : after) {
    auto old = before.find(property);
    if (old != before.end() && old->second == value) continue;
    diff.changed_properties.push_back(property);
    if (old != before.end())
      if (auto v = convert(property, old->second)) diff.removed.push_back(Atom{s, property, std::move(*v)});
    if (auto v = convert(property, value)) diff.added.push_back(Atom{s, property, std::move(*v)});
  }
  // Properties that are gone do not occur in the loop above, so they are looked for from the old
  // side.
  for (const auto& [property, value] : before) {
    if (after.contains(property)) continue;
    diff.changed_properties.push_back(property);
    if (auto v = convert(property, value)) diff.removed.push_back(Atom{s, property, std::move(*v)});
  }
  return diff;
}

}  // namespace quillet
