// The KvStore contract, run against the in-memory store and the file store.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "log/capture.hpp"

#include "quillet/kv/file_kv_store.hpp"
#include "quillet/kv/memory_kv_store.hpp"
#include "test_support/eventually.hpp"

namespace quillet::db {
namespace {

using Maker = std::function<std::shared_ptr<KvStore>(const std::filesystem::path&)>;

std::shared_ptr<KvStore> make_memory(const std::filesystem::path&) {
  return std::make_shared<MemoryKvStore>();
}

std::shared_ptr<KvStore> make_file(const std::filesystem::path& dir) {
  auto opened = FileKvStore::new_file_with_policy((dir / "quillet.db").string(),
                                                  CompactionPolicy{0, 0.3, false});
  EXPECT_TRUE(opened) << opened.error().message;
  return opened->store;
}

std::vector<std::string> keys_of(KvIter iter) {
  std::vector<std::string> keys;
  for (auto& item : iter.collect()) {
    EXPECT_TRUE(item) << item.error().message;
    if (item) keys.push_back(item->first);
  }
  return keys;
}

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

class KvContract : public ::testing::TestWithParam<Maker> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kv_contract_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    kv_ = GetParam()(dir_);
  }
  void TearDown() override {
    kv_.reset();
    std::filesystem::remove_all(dir_);
  }
  void put(Tree tree, const std::vector<std::string>& keys) {
    for (const auto& k : keys) ASSERT_TRUE(kv_->insert(tree, k, "v" + k));
  }

  std::filesystem::path dir_;
  std::shared_ptr<KvStore> kv_;
};

TEST_P(KvContract, PointOperationsAndCounts) {
  const Tree t = Tree::PluginMeta;
  ASSERT_TRUE(kv_->len(t)) << kv_->len(t).error().message;
  EXPECT_EQ(kv_->len(t).value(), 0u);
  EXPECT_EQ(kv_->first_entry(t).value(), std::nullopt);
  EXPECT_TRUE(kv_->remove(t, "absent"));
  ASSERT_TRUE(kv_->insert(t, "b", "2"));
  ASSERT_TRUE(kv_->insert(t, "a", ""));
  ASSERT_TRUE(kv_->insert(t, "b", "3"));  // overwrite keeps the count
  EXPECT_EQ(kv_->get(t, "b").value(), "3");
  EXPECT_EQ(kv_->get(t, "a").value(), "");  // empty values are values
  EXPECT_EQ(kv_->get(t, "c").value(), std::nullopt);
  EXPECT_TRUE(kv_->contains_key(t, "a").value());
  EXPECT_EQ(kv_->len(t).value(), 2u);
  EXPECT_EQ(kv_->len(Tree::Blobs).value(), 0u);  // tables are separate
  EXPECT_EQ(kv_->first_entry(t).value(), KvPair("a", ""));
  ASSERT_TRUE(kv_->remove(t, "a"));
  EXPECT_EQ(kv_->len(t).value(), 1u);
  // A 5,000-byte key, with bytes above 0x7F, round-trips and sorts bytewise.
  std::string big(5000, '\xF0');
  ASSERT_TRUE(kv_->insert(t, big, "big"));
  EXPECT_EQ(kv_->get(t, big).value(), "big");
  EXPECT_EQ(keys_of(kv_->iter_tree(t)), (std::vector<std::string>{"b", big}));
  ASSERT_TRUE(kv_->clear_tree(t));
  EXPECT_EQ(kv_->len(t).value(), 0u);
  EXPECT_TRUE(kv_->clear_tree(t));  // an empty table clears too
}

TEST_P(KvContract, BatchesApplyInOrderAsOneUnit) {
  const Tree t = Tree::DidMapping;
  EXPECT_TRUE(kv_->apply_batch({}));
  ASSERT_TRUE(kv_->apply_batch({
      Operation::insert(t, "x", "1"),
      Operation::remove(t, "x"),  // insert then remove: absent
      Operation::remove(t, "y"),
      Operation::insert(t, "y", "2"),  // remove then insert: present
      Operation{"z", std::nullopt, Method::Insert, t},  // no value writes the empty value
      Operation::insert(Tree::Blobs, "x", "other table"),
  }));
  EXPECT_EQ(kv_->get(t, "x").value(), std::nullopt);
  EXPECT_EQ(kv_->get(t, "y").value(), "2");
  EXPECT_EQ(kv_->get(t, "z").value(), "");
  EXPECT_EQ(kv_->get(Tree::Blobs, "x").value(), "other table");
  EXPECT_EQ(kv_->len(t).value(), 2u);
}

TEST_P(KvContract, OpenBatchIsVisibleToGetOnly) {
  const Tree t = Tree::ResourcesV3;
  put(t, {"kept", "gone"});
  EXPECT_TRUE(kv_->commit_batch());  // no batch: nothing to do
  kv_->begin_batch();
  EXPECT_TRUE(kv_->commit_batch());  // empty batch
  kv_->begin_batch();
  ASSERT_TRUE(kv_->insert(t, "new", "n"));
  ASSERT_TRUE(kv_->remove(t, "gone"));
  kv_->begin_batch();  // a second begin keeps what is buffered
  ASSERT_TRUE(kv_->apply_batch({Operation{"novalue", std::nullopt, Method::Insert, t}}));
  EXPECT_EQ(kv_->get(t, "new").value(), "n");
  EXPECT_EQ(kv_->get(t, "gone").value(), std::nullopt);
  EXPECT_EQ(kv_->get(t, "novalue").value(), std::nullopt);  // reads as none while buffered
  EXPECT_FALSE(kv_->contains_key(t, "new").value());
  EXPECT_TRUE(kv_->contains_key(t, "gone").value());
  EXPECT_EQ(kv_->len(t).value(), 2u);
  EXPECT_EQ(keys_of(kv_->scan_prefix(t, "")), (std::vector<std::string>{"gone", "kept"}));
  EXPECT_EQ(keys_of(kv_->range(t, "a", "z", false)), (std::vector<std::string>{"gone", "kept"}));
  ASSERT_TRUE(kv_->commit_batch());
  EXPECT_TRUE(kv_->contains_key(t, "new").value());
  EXPECT_EQ(kv_->get(t, "novalue").value(), "");
  EXPECT_EQ(keys_of(kv_->iter_tree(t)), (std::vector<std::string>{"kept", "new", "novalue"}));
  EXPECT_EQ(kv_->len(t).value(), 3u);
}

TEST_P(KvContract, ScansAndRanges) {
  const Tree t = Tree::PropValSubIndex;
  const std::string ab = "ab", abff = bytes({0x61, 0x62, 0xFF}), abff00 = bytes({0x61, 0x62, 0xFF, 0x00}),
                    abffff = bytes({0x61, 0x62, 0xFF, 0xFF}), ac = "ac", ffff = bytes({0xFF, 0xFF}),
                    ffff01 = bytes({0xFF, 0xFF, 0x01}), fe = bytes({0xFE});
  put(t, {ffff01, ac, ab, abffff, fe, abff00, abff, ffff});
  const std::vector<std::string> all{ab, abff, abff00, abffff, ac, fe, ffff, ffff01};
  EXPECT_EQ(keys_of(kv_->scan_prefix(t, "")), all);
  EXPECT_EQ(keys_of(kv_->iter_tree(t)), all);
  // 61 62 FF: from 61 62 FF up to, not including, 61 63.
  EXPECT_EQ(keys_of(kv_->scan_prefix(t, abff)), (std::vector<std::string>{abff, abff00, abffff}));
  EXPECT_EQ(keys_of(kv_->scan_prefix(t, "a")), (std::vector<std::string>{ab, abff, abff00, abffff, ac}));
  // FF FF: no upper bound.
  EXPECT_EQ(keys_of(kv_->scan_prefix(t, ffff)), (std::vector<std::string>{ffff, ffff01}));

  EXPECT_EQ(keys_of(kv_->range(t, abff, ac, false)), (std::vector<std::string>{abff, abff00, abffff}));
  EXPECT_EQ(keys_of(kv_->range(t, abff, ac, true)), (std::vector<std::string>{abffff, abff00, abff}));
  EXPECT_TRUE(keys_of(kv_->range(t, ac, ac, false)).empty());
  EXPECT_TRUE(keys_of(kv_->range(t, ac, ab, true)).empty());

  EXPECT_TRUE(kv_->range_page(t, ab, ffff, 0).value().empty());
  auto one = kv_->range_page(t, abff, ac, 1).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], KvPair(abff, "v" + abff));
  EXPECT_EQ(kv_->range_page(t, ac, ffff01, 100).value().size(), 3u);

  // Key visits give the same keys in the same order, and stop where the
  // visitor says so.
  auto visited = [](auto&& run, std::size_t stop) {
    std::vector<std::string> keys;
    Status done = run([&](std::string_view key) {
      keys.emplace_back(key);
      return keys.size() < stop;
    });
    EXPECT_TRUE(done) << done.error().message;
    return keys;
  };
  auto prefix_keys = [&](const std::string& prefix, std::size_t stop = SIZE_MAX) {
    return visited([&](const KvStore::KeyVisitor& v) { return kv_->visit_prefix_keys(t, prefix, v); }, stop);
  };
  auto range_keys = [&](const std::string& start, const std::string& end, bool reverse, std::size_t stop = SIZE_MAX) {
    return visited([&](const KvStore::KeyVisitor& v) { return kv_->visit_range_keys(t, start, end, reverse, v); },
                   stop);
  };
  for (const std::string& prefix : {std::string(), abff, std::string("a"), ffff})
    EXPECT_EQ(prefix_keys(prefix), keys_of(kv_->scan_prefix(t, prefix)));
  EXPECT_EQ(range_keys(abff, ac, false), (std::vector<std::string>{abff, abff00, abffff}));
  EXPECT_EQ(range_keys(abff, ac, true), (std::vector<std::string>{abffff, abff00, abff}));
  EXPECT_TRUE(range_keys(ac, ab, false).empty());
  EXPECT_EQ(prefix_keys("a", 2), (std::vector<std::string>{ab, abff}));
  EXPECT_EQ(range_keys(abff, ac, true, 1), (std::vector<std::string>{abffff}));
}

// Rows under a prefix, counted where the file keeps a stored count (the
// 16-byte query identities of members_index_v6) and where it does not.
TEST_P(KvContract, PrefixCounts) {
  const std::string q1(16, '\x01'), q2(16, '\x02'), top(16, '\xFF');
  auto count = [&](Tree tree, const std::string& prefix) {
    auto n = kv_->count_prefix(tree, prefix);
    EXPECT_TRUE(n) << n.error().message;
    return n.value_or(~0ull);
  };
  const Tree m = Tree::MembersIndexV6;
  EXPECT_EQ(count(m, q1), 0u);  // counted (and stored) before any row
  put(m, {q1 + "a", q1 + "b", q2 + "a"});
  ASSERT_TRUE(kv_->apply_batch({
      Operation::insert(m, q1 + "a", ""),  // present already: no new row
      Operation::insert(m, q1 + "c", ""),
      Operation::remove(m, q1 + "b"),
      Operation::remove(m, q1 + "zz"),  // absent: nothing removed
      Operation::remove(m, q2 + "a"),
      Operation::insert(m, q2 + "a", ""),  // out and in again
      Operation::insert(m, top + "x", ""),
      Operation::insert(m, "short", ""),  // shorter than an identity
  }));
  EXPECT_EQ(count(m, q1), 2u);
  EXPECT_EQ(count(m, q2), 1u);
  EXPECT_EQ(count(m, top), 1u);  // no upper bound
  EXPECT_EQ(count(m, q1 + "a"), 1u);  // another length: not a stored count
  EXPECT_EQ(count(m, ""), 5u);
  // Rows of an open batch are not counted until it is written.
  kv_->begin_batch();
  ASSERT_TRUE(kv_->insert(m, q1 + "d", ""));
  EXPECT_EQ(count(m, q1), 2u);
  ASSERT_TRUE(kv_->commit_batch());
  EXPECT_EQ(count(m, q1), 3u);
  ASSERT_TRUE(kv_->clear_tree(m));
  EXPECT_EQ(count(m, q1), 0u);
  put(m, {q1 + "e"});
  EXPECT_EQ(count(m, q1), 1u);

  put(Tree::PropValSubIndex, {"ab", "abc", "b"});
  EXPECT_EQ(count(Tree::PropValSubIndex, "ab"), 2u);
  EXPECT_EQ(count(Tree::PropValSubIndex, "c"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, KvContract, ::testing::Values(Maker(make_memory), Maker(make_file)),
                         [](const auto& info) { return info.index == 0 ? "Memory" : "File"; });

// Fault injection: a failing step names itself, writes nothing, and the
// store stays usable.
TEST(MemoryKvStoreFaults, FailingStepsWriteNothing) {
  MemoryKvStore kv;
  const Tree t = Tree::PluginMeta;
  ASSERT_TRUE(kv.insert(t, "k", "old"));
  struct Case {
    bool KvFaults::*fault;
    std::string message;
  };
  const Case cases[] = {
      {&KvFaults::begin, "memory write tx: injected failure"},
      {&KvFaults::open_table, "memory open table: injected failure"},
      {&KvFaults::commit, "memory commit batch: injected failure"},
  };
  for (const Case& c : cases) {
    KvFaults faults;
    faults.*c.fault = true;
    kv.set_faults(faults);
    auto r = kv.apply_batch({Operation::insert(t, "k", "new"), Operation::insert(t, "k2", "x")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    kv.set_faults({});
    EXPECT_EQ(kv.get(t, "k").value(), "old");
    EXPECT_EQ(kv.len(t).value(), 1u);
  }
  kv.set_faults({.reads = true});
  EXPECT_EQ(kv.get(t, "k").error().message, "memory read tx: injected failure");
  auto items = kv.scan_prefix(t, "").collect();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].error().message, "memory read tx: injected failure");

  // A failing commit of an open batch closes the batch: nothing of it stays.
  kv.set_faults({});
  kv.begin_batch();
  ASSERT_TRUE(kv.insert(t, "batched", "b"));
  kv.set_faults({.commit = true});
  EXPECT_FALSE(kv.commit_batch());
  kv.set_faults({});
  EXPECT_EQ(kv.get(t, "batched").value(), std::nullopt);
}

// An unreadable row is an error item, never a silently shorter result.
TEST(MemoryKvStoreFaults, UnreadableRowsAreReported) {
  MemoryKvStore kv;
  const Tree t = Tree::PluginMeta;
  for (std::string k : {"a", "b", "c"}) ASSERT_TRUE(kv.insert(t, k, k));
  kv.set_faults({.unreadable_key = "b"});
  auto items = kv.iter_tree(t).collect();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0] && items[2]);
  EXPECT_EQ(items[1].error().message, "memory scan entry: injected failure");
  EXPECT_EQ(kv.range_page(t, "a", "z", 10).error().message, "memory range entry: injected failure");
  // A key visit sees the keys before the unreadable row, then fails; one that
  // stops before it does not.
  std::vector<std::string> visited;
  auto visit = [&](std::string_view key) {
    visited.emplace_back(key);
    return true;
  };
  EXPECT_EQ(kv.visit_prefix_keys(t, "", visit).error().message, "memory scan entry: injected failure");
  EXPECT_EQ(visited, std::vector<std::string>{"a"});
  EXPECT_TRUE(kv.visit_prefix_keys(t, "", [](std::string_view) { return false; }));
  EXPECT_TRUE(kv.visit_prefix_keys(t, "c", visit));
  EXPECT_EQ(kv.clear_tree(t).error().message, "memory remove in clear: injected failure");
  EXPECT_EQ(kv.len(t).value(), 3u);
}

// A flush whose durable write fails leaves the flag set, so the next flush
// writes; an idle store's flush touches nothing.
TEST(MemoryKvStoreFaults, FailedFlushIsRetried) {
  MemoryKvStore kv;
  EXPECT_TRUE(kv.flush());
  EXPECT_EQ(kv.durable_flushes(), 0u);
  ASSERT_TRUE(kv.insert(Tree::PluginMeta, "k", "v"));
  for (KvFaults faults : {KvFaults{.begin = true, .unreadable_key = {}}, KvFaults{.open_table = true, .unreadable_key = {}},
                          KvFaults{.durable_commit = true, .unreadable_key = {}}}) {
    kv.set_faults(faults);
    EXPECT_FALSE(kv.flush());
    EXPECT_TRUE(kv.unflushed());
  }
  kv.set_faults({});
  ASSERT_TRUE(kv.flush());
  EXPECT_FALSE(kv.unflushed());
  EXPECT_EQ(kv.durable_flushes(), 1u);
  EXPECT_EQ(kv.get(Tree::DriveMapping, "__flush_sentinel__").value(), "");
  EXPECT_TRUE(kv.flush());
  EXPECT_EQ(kv.durable_flushes(), 1u);
}

// The flush thread's body logs a failed flush at warn level, keeps running
// and retries until the flush goes through; it ends once the store is gone.
TEST(MemoryKvStoreFaults, FlushLoopLogsFailuresAndRetries) {
  using namespace std::chrono_literals;
  const std::string kFailed = "periodic durable flush failed: memory flush commit: injected failure";
  logging::CaptureSink capture;
  auto kv = std::make_shared<MemoryKvStore>();
  ASSERT_TRUE(kv->insert(Tree::PluginMeta, "k", "v"));
  kv->set_faults({.durable_commit = true});
  std::jthread loop(durable_flush_loop, std::weak_ptr<KvStore>(kv), 2ms);
  EXPECT_TRUE(test_support::eventually([&] { return capture.find(kFailed).size() >= 2; }));
  EXPECT_EQ(capture.find(kFailed).at(0).level, logging::Level::warn);
  kv->set_faults({});
  EXPECT_TRUE(test_support::eventually([&] { return kv->durable_flushes() == 1; }));
  EXPECT_FALSE(kv->unflushed());
  kv.reset();
  loop.join();
}

}  // namespace
}  // namespace quillet::db
