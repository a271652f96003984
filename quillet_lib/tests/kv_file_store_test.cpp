// The file store on disk: tables at opening, permissions, the "already open"
// lock, the flush sentinel and thread, and durability across SIGKILL.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "quillet/kv/file_kv_store.hpp"
#include "sync_counting_vfs.hpp"
#include "test_support/eventually.hpp"
#include "test_support/threads.hpp"

namespace quillet::db {
namespace {

namespace fs = std::filesystem;
constexpr CompactionPolicy kNoCompaction{0, 0.3, false};

std::string fmt_key(int i) {
  std::string n = std::to_string(i);
  return "key-" + std::string(4 - n.size(), '0') + n;
}

// Names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

class FileKvStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv_file_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = (dir_ / "store" / "quillet.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result<FileKvOpened> open() { return FileKvStore::new_file_with_policy(path_, kNoCompaction); }

  // Runs SQL on the file with a plain SQLite connection; returns the first
  // column of every row.
  std::vector<std::string> raw(const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    sqlite3_exec(
        db, sql.c_str(),
        [](void* rows, int, char** values, char**) {
          static_cast<std::vector<std::string>*>(rows)->push_back(values[0] ? values[0] : "");
          return 0;
        },
        &out, &error);
    EXPECT_EQ(error, nullptr) << error;
    sqlite3_free(error);
    sqlite3_close(db);
    return out;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(FileKvStoreTest, OpeningCreatesTablesAndDropsLegacyOnes) {
  fs::create_directories(fs::path(path_).parent_path());
  raw("CREATE TABLE members_index_v3(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;"
      "CREATE TABLE search_docs_v1(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;"
      "CREATE TABLE custom_table(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;"
      "CREATE TABLE resources_v3(k BLOB PRIMARY KEY NOT NULL, v BLOB NOT NULL) WITHOUT ROWID;"
      "INSERT INTO resources_v3 VALUES (x'61', x'01'), (x'62', x'02');");
  {
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error().message;
    // Rows of an older file are kept and counted.
    EXPECT_EQ(opened->store->len(Tree::ResourcesV3).value(), 2u);
    EXPECT_EQ(opened->store->get(Tree::ResourcesV3, "b").value(), "\x02");
    ASSERT_TRUE(opened->store->insert(Tree::ResourcesV3, "c", "3"));
    ASSERT_TRUE(opened->store->remove(Tree::ResourcesV3, "a"));
    ASSERT_TRUE(opened->store->insert(Tree::Blobs, "x", ""));
  }
  {
    // Counts saved at the clean close are the ones read back.
    auto reopened = open();
    ASSERT_TRUE(reopened) << reopened.error().message;
    EXPECT_EQ(reopened->store->len(Tree::ResourcesV3).value(), 2u);
    EXPECT_EQ(reopened->store->len(Tree::Blobs).value(), 1u);
  }
  auto names = raw("SELECT name FROM sqlite_schema WHERE type = 'table'");
  std::set<std::string> tables(names.begin(), names.end());
  for (std::string_view name : kTreeNames) EXPECT_TRUE(tables.contains(std::string(name))) << name;
  EXPECT_FALSE(tables.contains("members_index_v3"));
  EXPECT_FALSE(tables.contains("search_docs_v1"));
  EXPECT_TRUE(tables.contains("custom_table"));
  EXPECT_EQ(raw("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(FileKvStoreTest, FolderAndFileArePrivate) {
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(opened->store->insert(Tree::PluginSecret, "k", "secret"));
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The log, its index and the lock file beside it are private too.
  for (std::string suffix : {"-wal", "-shm", ".lock"}) {
    ASSERT_EQ(::stat((path_ + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0077, 0u) << suffix;
  }
}

TEST_F(FileKvStoreTest, SecondOpenerFailsUntilTheFirstCloses) {
  auto first = open();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->store->insert(Tree::PluginMeta, "k", "v"));
  auto second = open();
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("already open"), std::string::npos) << second.error().message;
  EXPECT_NE(second.error().message.find(path_), std::string::npos);
  // The failed opener left the first store working.
  EXPECT_EQ(first->store->get(Tree::PluginMeta, "k").value(), "v");
  first->store.reset();
  auto retry = open();
  ASSERT_TRUE(retry) << retry.error().message;
  EXPECT_EQ(retry->store->get(Tree::PluginMeta, "k").value(), "v");
}

TEST_F(FileKvStoreTest, FlushWritesTheSentinelOnlyAfterWrites) {
  auto opened = open();
  ASSERT_TRUE(opened);
  KvStore& kv = *opened->store;
  ASSERT_TRUE(kv.flush());
  EXPECT_EQ(kv.get(Tree::DriveMapping, "__flush_sentinel__").value(), std::nullopt);
  ASSERT_TRUE(kv.insert(Tree::PluginMeta, "k", "v"));
  ASSERT_TRUE(kv.flush());
  EXPECT_EQ(kv.get(Tree::DriveMapping, "__flush_sentinel__").value(), "");
  EXPECT_EQ(kv.len(Tree::DriveMapping).value(), 1u);
  // Buffered operations are not written by a flush.
  kv.begin_batch();
  ASSERT_TRUE(kv.insert(Tree::PluginMeta, "buffered", "b"));
  ASSERT_TRUE(kv.flush());
  EXPECT_FALSE(kv.contains_key(Tree::PluginMeta, "buffered").value());
  ASSERT_TRUE(kv.commit_batch());
}

// Ordinary commits leave the log unsynced; every flush after a commit syncs
// it, including flushes that find the sentinel row already stored.
TEST_F(FileKvStoreTest, FlushSyncsTheLogAfterEveryCommit) {
  testing::SyncCountingVfs vfs;
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().message;
  KvStore& kv = *opened->store;
  for (int round = 0; round < 3; ++round) {
    int before = vfs.wal_syncs();
    ASSERT_TRUE(kv.insert(Tree::PluginMeta, "k" + std::to_string(round), "v"));
    EXPECT_EQ(vfs.wal_syncs(), before) << "round " << round;
    ASSERT_TRUE(kv.flush());
    EXPECT_GT(vfs.wal_syncs(), before) << "round " << round;
    int flushed = vfs.wal_syncs();
    ASSERT_TRUE(kv.flush());  // nothing new: the file is not touched
    EXPECT_EQ(vfs.wal_syncs(), flushed);
  }
  EXPECT_EQ(kv.len(Tree::DriveMapping).value(), 1u);
}

// A flush whose durable commit fails reports it and leaves the commits
// marked unflushed, so the next flush syncs them.
TEST_F(FileKvStoreTest, FailedFlushIsRetried) {
  testing::SyncCountingVfs vfs;
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().message;
  KvStore& kv = *opened->store;
  ASSERT_TRUE(kv.insert(Tree::PluginMeta, "k", "v"));
  vfs.fail_wal_syncs(true);
  auto failed = kv.flush();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("sqlite flush commit: ")) << failed.error().message;
  vfs.fail_wal_syncs(false);
  int before = vfs.wal_syncs();
  ASSERT_TRUE(kv.flush());
  EXPECT_GT(vfs.wal_syncs(), before);
  // The store goes on working after the failure.
  EXPECT_EQ(kv.get(Tree::PluginMeta, "k").value(), "v");
  ASSERT_TRUE(kv.insert(Tree::PluginMeta, "k2", "v2"));
  EXPECT_EQ(kv.len(Tree::PluginMeta).value(), 2u);
}

// A row on a damaged page is an error item of every scan and fails
// range_page and clear_tree; no read ends as a success with rows missing.
TEST_F(FileKvStoreTest, UnreadableRowsAreErrors) {
  constexpr int kRows = 2000;
  {
    auto opened = open();
    ASSERT_TRUE(opened);
    std::vector<Operation> batch;
    for (int i = 0; i < kRows; ++i) {
      batch.push_back(Operation::insert(Tree::PluginMeta, fmt_key(i), std::string(100, 'v')));
    }
    ASSERT_TRUE(opened->store->apply_batch(batch));
    ASSERT_TRUE(opened->store->insert(Tree::Blobs, "other", "table"));
  }
  auto leaves = raw("SELECT pageno FROM dbstat WHERE name = 'plugin_meta' AND pagetype = 'leaf' ORDER BY pageno");
  ASSERT_GT(leaves.size(), 4u);
  const auto page_size = std::stoul(raw("PRAGMA page_size").at(0));
  {
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>((std::stoul(leaves[leaves.size() / 2]) - 1) * page_size));
    std::string zeros(page_size, '\0');
    file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().message;
  KvStore& kv = *opened->store;
  auto ends_with_error = [](std::vector<KvItem> items) {
    EXPECT_LT(items.size(), static_cast<std::size_t>(kRows));
    EXPECT_TRUE(!items.empty() && !items.back());
    if (!items.empty() && !items.back()) {
      EXPECT_TRUE(items.back().error().message.starts_with("sqlite scan entry: ")) << items.back().error().message;
    }
  };
  ends_with_error(kv.iter_tree(Tree::PluginMeta).collect());
  ends_with_error(kv.scan_prefix(Tree::PluginMeta, "key-").collect());
  ends_with_error(kv.range(Tree::PluginMeta, "key-", "key-~", true).collect());
  std::size_t visits = 0;
  auto visited = kv.visit_prefix_keys(Tree::PluginMeta, "key-", [&](std::string_view) { return ++visits > 0; });
  ASSERT_FALSE(visited);
  EXPECT_TRUE(visited.error().message.starts_with("sqlite scan entry: ")) << visited.error().message;
  EXPECT_LT(visits, static_cast<std::size_t>(kRows));
  visits = 0;
  visited = kv.visit_range_keys(Tree::PluginMeta, "key-", "key-~", true, [&](std::string_view) { return ++visits > 0; });
  ASSERT_FALSE(visited);
  EXPECT_TRUE(visited.error().message.starts_with("sqlite scan entry: ")) << visited.error().message;
  EXPECT_LT(visits, static_cast<std::size_t>(kRows));
  auto page = kv.range_page(Tree::PluginMeta, "key-", "key-~", kRows);
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().message.starts_with("sqlite range entry: ")) << page.error().message;
  auto cleared = kv.clear_tree(Tree::PluginMeta);
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().message.starts_with("sqlite remove in clear: ")) << cleared.error().message;
  EXPECT_EQ(kv.len(Tree::PluginMeta).value(), static_cast<std::uint64_t>(kRows));
  // Rows on sound pages and other tables stay readable.
  EXPECT_EQ(kv.get(Tree::PluginMeta, fmt_key(0)).value(), std::string(100, 'v'));
  EXPECT_EQ(kv.get(Tree::Blobs, "other").value(), "table");
}

// A sequence reads its rows as they are taken, from the file as it was when
// the sequence was made, and keeps the file open for as long as it lives.
TEST_F(FileKvStoreTest, SequencesReadTheirSnapshotAsTheyAreTaken) {
  auto opened = open();
  ASSERT_TRUE(opened);
  std::shared_ptr<FileKvStore> store = std::move(opened->store);
  std::vector<Operation> batch;
  for (int i = 0; i < 3; ++i) batch.push_back(Operation::insert(Tree::PluginMeta, fmt_key(i), "v"));
  ASSERT_TRUE(store->apply_batch(batch));
  auto rows = store->scan_prefix(Tree::PluginMeta, "key-");
  auto down = store->range(Tree::PluginMeta, "key-", "key-~", true);
  ASSERT_TRUE(store->insert(Tree::PluginMeta, fmt_key(1) + "a", "later"));
  ASSERT_TRUE(store->remove(Tree::PluginMeta, fmt_key(2)));
  EXPECT_EQ(store->scan_prefix(Tree::PluginMeta, "key-").collect().size(), 3u);
  EXPECT_EQ(rows.next()->value().first, fmt_key(0));
  // A descending read is one statement too, walking the file as it was.
  std::vector<std::string> descending;
  while (auto row = down.next()) descending.push_back(row->value().first);
  EXPECT_EQ(descending, (std::vector<std::string>{fmt_key(2), fmt_key(1), fmt_key(0)}));
  store.reset();
  std::vector<std::string> rest;
  while (auto row = rows.next()) rest.push_back(row->value().first);
  EXPECT_EQ(rest, (std::vector<std::string>{fmt_key(1), fmt_key(2)}));
  // The last sequence gone, the file is closed and opens again.
  rows = KvIter();
  auto again = open();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->store->len(Tree::PluginMeta).value(), 3u);
}

// The members index keeps a row count per 16-byte query identity in the
// file, changed in the transactions that change its rows; a file whose rows
// were written before any count was kept is counted once, then stored.
TEST_F(FileKvStoreTest, StoredPrefixCountsFollowTheirRows) {
  const std::string q1(16, 'a'), q2(16, 'b');
  fs::create_directories(fs::path(path_).parent_path());
  raw("CREATE TABLE members_index_v6(k BLOB PRIMARY KEY NOT NULL, v BLOB NOT NULL) WITHOUT ROWID;"
      "INSERT INTO members_index_v6 VALUES (CAST('" + q1 + "1' AS BLOB), x''), (CAST('" + q1 + "2' AS BLOB), x'');");
  auto stored = [&] { return raw("SELECT p || '=' || n FROM quillet_kv_prefix_counts ORDER BY p"); };
  {
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error().message;
    KvStore& kv = *opened->store;
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(kv.count_prefix(Tree::MembersIndexV6, q1).value(), 2u);
    EXPECT_EQ(stored(), std::vector<std::string>{q1 + "=2"});
    ASSERT_TRUE(kv.apply_batch({Operation::insert(Tree::MembersIndexV6, q1 + "3", ""),
                                Operation::remove(Tree::MembersIndexV6, q1 + "1"),
                                Operation::insert(Tree::MembersIndexV6, q1 + "4", ""),
                                Operation::insert(Tree::MembersIndexV6, q2 + "1", "")}));
    // Only counts already stored change with the writes.
    EXPECT_EQ(stored(), std::vector<std::string>{q1 + "=3"});
  }
  {
    auto reopened = open();
    ASSERT_TRUE(reopened) << reopened.error().message;
    KvStore& kv = *reopened->store;
    EXPECT_EQ(kv.count_prefix(Tree::MembersIndexV6, q1).value(), 3u);
    EXPECT_EQ(kv.count_prefix(Tree::MembersIndexV6, q2).value(), 1u);
    EXPECT_EQ(stored(), (std::vector<std::string>{q1 + "=3", q2 + "=1"}));
    // A failed write changes no count.
    ASSERT_FALSE(kv.apply_batch({Operation::insert(Tree::MembersIndexV6, q1 + "5", ""),
                                 Operation::insert(static_cast<Tree>(19), "k", "")}));
    EXPECT_EQ(kv.count_prefix(Tree::MembersIndexV6, q1).value(), 3u);
    ASSERT_TRUE(kv.clear_tree(Tree::MembersIndexV6));
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(kv.count_prefix(Tree::MembersIndexV6, q1).value(), 0u);
  }
}

// Commits and flushes of 10 MB in all, one row of 8 KiB each, some rows
// written again: the write-ahead log is checkpointed as it goes and never
// grows much past a MiB (SQLite's default lets it reach 4 MiB and keeps it
// at that size).
TEST_F(FileKvStoreTest, TheLogStaysSmall) {
  auto opened = open();
  ASSERT_TRUE(opened);
  auto& store = *opened->store;
  const std::string value(8192, 'v');
  std::uintmax_t largest = 0;
  for (int i = 0; i < 1200; ++i) {
    ASSERT_TRUE(store.insert(Tree::Blobs, fmt_key(i % 700), value + std::to_string(i)));
    if (i % 10 == 0) {
      ASSERT_TRUE(store.flush());
    }
    std::error_code ec;
    const auto size = fs::file_size(path_ + "-wal", ec);
    if (!ec) largest = std::max(largest, size);
  }
  EXPECT_LE(largest, 3u << 19) << "the largest size of the log";
}

// Letting go of memory empties the page caches of the writer and of the
// idle read connections (which it closes), but for less than a page of the
// caches' own; the store reads and writes on as before, filling them again.
TEST_F(FileKvStoreTest, ReleasingMemoryEmptiesThePageCaches) {
  auto opened = open();
  ASSERT_TRUE(opened);
  auto& store = *opened->store;
  const std::string value(4096, 'v');
  std::vector<Operation> batch;
  for (int i = 0; i < 200; ++i) batch.push_back(Operation::insert(Tree::Blobs, fmt_key(i), value));
  ASSERT_TRUE(store.apply_batch(batch));
  // Gets read on the writer, a sequence on a read connection.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(store.get(Tree::Blobs, fmt_key(i)));
  EXPECT_EQ(store.scan_prefix(Tree::Blobs, "key-").collect().size(), 200u);
  const std::size_t filled = store.cache_bytes();
  store.release_memory();
  const std::size_t released = store.cache_bytes();
  EXPECT_GT(filled, 2 * 200 * value.size());
  EXPECT_LT(released, 2 * value.size());
  EXPECT_EQ(store.get(Tree::Blobs, fmt_key(7)).value(), value);
  ASSERT_TRUE(store.insert(Tree::Blobs, fmt_key(200), value));
  EXPECT_EQ(store.scan_prefix(Tree::Blobs, "key-").collect().size(), 201u);
  EXPECT_GT(store.cache_bytes(), released);
}

TEST_F(FileKvStoreTest, OutOfRangeTreeNamesTheStep) {
  auto opened = open();
  ASSERT_TRUE(opened);
  auto bad = static_cast<Tree>(19);
  EXPECT_EQ(opened->store->get(bad, "k").error().message, "sqlite open table: no such table number 19");
  EXPECT_EQ(opened->store->insert(bad, "k", "v").error().message,
            "sqlite open table: no such table number 19");
  auto items = opened->store->iter_tree(bad).collect();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0]);
}

TEST_F(FileKvStoreTest, FlushLoopEndsWhenTheStoreIsGone) {
  auto opened = open();
  ASSERT_TRUE(opened);
  std::shared_ptr<KvStore> store = opened->store;
  opened->store.reset();
  ASSERT_TRUE(store->insert(Tree::PluginMeta, "k", "v"));
  std::jthread loop(durable_flush_loop, std::weak_ptr<KvStore>(store), std::chrono::milliseconds(5));
  auto flushed = [&] { return store->get(Tree::DriveMapping, "__flush_sentinel__").value().has_value(); };
  EXPECT_TRUE(test_support::eventually(flushed));
  store.reset();
  loop.join();  // returns only because the loop ended by itself
}

// The spawned thread is named, flushes within its interval and ends once the
// last holder lets the store go: it keeps only a weak handle.
TEST_F(FileKvStoreTest, DurableFlushThreadHoldsOnlyAWeakHandle) {
  auto count_flushers = [] {
    auto names = thread_names();
    return std::count(names.begin(), names.end(), "durable-flush");
  };
  auto opened = open();
  ASSERT_TRUE(opened);
  std::shared_ptr<KvStore> store = opened->store;
  opened->store.reset();
  ASSERT_TRUE(store->insert(Tree::PluginMeta, "k", "v"));
  auto flusher = spawn_durable_flush_thread(store, std::chrono::milliseconds(5));
  auto flushed = [&] { return store->get(Tree::DriveMapping, "__flush_sentinel__").value().has_value(); };
  ASSERT_TRUE(test_support::eventually(flushed));
  // It names itself before its first flush.
  EXPECT_EQ(count_flushers(), 1);
  store.reset();
  EXPECT_TRUE(test_support::eventually([&] { return count_flushers() == 0; }));
  // The store is gone with its lock: the file opens again.
  EXPECT_TRUE(open());
}

// Destroying the thread's handle ends it at once while the store is still
// held: what was committed in its interval is flushed first, and no thread
// is left behind.
TEST_F(FileKvStoreTest, DroppingTheDurableFlushThreadFlushesAndJoinsIt) {
  auto opened = open();
  ASSERT_TRUE(opened);
  std::shared_ptr<KvStore> store = opened->store;
  opened->store.reset();
  const std::size_t before = test_support::thread_count();
  {
    auto flusher = spawn_durable_flush_thread(store, std::chrono::hours(1));
    ASSERT_TRUE(store->insert(Tree::PluginMeta, "k", "v"));
  }
  EXPECT_EQ(test_support::thread_count_settled_at(before), before);
  EXPECT_TRUE(store->get(Tree::DriveMapping, "__flush_sentinel__").value()) << "the commit was not flushed";
}

// A child writes, flushes and is killed with SIGKILL; every flushed row is
// there after reopening and the file is intact. While the child lives, this
// process cannot open the store.
TEST_F(FileKvStoreTest, FlushedRowsSurviveSigkill) {
  constexpr int kRows = 500;
  fs::create_directories(fs::path(path_).parent_path());
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  std::string child = std::string(JOVIAD_BIN_DIR) + "/kv_durability_child";
  std::string rows = std::to_string(kRows);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::execl(child.c_str(), child.c_str(), path_.c_str(), rows.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char buffer[16] = {};
  ssize_t got = ::read(out[0], buffer, sizeof buffer - 1);
  ::close(out[0]);
  ASSERT_GT(got, 0) << "child ended before flushing: " << child;
  EXPECT_EQ(std::string(buffer), "flushed\n");

  auto held = open();
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().message.find("already open"), std::string::npos);

  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto reopened = open();
  ASSERT_TRUE(reopened) << reopened.error().message;
  KvStore& kv = *reopened->store;
  EXPECT_EQ(kv.len(Tree::PluginMeta).value(), static_cast<std::uint64_t>(kRows));
  for (int i = 0; i < kRows; ++i) {
    auto n = std::to_string(i);
    ASSERT_EQ(kv.get(Tree::PluginMeta, "key-" + n).value(), "value-" + n);
  }
  EXPECT_EQ(raw("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace quillet::db
