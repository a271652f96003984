#pragma once
// The blob format shared by every node.
//
//   magic "CRDT", format version, mode (1 snapshot, 2 updates),
//   CRC-32 (little endian) of every byte after it,
//   header: start version vector, end version vector, change count,
//   body: peer table, container table, map key table, changes.
//
// Format version 1 holds the body as it is; version 2 (written for
// snapshots whose body is 4 KiB or more, when that makes them smaller) holds
// the body's length and the body as a raw deflate stream. The header stays
// plain in both, so it reads without inflating.
//
// Changes are written in causal order (ascending Lamport, peer, counter) and
// tables in order of first use, so equal histories give equal bytes.

#include <memory>
#include <span>
#include <vector>

#include "state.hpp"

namespace crdt {

struct DecodedBlob {
  BlobMeta meta;
  // A snapshot in the form export_snapshot writes: plain below 4 KiB of
  // body, deflated from there.
  bool canonical_snapshot = false;
  std::vector<ContainerId> containers;  // Op::container indexes into this
  // Each held only here, so that an import may keep it as it is.
  std::vector<std::shared_ptr<Change>> changes;
};

// `changes` reference containers by index into `containers`.
std::vector<std::uint8_t> encode_blob(BlobMode mode, const std::vector<const Change*>& changes,
                                      const std::vector<ContainerState>& containers);

// The snapshot of a document's whole history (`history` by (peer, first
// counter), as the document holds it); `in_order` receives the same changes
// in causal order. The bytes are those of encode_blob; a history that grew
// from one this thread encoded before costs only its new changes (and the
// deflate of the body's last pieces).
std::vector<std::uint8_t> encode_snapshot(DocState::ChangeList history, const std::vector<ContainerState>& containers,
                                          std::shared_ptr<const std::vector<std::shared_ptr<const Change>>>& in_order);

// What every thread keeps to export and import again cheaply (the bodies,
// compressed pieces and tables of the histories it encoded, the snapshots
// it remembers), beside the changes, which are the documents'.
std::size_t kept_bytes();
// One thread's share of kept_bytes: what it holds now, published whenever
// that changes and taken back when the thread ends.
class KeptShare {
 public:
  KeptShare() = default;
  KeptShare(const KeptShare&) = delete;
  KeptShare& operator=(const KeptShare&) = delete;
  ~KeptShare() { publish(0); }
  void publish(std::size_t now);

 private:
  std::size_t counted_ = 0;
};
// Lets go of what the calling thread keeps of the histories it encoded.
void forget_kept_histories();

Result<BlobMeta> decode_meta(std::span<const std::uint8_t> blob, bool verify_checksum);
Result<DecodedBlob> decode_blob(std::span<const std::uint8_t> blob);

}  // namespace crdt
