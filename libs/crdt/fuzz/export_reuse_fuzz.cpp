// Builds documents from a script of writes, commits, forks, cuts and merges
// (imports of snapshots, of updates and straight from another document,
// some by documents writing under one peer id) and checks every snapshot
// export against one made without anything this thread kept: the same
// history replayed into a new document and exported on a thread that never
// exported before. A thread goes on from what it encoded for earlier
// snapshots, and an import may keep the snapshot it took as the document's
// own export; neither may change a byte. The export must also import, on
// that thread, to the document's content.
//
// The script is pairs of bytes (operation, argument); the operation picks
// what is done and to which document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "crdt/doc.hpp"

namespace {

constexpr std::size_t kMaxDocs = 4;
constexpr int kMaxChecks = 6;

void check_export(crdt::Doc& doc) {
  const std::vector<std::uint8_t> here = doc.export_snapshot();
  auto replayed = doc.fork_at(doc.oplog_frontiers());
  if (!replayed) std::abort();
  const crdt::ValueMap content = doc.deep_value();
  std::vector<std::uint8_t> anew;
  bool imports = false;
  crdt::ValueMap imported;
  std::thread([&] {
    anew = replayed->export_snapshot();
    crdt::Doc fresh;
    imports = fresh.import(here).has_value();
    imported = fresh.deep_value();
  }).join();
  if (here != anew || !imports || !(imported == content)) std::abort();
}

// The newest operation of some peer of `doc`, cut back by `arg`: a version
// that may fall inside a change.
crdt::Frontiers cut_of(crdt::Doc& doc, std::uint8_t arg) {
  const crdt::VersionVector vv = doc.oplog_vv();
  if (vv.entries().empty()) return {};
  const auto [peer, end] = vv.entries()[arg % vv.entries().size()];
  if (end == 0) return {};
  return crdt::Frontiers({crdt::Id{peer, static_cast<crdt::Counter>((end - 1) - (arg / 4) % end)}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> script(data, size);
  std::vector<crdt::Doc> docs;
  docs.reserve(kMaxDocs);  // the references below outlive a new document
  docs.emplace_back();
  int checks = 0;
  const char* keys[] = {"a", "b", "c", "d"};
  for (std::size_t i = 0; i + 1 < script.size(); i += 2) {
    const std::uint8_t op = script[i];
    const std::uint8_t arg = script[i + 1];
    crdt::Doc& doc = docs[(op / 14) % docs.size()];
    crdt::Doc& other = docs[arg % docs.size()];
    switch (op % 14) {
      case 0: (void)doc.get_map("m").insert(keys[arg % 4], static_cast<std::int64_t>(arg)); break;
      case 1: (void)doc.get_map("m").remove(keys[arg % 4]); break;
      case 2: {
        auto text = doc.get_text("t");
        (void)text.insert(arg % (text.size() + 1), std::string(1 + arg % 3, static_cast<char>('a' + arg % 26)));
        break;
      }
      case 3: {
        auto list = doc.get_list("l");
        if (arg & 1 && list.size() > 0) (void)list.remove(arg % list.size(), 1);
        else (void)list.push(static_cast<double>(arg));
        break;
      }
      case 4: {
        auto child = doc.get_map("m").insert_container(keys[arg % 4], crdt::ContainerType::List);
        if (child) (void)doc.list(*child)->push(static_cast<std::int64_t>(arg));
        break;
      }
      case 5: {
        crdt::CommitOptions options;
        if (arg & 1) options.message = std::string("m") + static_cast<char>('0' + arg % 3);
        if (arg & 2) options.timestamp = arg;
        doc.commit(options);
        break;
      }
      case 6:
        if (docs.size() < kMaxDocs) docs.push_back(doc.fork());
        break;
      case 7:
        if (docs.size() < kMaxDocs) {
          auto cut = doc.fork_at(cut_of(doc, arg));
          if (cut) docs.push_back(std::move(*cut));
        }
        break;
      case 8: (void)doc.import_from(other); break;
      case 9: (void)doc.import(other.export_snapshot()); break;
      case 10: (void)doc.import(other.export_updates(doc.oplog_vv())); break;
      case 11: (void)doc.import(other.export_updates(crdt::VersionVector())); break;
      // Documents that write under one id: their imports of each other are
      // refused, and must leave them as they were.
      case 12: (void)doc.set_peer_id(7 + arg % 2); break;
      default:
        if (checks < kMaxChecks) {
          ++checks;
          check_export(doc);
        }
        break;
    }
  }
  for (auto& doc : docs) check_export(doc);
  return 0;
}
