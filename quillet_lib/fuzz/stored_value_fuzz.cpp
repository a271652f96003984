// Feeds arbitrary bytes to the stored value codec as a row of each coded
// table (snapshot deltas included, against a genesis row in a memory store),
// and checks that any value is written in a form that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "quillet/db/crdt_snapshot_deltas.hpp"
#include "quillet/kv/compressed_kv.hpp"
#include "quillet/kv/memory_kv_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::db;
  std::string_view stored(reinterpret_cast<const char*>(data), size);
  (void)compressed_kv::decode(stored);
  static auto inner = std::make_shared<MemoryKvStore>();
  static CompressedKv kv(inner, std::make_shared<CrdtSnapshotDeltas>());
  (void)compressed_kv::decode_value(*inner, nullptr, Tree::ResourcesV3, "quillet:a", stored);
  if (!inner->insert(Tree::CrdtSnapshots, "quillet:a", stored)) std::abort();
  (void)kv.get(Tree::CrdtSnapshots, "quillet:a");
  auto back = compressed_kv::decode(compressed_kv::encode_full(stored));
  if (!back || *back != stored) std::abort();
  return 0;
}
