/*
 * Pins how the version vectors of a drive's documents are hashed, laid out as rows over one sorted
 * peer list, and read back from stored snapshots. The digests are fixed texts, so a change to the
 * hashed format fails here even when both sides of a comparison would move together.
 */
#include "quillet/sync/drive_vectors.hpp"

#include <gtest/gtest.h>

#include "encoding/bytes.hpp"
#include "fake_store.hpp"

namespace quillet::engine {
namespace {

TEST(DriveVectors, HashOverSortedRows) {
  // doc-a:2,0|doc-b:1,3 (peers "17" before "9" by bytes).
  EXPECT_EQ(compute_drive_hash({{"doc-b", {{"9", 3}, {"17", 1}}}, {"doc-a", {{"17", 2}}}}),
            "2a20f7720a606d47e7311c4696b55a4f5313438aa249984582088052c432a63e");
  EXPECT_EQ(compute_drive_hash({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A document without peers still counts: its hash differs from that of the empty drive above.
  EXPECT_EQ(compute_drive_hash({{"s", {}}}), "05d8bd490f04e608c530dc30d63647d5d5685512ba40ce9dbd61a5fe509fa5df");

  DriveVvs vvs{{"x", {{"3", 1}, {"100", -5}}}, {"xy", {{"20", 7}}}};
  EXPECT_EQ(drive_peers(vvs), (std::vector<std::string>{"100", "20", "3"}));
  // Columns follow the peer order 100, 20, 3, and an absent peer becomes 0, so x reads -5, 0, 1.
  EXPECT_EQ(drive_rows(vvs, drive_peers(vvs)),
            (std::map<std::string, std::vector<std::int32_t>>{{"x", {-5, 0, 1}}, {"xy", {0, 7, 0}}}));
  // The same content inserted in another order hashes the same.
  DriveVvs reordered;
  reordered.emplace("xy", VersionVectorMap{{"20", 7}});
  reordered.emplace("x", VersionVectorMap{{"100", -5}, {"3", 1}});
  EXPECT_EQ(compute_drive_hash(reordered), compute_drive_hash(vvs));
}

TEST(DriveVectors, ReadFromStoredSnapshots) {
  QuilletCrdtDoc doc;
  ASSERT_TRUE(doc.set_peer_id(42).has_value());
  ASSERT_TRUE(doc.set_property("P", Value::string("a")).has_value());
  doc.commit_with_message("one");
  auto snapshot = doc.export_snapshot();

  testing::FakeStore store;
  ASSERT_TRUE(store.kv.insert(db::Tree::CrdtSnapshots, "quillet:good", encoding::to_string(snapshot)).has_value());
  ASSERT_TRUE(store.kv.insert(db::Tree::CrdtSnapshots, "quillet:junk", "not a snapshot").has_value());
  // Unreadable and missing snapshots are left out instead of failing the build.
  DriveVvs vvs = build_drive_vvs(store, {"quillet:good", "quillet:junk", "quillet:missing"});
  EXPECT_EQ(vvs, (DriveVvs{{"quillet:good", doc.oplog_vv_map()}}));
  EXPECT_EQ(vvs.at("quillet:good").count("42"), 1u);
}

}  // namespace
}  // namespace quillet::engine
