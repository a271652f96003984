// A history keeps every id, but not the content of writes no state it can
// still be asked for shows: a record saved again and again keeps a snapshot
// of about the size of its content, and peers that hold more of the history
// (or an older state, edited since) still merge with it.
#include <gtest/gtest.h>

#include <string>

#include "crdt/doc.hpp"

namespace crdt {
namespace {

// One save of a progress record as the player store writes it: the
// progress as one text, its revision, a new message and the time.
void save(Doc& doc, int n) {
  auto properties = doc.get_map("properties");
  std::string data = R"({"coins":)" + std::to_string(n * 3) + R"(,"inventory":["item-)" + std::to_string(n % 40) +
                     R"(","item-)" + std::to_string((n + 1) % 40) + R"("],"level":)" + std::to_string(n / 50) +
                     R"(,"x":)" + std::to_string(n % 97) + "}";
  ASSERT_TRUE(properties.insert("data", data));
  ASSERT_TRUE(properties.insert("revision", n));
  CommitOptions options;
  options.message = "c-" + std::to_string(1'700'000'000 + n) + "-x" + std::to_string(n * 7919 % 100000);
  options.timestamp = 1'700'000'000 + n;
  doc.commit(options);
}

Doc author(PeerId peer) {
  Doc doc;
  EXPECT_TRUE(doc.set_peer_id(peer));
  auto properties = doc.get_map("properties");
  EXPECT_TRUE(properties.insert("title", "Rally"));
  auto scores = properties.insert_container("scores", ContainerType::Map);
  EXPECT_TRUE(scores);
  EXPECT_TRUE(doc.map(*scores)->insert("best", 10));
  doc.commit_with_message("genesis");
  return doc;
}

TEST(ElidedHistory, OneRecordSavedAgainAndAgainKeepsItsSnapshotSize) {
  Doc doc = author(7);
  std::size_t after_600 = 0;
  for (int n = 1; n <= 3000; ++n) {
    save(doc, n);
    const auto snapshot = doc.export_snapshot();
    if (n == 600) after_600 = snapshot.size();
  }
  const auto snapshot = doc.export_snapshot();
  // Five times the saves: only the numbers in it grow longer.
  EXPECT_LE(snapshot.size(), after_600 + 64) << after_600;
  EXPECT_EQ(doc.oplog_vv().get(7), 3 + 2 * 3000);

  // The snapshot is the record to any reader: the same value, version and
  // heads, and the first change as the record began.
  Doc fresh;
  ASSERT_TRUE(fresh.import(snapshot));
  EXPECT_EQ(fresh.deep_value(), doc.deep_value());
  EXPECT_EQ(fresh.oplog_vv(), doc.oplog_vv());
  EXPECT_EQ(fresh.oplog_frontiers(), doc.oplog_frontiers());
  ASSERT_TRUE(fresh.first_change());
  EXPECT_EQ(fresh.first_change()->message, "genesis");
  EXPECT_EQ(*fresh.get_map("properties").get("revision"), Value(3000));
  EXPECT_EQ(*fresh.get_map("properties").get("title"), Value("Rally"));
}

// A peer that kept the whole history, and a device that went on editing an
// older state, merge with a document whose history is elided, in either
// direction, and end alike; what the device's head shows stays what the
// device showed.
TEST(ElidedHistory, FullHistoriesAndOldStatesStillMerge) {
  Doc record = author(1);
  // The full history: every change as an update, never a snapshot of its own.
  Doc full;
  Doc device;
  ASSERT_TRUE(device.set_peer_id(2));
  constexpr int kSaves = 400;
  for (int n = 1; n <= kSaves; ++n) {
    save(record, n);
    (void)record.export_snapshot();
    const VersionVector held = full.oplog_vv();
    ASSERT_TRUE(full.import(record.export_updates(held)));
    if (n == 10) {
      ASSERT_TRUE(device.import(full.export_updates({})));
    }
  }
  // The device edits what it holds: a key only it writes and the child map
  // the record made first. Its head shows the progress of the tenth save,
  // which the record's later saves hid.
  ASSERT_TRUE(device.get_map("properties").insert("device", true));
  auto scores = device.get_map("properties").get("scores");
  ASSERT_TRUE(scores && scores->as_container());
  ASSERT_TRUE(device.map(*scores->as_container())->insert("best", 99));
  device.commit();
  const ValueMap device_value = device.deep_value();
  const Frontiers device_head = device.oplog_frontiers();

  const auto elided = record.export_snapshot();
  const auto whole = full.export_updates({});
  ASSERT_TRUE(full.import(elided)) << "the full history takes the elided snapshot";
  EXPECT_EQ(full.deep_value(), record.deep_value());
  ASSERT_TRUE(record.import(device.export_snapshot()));
  ASSERT_TRUE(device.import(record.export_snapshot()));
  ASSERT_TRUE(record.import(whole)) << "the elided history takes the full one";
  ASSERT_TRUE(full.import(device.export_snapshot()));
  ASSERT_TRUE(device.import(full.export_snapshot()));

  EXPECT_EQ(record.deep_value(), device.deep_value());
  EXPECT_EQ(full.deep_value(), device.deep_value());
  EXPECT_EQ(record.oplog_vv(), device.oplog_vv());
  EXPECT_EQ(*device.get_map("properties").get("revision"), Value(kSaves));
  for (Doc* doc : {&record, &full, &device}) {
    auto at_device_head = doc->fork_at(device_head);
    ASSERT_TRUE(at_device_head);
    EXPECT_EQ(at_device_head->deep_value(), device_value) << debug_string(at_device_head->deep_value());
  }
  Doc fresh;
  ASSERT_TRUE(fresh.import(record.export_snapshot()));
  EXPECT_EQ(fresh.deep_value(), device.deep_value());
}

// Two documents under one peer id with other operations there stay refused
// when one of them elides: an elided stretch stands only for operations the
// other side's own writes (or the merge) hide.
TEST(ElidedHistory, AnElidedStretchOverAShownWriteIsRefused) {
  // Peer 5 writes "b" again and again: all but its first and newest writes
  // are elided.
  Doc elided;
  ASSERT_TRUE(elided.set_peer_id(5));
  for (int n = 1; n <= 400; ++n) {
    ASSERT_TRUE(elided.get_map("m").insert("b", n));
    elided.commit();
  }
  const auto elided_snapshot = elided.export_snapshot();
  // Another history under the same ids, whose second write still shows.
  Doc other;
  ASSERT_TRUE(other.set_peer_id(5));
  ASSERT_TRUE(other.get_map("m").insert("b", 1));
  other.commit();
  ASSERT_TRUE(other.get_map("m").insert("a", "shown"));
  other.commit();
  const auto other_blob = other.export_updates({});

  struct Case {
    const char* name;
    const std::vector<std::uint8_t>& held;
    const std::vector<std::uint8_t>& incoming;
  };
  for (const Case& c : {Case{"held shown, incoming elided", other_blob, elided_snapshot},
                        Case{"held elided, incoming shown", elided_snapshot, other_blob}}) {
    Doc doc;
    ASSERT_TRUE(doc.import(c.held)) << c.name;
    const ValueMap before = doc.deep_value();
    auto refused = doc.import(c.incoming);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message, "the blob holds other operations under ids the document already holds");
    EXPECT_EQ(doc.deep_value(), before) << c.name;
  }
}

}  // namespace
}  // namespace crdt
