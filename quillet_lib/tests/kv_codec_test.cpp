// The stored value codec: exact stored bytes, read errors, snapshot deltas
// against the genesis commit, and keeping delta snapshots readable.
#include <gtest/gtest.h>

#include "quillet/kv/compressed_kv.hpp"
#include "quillet/kv/memory_kv_store.hpp"
#include "failing_kv.hpp"

namespace quillet::db {
namespace {

// A stand-in for CRDT documents: a snapshot is a comma-separated list of
// operations; a resource row is "ROW:" followed by its crdtUpdate.
class FakeDeltas final : public SnapshotDeltaCodec {
 public:
  std::optional<std::string> crdt_update_of_row(std::string_view row) const override {
    if (!row.starts_with("ROW:") || row.size() == 4) return std::nullopt;
    return std::string(row.substr(4));
  }
  std::optional<std::string> updates_since_base(std::string_view snapshot,
                                                std::string_view base) const override {
    std::string prefix = std::string(base) + ",";
    if (!snapshot.starts_with(prefix)) return std::nullopt;
    return std::string(snapshot.substr(prefix.size()));
  }
  Result<std::string> rebuild_snapshot(std::string_view base, std::string_view delta) const override {
    if (delta.find("BAD") != std::string_view::npos) return fail("import failed");
    return std::string(base) + "," + std::string(delta);
  }
  bool same_version(std::string_view a, std::string_view b) const override { return a == b; }
};

std::string ops(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += (out.empty() ? "op" : ",op") + std::to_string(i);
  return out;
}

const std::string kBase = ops(0, 300);
const std::string kSnapshot = kBase + "," + ops(300, 303);
const std::string kGenesisRow = "ROW:" + kBase;

class CodecTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryKvStore> inner_ = std::make_shared<MemoryKvStore>();
  CompressedKv kv_{inner_, std::make_shared<FakeDeltas>()};

  std::string stored(Tree tree, std::string_view key) { return inner_->get(tree, key).value().value(); }
  std::string header(Tree tree, std::string_view key) { return stored(tree, key).substr(0, 2); }
};

TEST_F(CodecTest, StoredBytes) {
  std::string random200;
  std::uint32_t x = 12345;
  for (int i = 0; i < 200; ++i) {
    x = x * 1103515245 + 12345;
    random200.push_back(static_cast<char>(0x80 | (x >> 24)));  // never 0x00
  }
  struct Case {
    std::string value;
    std::string expected_prefix;  // what the stored bytes begin with
    bool exact;                   // stored bytes equal prefix exactly
  };
  // Rows as large as those deflated at a fast level: text, and base64-like
  // text of random bytes, which deflating would shrink by only a quarter.
  std::string large_text, large_base64;
  for (std::size_t i = 0; large_text.size() < compressed_kv::kFastDeflateFrom; ++i)
    large_text += "{\"level\":" + std::to_string(i % 50) + ",\"coins\":" + std::to_string(i * 3) + "}";
  for (std::size_t i = 0; i < compressed_kv::kFastDeflateFrom; ++i) {
    x = x * 1103515245 + 12345;
    large_base64.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(x >> 24) % 64]);
  }
  const std::string v85 = "\x85" + std::string(9, 'a');
  const std::string v00 = std::string(1, '\0') + std::string(9, 'a');
  std::vector<Case> cases = {
      {"", "", true},
      {v85, v85, true},
      {v00, std::string("\0\0", 2) + v00, true},
      {std::string(127, 'r'), std::string(127, 'r'), true},
      {std::string(128, 'r'), std::string("\0\x01", 2), false},
      {random200, random200, true},
      {large_text, std::string("\0\x01", 2), false},
      {large_base64, large_base64, true},
      // A CRDT blob whose body is already deflated (format byte 2) is kept
      // as it is; a plain one (format byte 1) is deflated like any value.
      {std::string("CRDT\x02\x01", 6) + std::string(200, 'r'), std::string("CRDT\x02\x01", 6) + std::string(200, 'r'),
       true},
      {std::string("CRDT\x01\x01", 6) + std::string(200, 'r'), std::string("\0\x01", 2), false},
  };
  for (Tree tree : {Tree::ResourcesV3, Tree::CrdtSnapshots, Tree::EnvelopesV1}) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::string key = "k" + std::to_string(i);
      ASSERT_TRUE(kv_.insert(tree, key, cases[i].value));
      std::string bytes = stored(tree, key);
      if (cases[i].exact) {
        EXPECT_EQ(bytes, cases[i].expected_prefix) << "case " << i;
      } else {
        EXPECT_EQ(bytes.substr(0, 2), cases[i].expected_prefix) << "case " << i;
        EXPECT_EQ(compressed_kv::inflate_raw(bytes.substr(2)).value(), cases[i].value);
      }
      EXPECT_EQ(kv_.get(tree, key).value(), cases[i].value) << "case " << i;
    }
  }
  // Other tables keep values byte for byte, a leading 0x00 included.
  ASSERT_TRUE(kv_.insert(Tree::PluginMeta, "k", v00));
  ASSERT_TRUE(kv_.insert(Tree::PluginMeta, "big", std::string(500, '\0')));
  EXPECT_EQ(stored(Tree::PluginMeta, "k"), v00);
  EXPECT_EQ(stored(Tree::PluginMeta, "big"), std::string(500, '\0'));
}

TEST_F(CodecTest, ReadErrors) {
  struct Case {
    Tree tree;
    std::string stored;
    std::string message;
  };
  std::vector<Case> cases = {
      {Tree::ResourcesV3, std::string(1, '\0'), "Unknown storage codec None"},
      {Tree::EnvelopesV1, std::string("\0\x07", 2), "Unknown storage codec Some(7)"},
      {Tree::ResourcesV3, std::string("\0\x02xx", 4), "A snapshot delta can only be read with its key"},
      {Tree::EnvelopesV1, std::string("\0\x02", 2), "A snapshot delta can only be read with its key"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(inner_->insert(c.tree, "bad", c.stored));
    auto got = kv_.get(c.tree, "bad");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().kind, QuilletErrorType::OtherError);
    EXPECT_EQ(got.error().subject, std::nullopt);
  }
  ASSERT_TRUE(inner_->insert(Tree::ResourcesV3, "bad", std::string("\0\x01not deflate", 13)));
  EXPECT_TRUE(kv_.get(Tree::ResourcesV3, "bad").error().message.starts_with(
      "Could not decompress a stored value: "));
  ASSERT_TRUE(inner_->insert(Tree::CrdtSnapshots, "quillet:abc", std::string("\0\x02zz", 4)));
  EXPECT_TRUE(kv_.get(Tree::CrdtSnapshots, "quillet:abc").error().message.starts_with(
      "Could not decompress a stored snapshot: "));
}

TEST_F(CodecTest, StoredBodiesInflateNoFurtherThanTheLargestStoredValue) {
  const std::size_t limit = compressed_kv::kMaxValueBytes;
  // A body of a few tens of kilobytes that inflates to one byte past the limit.
  const std::string bomb = compressed_kv::deflate_raw(std::string(limit + 1, '\0'));
  ASSERT_LT(bomb.size(), 100'000u);
  const std::string message = "the value inflates past 67108864 bytes, the largest value the store holds";
  ASSERT_TRUE(inner_->insert(Tree::ResourcesV3, "big", std::string("\0\x01", 2) + bomb));
  auto value = kv_.get(Tree::ResourcesV3, "big");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message, "Could not decompress a stored value: " + message);
  ASSERT_TRUE(inner_->insert(Tree::CrdtSnapshots, "quillet:big", std::string("\0\x02", 2) + bomb));
  auto snapshot = kv_.get(Tree::CrdtSnapshots, "quillet:big");
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().message, "Could not decompress a stored snapshot: " + message);

  // The writer refuses what the reader would, and stores the largest value.
  auto refused = kv_.insert(Tree::ResourcesV3, "w", std::string(limit + 1, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "A value of 67108865 bytes is larger than the largest stored value (67108864 bytes)");
  ASSERT_TRUE(kv_.insert(Tree::ResourcesV3, "w", std::string(limit, 'x')));
  EXPECT_EQ(kv_.get(Tree::ResourcesV3, "w").value()->size(), limit);
}

TEST_F(CodecTest, SnapshotIsStoredAsDeltaAgainstItsGenesisCommit) {
  ASSERT_TRUE(kv_.insert(Tree::ResourcesV3, "quillet:commit:abc", kGenesisRow));
  ASSERT_TRUE(kv_.insert(Tree::CrdtSnapshots, "quillet:abc", kSnapshot));
  EXPECT_EQ(header(Tree::CrdtSnapshots, "quillet:abc"), std::string("\0\x02", 2));
  EXPECT_LT(stored(Tree::CrdtSnapshots, "quillet:abc").size(), 40u);
  EXPECT_EQ(kv_.get(Tree::CrdtSnapshots, "quillet:abc").value(), kSnapshot);

  // Keys that never take the delta form, and a resource without genesis row.
  ASSERT_TRUE(kv_.insert(Tree::ResourcesV3, "quillet:commit:commit:abc", kGenesisRow));
  for (std::string key : {"quillet:commit:abc", "internal:abc", "https://x.test/abc", "quillet:nogenesis"}) {
    ASSERT_TRUE(kv_.insert(Tree::CrdtSnapshots, key, kSnapshot));
    EXPECT_EQ(header(Tree::CrdtSnapshots, key), std::string("\0\x01", 2)) << key;
    EXPECT_EQ(kv_.get(Tree::CrdtSnapshots, key).value(), kSnapshot);
  }
  // Only crdt_snapshots takes the delta form.
  ASSERT_TRUE(kv_.insert(Tree::EnvelopesV1, "quillet:abc", kSnapshot));
  EXPECT_EQ(header(Tree::EnvelopesV1, "quillet:abc"), std::string("\0\x01", 2));
}

TEST_F(CodecTest, BatchFindsTheBaseInTheBatch) {
  for (bool genesis_first : {true, false}) {
    std::string id = genesis_first ? "first" : "second";
    std::vector<Operation> batch = {
        Operation::insert(Tree::ResourcesV3, "quillet:commit:" + id, kGenesisRow),
        Operation::insert(Tree::CrdtSnapshots, "quillet:" + id, kSnapshot)};
    if (!genesis_first) std::swap(batch[0], batch[1]);
    ASSERT_TRUE(kv_.apply_batch(batch));
    EXPECT_EQ(header(Tree::CrdtSnapshots, "quillet:" + id), std::string("\0\x02", 2));
    EXPECT_EQ(kv_.get(Tree::CrdtSnapshots, "quillet:" + id).value(), kSnapshot);
  }
  // The batch's last word on the genesis row decides: removed, so no delta.
  ASSERT_TRUE(kv_.apply_batch({Operation::insert(Tree::ResourcesV3, "quillet:commit:gone", kGenesisRow),
                               Operation::remove(Tree::ResourcesV3, "quillet:commit:gone"),
                               Operation::insert(Tree::CrdtSnapshots, "quillet:gone", kSnapshot)}));
  EXPECT_EQ(header(Tree::CrdtSnapshots, "quillet:gone"), std::string("\0\x01", 2));
}

TEST_F(CodecTest, DeltaSnapshotsStayReadableWhenTheirGenesisRowChanges) {
  auto store_delta = [&](const std::string& id) {
    ASSERT_TRUE(kv_.insert(Tree::ResourcesV3, "quillet:commit:" + id, kGenesisRow));
    ASSERT_TRUE(kv_.insert(Tree::CrdtSnapshots, "quillet:" + id, kSnapshot));
    ASSERT_EQ(header(Tree::CrdtSnapshots, "quillet:" + id), std::string("\0\x02", 2));
  };
  // Removing the genesis row re-stores the snapshot in full in the same batch.
  store_delta("a");
  ASSERT_TRUE(kv_.remove(Tree::ResourcesV3, "quillet:commit:a"));
  EXPECT_EQ(header(Tree::CrdtSnapshots, "quillet:a"), std::string("\0\x01", 2));
  EXPECT_EQ(kv_.get(Tree::CrdtSnapshots, "quillet:a").value(), kSnapshot);
  // So does rewriting it with another crdtUpdate; the same one changes nothing.
  store_delta("b");
  ASSERT_TRUE(kv_.insert(Tree::ResourcesV3, "quillet:commit:b", kGenesisRow));
  EXPECT_EQ(header(Tree::CrdtSnapshots, "quillet:b"), std::string("\0\x02", 2));
  ASSERT_TRUE(kv_.insert(Tree::ResourcesV3, "quillet:commit:b", "ROW:other"));
  EXPECT_EQ(header(Tree::CrdtSnapshots, "quillet:b"), std::string("\0\x01", 2));
  EXPECT_EQ(kv_.get(Tree::CrdtSnapshots, "quillet:b").value(), kSnapshot);

  // A snapshot that cannot be read fails the batch: the genesis row stays.
  store_delta("d");
  inner_->set_faults({.unreadable_key = "quillet:d"});
  EXPECT_EQ(kv_.remove(Tree::ResourcesV3, "quillet:commit:d").error().message,
            "memory get: injected failure");
  inner_->set_faults({});
  EXPECT_EQ(kv_.get(Tree::CrdtSnapshots, "quillet:d").value(), kSnapshot);

  // A genesis row lost behind the codec's back makes the snapshot unreadable.
  store_delta("c");
  ASSERT_TRUE(inner_->remove(Tree::ResourcesV3, "quillet:commit:c"));
  EXPECT_EQ(kv_.get(Tree::CrdtSnapshots, "quillet:c").error().message,
            "The genesis commit a snapshot is stored against is missing for quillet:c");
}

TEST_F(CodecTest, IteratorsDecodeEachRowAndReportBadOnes) {
  ASSERT_TRUE(kv_.insert(Tree::ResourcesV3, "quillet:commit:b", kGenesisRow));
  ASSERT_TRUE(kv_.insert(Tree::CrdtSnapshots, "quillet:a", kSnapshot));
  ASSERT_TRUE(kv_.insert(Tree::CrdtSnapshots, "quillet:b", kSnapshot));
  ASSERT_TRUE(inner_->insert(Tree::CrdtSnapshots, "quillet:bb", std::string("\0\x07", 2)));
  ASSERT_TRUE(kv_.insert(Tree::CrdtSnapshots, "quillet:c", "small"));
  auto items = kv_.iter_tree(Tree::CrdtSnapshots).collect();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].value(), KvPair("quillet:a", kSnapshot));
  EXPECT_EQ(items[1].value(), KvPair("quillet:b", kSnapshot));  // rebuilt from its delta
  EXPECT_EQ(items[2].error().message, "Unknown storage codec Some(7)");
  EXPECT_EQ(items[3].value(), KvPair("quillet:c", "small"));
  auto reversed = kv_.range(Tree::CrdtSnapshots, "quillet:a", "quillet:bz", true).collect();
  ASSERT_EQ(reversed.size(), 3u);
  EXPECT_FALSE(reversed[0]);
  EXPECT_EQ(kv_.range_page(Tree::CrdtSnapshots, "quillet:", "quillet:z", 10).error().message,
            "Unknown storage codec Some(7)");
  EXPECT_EQ(kv_.range_page(Tree::CrdtSnapshots, "quillet:", "quillet:z", 2).value().size(), 2u);
  EXPECT_EQ(kv_.first_entry(Tree::CrdtSnapshots).value()->second, kSnapshot);
}

// The codec tells its listener of each row a write reaches, and of every
// table when a batch fails to commit: reads inside the batch saw rows that
// were never stored.
TEST(CodecListener, IsToldOfEachWrittenRowAndOfEveryTableWhenABatchFails) {
  auto faulty = std::make_shared<testing::FailingKv>(std::make_shared<MemoryKvStore>());
  CompressedKv kv(faulty, std::make_shared<FakeDeltas>());
  std::vector<std::pair<Tree, std::optional<std::string>>> told;
  kv.set_write_listener([&](Tree tree, std::optional<std::string_view> key) {
    told.emplace_back(tree, key ? std::optional<std::string>(*key) : std::nullopt);
  });
  kv.begin_batch();
  ASSERT_TRUE(kv.insert(Tree::ResourcesV3, "a", "row").has_value());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], std::pair(Tree::ResourcesV3, std::optional<std::string>("a")));
  told.clear();
  faulty->fail_commits();
  EXPECT_FALSE(kv.commit_batch().has_value());
  ASSERT_EQ(told.size(), kTreeCount);
  for (std::size_t tree = 0; tree < kTreeCount; ++tree)
    EXPECT_EQ(told[tree], std::pair(static_cast<Tree>(tree), std::optional<std::string>())) << tree;
}

}  // namespace
}  // namespace quillet::db
