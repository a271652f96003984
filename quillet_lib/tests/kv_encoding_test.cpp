// Property-map records, and snapshot deltas over real CRDT documents.
#include <gtest/gtest.h>

#include "quillet/crdt_doc.hpp"
#include "quillet/db/compressed_kv.hpp"
#include "quillet/db/encoding.hpp"
#include "quillet/db/memory_kv_store.hpp"
#include "quillet/urls.hpp"

namespace quillet::db {
namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

PropVals sample_map(int count) {
  PropVals map;
  for (int i = 0; i < count; ++i) map.emplace("https://p.test/" + std::to_string(i), Value::integer(i));
  return map;
}

TEST(PropValsRecord, HeadersAndRoundTrips) {
  EXPECT_EQ(encode_propvals({}).value(), bytes({0x80}));
  EXPECT_TRUE(decode_propvals(bytes({0x80})).value().empty());
  EXPECT_EQ(static_cast<unsigned char>(encode_propvals(sample_map(15)).value()[0]), 0x8F);
  std::string sixteen = encode_propvals(sample_map(16)).value();
  EXPECT_EQ(sixteen.substr(0, 3), bytes({0xDE, 0x00, 0x10}));

  PropVals map = sample_map(3);
  map.emplace("https://p.test/nested",
              Value::nested_resource(SubResource(PropVals{{"https://p.test/x", Value::string("y")}})));
  map.emplace("https://p.test/doc", Value::crdt_doc(Bytes{0, 1, 2}));
  std::string record = encode_propvals(map).value();
  EXPECT_EQ(decode_propvals(record).value(), map);
  EXPECT_EQ(decode_propvals(record + "trailing").value(), map);  // bytes after the map are ignored
}

TEST(PropValsRecord, LastDuplicateWinsAndBadRecordsFail) {
  // {"a": {"Integer": 1}, "a": {"Integer": 2}}
  std::string dup = bytes({0x82, 0xA1, 'a', 0x81, 0xA7}) + "Integer" + bytes({0x01, 0xA1, 'a', 0x81, 0xA7}) +
                    "Integer" + bytes({0x02});
  auto map = decode_propvals(dup);
  ASSERT_TRUE(map) << map.error().message;
  EXPECT_EQ(map->at("a"), Value::integer(2));
  for (const std::string& bad : {std::string(), bytes({0x91, 0x01}), bytes({0xA1, 'x'}), bytes({0x05}),
                                 bytes({0x81, 0xA1, 'a', 0x81, 0xA4}) + "Nope" + bytes({0x01})}) {
    auto r = decode_propvals(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Could not deserialize PropVals: ")) << r.error().message;
  }
}

TEST(PropValsRecord, TooDeepToWrite) {
  PropVals map;
  for (int i = 0; i < 600; ++i) {
    PropVals outer;
    outer.emplace("n", Value::nested_resource(SubResource(std::move(map))));
    map = std::move(outer);
  }
  EXPECT_EQ(encode_propvals(map).error().message, "Could not serialize PropVals: depth limit exceeded");
}

// A self-certifying resource's snapshot is stored as its changes since the
// genesis commit's crdtUpdate and read back whole.
TEST(SnapshotDeltas, RealCrdtDocuments) {
  QuilletCrdtDoc doc;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(doc.set_property("https://p.test/" + std::to_string(i),
                                 Value::string("a fairly long starting text number " + std::to_string(i))));
  }
  doc.commit_with_message("genesis");
  Bytes genesis_update = doc.export_snapshot();
  ASSERT_TRUE(doc.set_property("https://p.test/0", Value::string("changed")));
  doc.commit_with_message("edit");
  Bytes snapshot_bytes = doc.export_snapshot();
  std::string snapshot(snapshot_bytes.begin(), snapshot_bytes.end());

  PropVals genesis_row{{std::string(urls::CRDT_UPDATE), Value::crdt_doc(genesis_update)}};
  auto inner = std::make_shared<MemoryKvStore>();
  CompressedKv kv(inner);
  ASSERT_TRUE(kv.apply_batch({Operation::insert(Tree::CrdtSnapshots, "quillet:abc", snapshot),
                              Operation::insert(Tree::ResourcesV3, "quillet:commit:abc",
                                                encode_propvals(genesis_row).value())}));
  std::string stored = inner->get(Tree::CrdtSnapshots, "quillet:abc").value().value();
  ASSERT_EQ(stored.substr(0, 2), bytes({0, 2}));
  EXPECT_LT(stored.size() * 2, snapshot.size());

  std::string read = kv.get(Tree::CrdtSnapshots, "quillet:abc").value().value();
  auto rebuilt = QuilletCrdtDoc::from_snapshot(
      std::span(reinterpret_cast<const std::uint8_t*>(read.data()), read.size()));
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->oplog_vv_map(), doc.oplog_vv_map());
  EXPECT_EQ(rebuilt->get_string_property("https://p.test/0"), "changed");

  // Removing the genesis commit row re-stores the snapshot whole in the same
  // batch, so it stays readable.
  ASSERT_TRUE(kv.remove(Tree::ResourcesV3, "quillet:commit:abc"));
  EXPECT_EQ(inner->get(Tree::CrdtSnapshots, "quillet:abc").value()->substr(0, 2), bytes({0, 1}));
  EXPECT_EQ(kv.get(Tree::CrdtSnapshots, "quillet:abc").value(), read);

  // Not a snapshot at all: stored whole.
  ASSERT_TRUE(kv.insert(Tree::CrdtSnapshots, "quillet:abc", std::string(300, 'z')));
  EXPECT_EQ(inner->get(Tree::CrdtSnapshots, "quillet:abc").value()->substr(0, 2), bytes({0, 1}));
}

}  // namespace
}  // namespace quillet::db
