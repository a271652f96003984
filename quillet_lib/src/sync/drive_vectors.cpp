/*
 * Turns the stored CRDT snapshots of a set of resources into counters per peer and into one hash
 * over them all. Subjects and peers are sorted on the way, so equal counters give equal text and
 * an equal hash whatever order they were loaded in.
 */
#include "quillet/sync/drive_vectors.hpp"

#include <fmt/format.h>

#include <set>

#include "crypto/sha256.hpp"
#include "encoding/bytes.hpp"
#include "encoding/hex.hpp"
#include "quillet/kv/kv_store.hpp"
#include "quillet/store/storelike.hpp"

namespace quillet::engine {

DriveVvs build_drive_vvs(Storelike& store, const std::unordered_set<std::string>& subjects) {
  DriveVvs vvs;
  db::KvStore* kv = store.kv_store();
  if (kv == nullptr) return vvs;
  for (const auto& subject : subjects) {
    auto stored = kv->get(db::Tree::CrdtSnapshots, subject);
    // A subject with no readable snapshot is left out rather than given an empty entry, so it adds
    // nothing to the hash.
    if (!stored || !*stored) continue;
    auto vv = QuilletCrdtDoc::vv_map_from_snapshot(encoding::as_bytes(**stored));
    if (!vv) continue;
    vvs.emplace(subject, std::move(*vv));
  }
  return vvs;
}

std::vector<std::string> drive_peers(const DriveVvs& vvs) {
  std::set<std::string> peers;
  for (const auto& [subject, vv] : vvs)
    for (const auto& [peer, counter] : vv) peers.insert(peer);
  return {peers.begin(), peers.end()};
}

// Each row follows the order of `peers`. With peers p, q and a resource that knows q at 4, the row
// is [0, 4]; a peer missing from the list is dropped.
std::map<std::string, std::vector<std::int32_t>> drive_rows(const DriveVvs& vvs, const std::vector<std::string>& peers) {
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < peers.size(); ++i) position.emplace(peers[i], i);
  std::map<std::string, std::vector<std::int32_t>> rows;
  for (const auto& [subject, vv] : vvs) {
    std::vector<std::int32_t> row(peers.size(), 0);
    for (const auto& [peer, counter] : vv)
      if (auto it = position.find(peer); it != position.end()) row[it->second] = counter;
    rows.emplace(subject, std::move(row));
  }
  return rows;
}

std::string compute_drive_hash(const DriveVvs& vvs) {
  std::string text;
  // Two resources a and b with two peers give a text such as "a:3,0|b:0,7".
  for (const auto& [subject, row] : drive_rows(vvs, drive_peers(vvs))) {
    if (!text.empty()) text += '|';
    text += subject;
    text += ':';
    for (std::size_t i = 0; i < row.size(); ++i) text += fmt::format("{}{}", i ? "," : "", row[i]);
  }
  return encoding::to_hex(crypto::sha256(text));
}

}  // namespace quillet::engine
