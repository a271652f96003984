/*
 * Splits a document snapshot into a base and the updates made since it, and joins the two again.
 * The split compares version vectors, so joining its delta to the same base restores the history,
 * not necessarily the same bytes; same_version is the matching test.
 */
#include "quillet/db/crdt_snapshot_deltas.hpp"

#include <span>

#include "quillet/crdt/crdt_doc.hpp"
#include "quillet/db/encoding.hpp"
#include "quillet/base/urls.hpp"

namespace quillet::db {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string to_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

// An undecodable row, a missing property, another value kind and empty bytes give the same answer:
// none.
std::optional<std::string> CrdtSnapshotDeltas::crdt_update_of_row(std::string_view row) const {
  auto map = decode_propvals(row);
  if (!map) return std::nullopt;
  auto it = map->find(urls::CRDT_UPDATE);
  if (it == map->end() || it->second.kind() != Value::Kind::CrdtDoc || it->second.as_bytes().empty()) {
    return std::nullopt;
  }
  return to_string(it->second.as_bytes());
}

std::optional<std::string> CrdtSnapshotDeltas::updates_since_base(std::string_view snapshot,
                                                                  std::string_view base) const {
  auto full = QuilletCrdtDoc::from_snapshot(as_bytes(snapshot));
  if (!full) return std::nullopt;
  // Importing the base into an empty document yields the version from which the full one exports.
  QuilletCrdtDoc genesis;
  if (!genesis.import_update_status(as_bytes(base))) return std::nullopt;
  return to_string(full->export_updates_since(genesis.oplog_vv()));
}

Result<std::string> CrdtSnapshotDeltas::rebuild_snapshot(std::string_view base,
                                                         std::string_view delta) const {
  QuilletCrdtDoc doc;
  // Base goes first, since the delta's changes build on it.
  for (std::string_view part : {base, delta}) {
    auto imported = doc.import_update_status(as_bytes(part));
    if (!imported) return std::unexpected(imported.error());
  }
  return to_string(doc.export_snapshot());
}

bool CrdtSnapshotDeltas::same_version(std::string_view a, std::string_view b) const {
  auto first = QuilletCrdtDoc::from_snapshot(as_bytes(a));
  auto second = QuilletCrdtDoc::from_snapshot(as_bytes(b));
  // An unreadable snapshot equals nothing, not even itself.
  return first && second && first->oplog_vv_map() == second->oplog_vv_map();
}

}  // namespace quillet::db
