// Feeds blobs to the readers of resource state documents, as a peer's pushed
// update or a stored snapshot reaches them, under the undefined-behaviour
// checks of the fuzz build. The first input byte picks the source:
//   even: the rest is one raw blob (checksum made right, so the fuzzer
//         reaches the body);
//   odd:  the rest is a list of changes, each an 8-byte timestamp and a
//         property byte, committed by one document whose snapshot or
//         updates are the blob: any timestamp a peer may claim.
// Any fault shows as a crash or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "blob_checksum.hpp"
#include "crdt/doc.hpp"
#include "quillet/crdt/crdt_doc.hpp"

namespace {

using Blob = std::vector<std::uint8_t>;

using crdt::fuzz::fix_checksum;

Blob from_changes(std::span<const std::uint8_t> script, bool updates) {
  crdt::Doc doc;
  (void)doc.set_peer_id(3);
  for (std::size_t i = 0; i + 9 <= script.size(); i += 9) {
    std::int64_t timestamp = 0;
    std::memcpy(&timestamp, script.data() + i, sizeof timestamp);
    std::uint8_t arg = script[i + 8];
    (void)doc.get_map("properties").insert(std::string(1, static_cast<char>('a' + arg % 4)), static_cast<std::int64_t>(arg));
    crdt::CommitOptions options;
    options.timestamp = timestamp;
    if (arg & 0x80) options.message = "quillet:agent:x";
    doc.commit(options);
  }
  return updates ? doc.export_updates(crdt::VersionVector()) : doc.export_snapshot();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quillet::QuilletCrdtDoc;
  if (size < 1) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  Blob blob;
  if (data[0] % 2 == 0) {
    blob.assign(rest.begin(), rest.end());
    fix_checksum(blob);
  } else {
    blob = from_changes(rest, data[0] & 2);
  }
  (void)QuilletCrdtDoc::update_range(blob);
  (void)QuilletCrdtDoc::vv_map_from_snapshot(blob);
  QuilletCrdtDoc pushed;
  (void)pushed.import_update_with_diff(blob, "internal:/r");
  (void)pushed.genesis_change();

  auto doc = QuilletCrdtDoc::from_snapshot(blob);
  if (!doc) return 0;
  (void)doc->genesis_change();
  (void)doc->get_all_properties();
  (void)doc->get_all_datatypes();
  (void)doc->entries();
  (void)doc->extract_document_plain_text();
  return 0;
}
