// Imports two blobs into two documents in both orders and checks that the
// documents agree. The first input byte picks the source of the blobs:
//   even: the rest is split into two raw blobs (checksums made right, so the
//         fuzzer reaches the body);
//   odd:  the rest is a script of writes by two documents that share a peer
//         id, whose exports (snapshots or updates) are the blobs; then a
//         third peer's edits are merged in, and an import of the whole
//         history into an empty document must give the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "blob_checksum.hpp"
#include "crdt/doc.hpp"

namespace {

using Blob = std::vector<std::uint8_t>;

using crdt::fuzz::fix_checksum;

// Writes by one document, driven by the script bytes.
void play(crdt::Doc& doc, std::span<const std::uint8_t> script) {
  const char* keys[] = {"a", "b", "c", "d"};
  for (std::size_t i = 0; i + 1 < script.size(); i += 2) {
    std::uint8_t op = script[i];
    std::uint8_t arg = script[i + 1];
    switch (op % 6) {
      case 0: (void)doc.get_map("m").insert(keys[arg % 4], static_cast<std::int64_t>(arg)); break;
      case 1: (void)doc.get_map("m").remove(keys[arg % 4]); break;
      case 2: (void)doc.get_text("t").insert(arg % (doc.get_text("t").size() + 1), std::string(1, 'a' + arg % 26)); break;
      case 3: (void)doc.get_list("l").push(static_cast<double>(arg)); break;
      case 4: {
        auto list = doc.get_list("l");
        if (list.size() > 0) (void)list.remove(arg % list.size(), 1);
        break;
      }
      default: doc.commit(); break;
    }
  }
  doc.commit();
}

// Both orders take both blobs or neither does (a blob holding other
// operations under ids the first one brought is refused either way), and
// documents that took both hold the same history and content.
void check_both_orders(const Blob& first, const Blob& second) {
  crdt::Doc x;
  crdt::Doc y;
  (void)x.set_peer_id(1000);
  (void)y.set_peer_id(1001);
  bool x_first = x.import(first).has_value();
  bool x_second = x.import(second).has_value();
  bool y_second = y.import(second).has_value();
  bool y_first = y.import(first).has_value();
  bool x_took = x_first && x_second;
  bool y_took = y_first && y_second;
  if (x_took != y_took) std::abort();
  if (x_took && (x.oplog_vv() != y.oplog_vv() || !(x.deep_value() == y.deep_value()))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    std::size_t cut = rest[0] % rest.size();
    Blob a(rest.begin() + 1, rest.begin() + 1 + static_cast<std::ptrdiff_t>(cut > 0 ? cut - 1 : 0));
    Blob b(rest.begin() + 1 + static_cast<std::ptrdiff_t>(a.size()), rest.end());
    fix_checksum(a);
    fix_checksum(b);
    check_both_orders(a, b);
    return 0;
  }
  // Script: one byte splits the rest between the two writers; both write as
  // peer 7, the second after a common start when the byte says so.
  std::size_t cut = rest[0] % rest.size();
  auto script_a = rest.subspan(1, cut > 0 ? cut - 1 : 0);
  auto script_b = rest.subspan(1 + script_a.size());
  crdt::Doc a;
  crdt::Doc b;
  (void)a.set_peer_id(7);
  (void)b.set_peer_id(7);
  if (data[0] & 2) {
    play(a, script_a.first(script_a.size() / 2));
    (void)b.import(a.export_snapshot());
    (void)b.set_peer_id(7);
    script_a = script_a.subspan(script_a.size() / 2);
  }
  auto common = a.oplog_vv();
  play(a, script_a);
  play(b, script_b);
  bool updates = data[0] & 4;
  Blob blob_a = updates ? a.export_updates(common) : a.export_snapshot();
  Blob blob_b = updates ? b.export_updates(common) : b.export_snapshot();
  check_both_orders(blob_a, blob_b);

  // Concurrent edits by another peer merged one by one into `a`, then the
  // whole history imported into an empty document, which builds its texts
  // and lists in one pass: both ways must give the same document.
  crdt::Doc c;
  (void)c.set_peer_id(8);
  (void)c.import(a.export_updates(common));
  play(c, script_b);
  (void)a.import(c.export_updates(a.oplog_vv()));
  crdt::Doc fresh;
  if (!fresh.import(a.export_snapshot()) || !(fresh.deep_value() == a.deep_value())) std::abort();
  return 0;
}
