// Writers of one subject take turns, but none waits for another's slow
// server or slow disk: what a commit's validation must fetch is fetched
// with the subject's lock released, and a commit is flushed after its locks
// are released. The held commit still completes once its server or disk
// answers.
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "commit_support.hpp"
#include "db_support.hpp"
#include "failing_kv.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/base/utils.hpp"
#include "quillet/commits/saving.hpp"
#include "test_support/eventually.hpp"
#include "test_support/https_server.hpp"

namespace quillet::testing {
namespace {

// A test's latch, shared with the server's and the store's threads (which
// may outlive the test).
struct Gate {
  std::promise<void> opened;
  std::shared_future<void> open_future = opened.get_future().share();
  std::once_flag once;
  std::atomic<int> reached = 0;

  // Holds every caller until open().
  void hold() {
    ++reached;
    open_future.wait();
  }
  // Holds the first caller until open(); later ones go through.
  void hold_first() {
    if (reached++ == 0) open_future.wait();
  }
  void open() {
    std::call_once(once, [&] { opened.set_value(); });
  }
};

// Opens the gate when the test leaves, passing or failing, so that the
// commits it holds end before their futures (declared before it) wait for
// them.
struct OpensOnExit {
  std::shared_ptr<Gate> gate;
  ~OpensOnExit() { gate->open(); }
};

Commit signed_change(Db& db, const std::string& subject, const Agent& agent, std::string property, Value value) {
  Resource current = db.get_resource(Subject::from_raw(subject)).value();
  CommitBuilder builder(current.subject());
  builder.set_value(std::move(property), std::move(value));
  auto commit = commit::sign(std::move(builder), agent, db, current);
  EXPECT_TRUE(commit.has_value()) << commit.error().message;
  return *commit;
}

std::future<Result<CommitResponse>> apply_in_background(Db& db, Commit commit) {
  return std::async(std::launch::async, [&db, commit = std::move(commit)]() mutable {
    return db.apply_commit(std::move(commit), CommitFixture::strict());
  });
}

bool answered(const std::future<Result<CommitResponse>>& applied) {
  return test_support::eventually(
      [&] { return applied.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
}

std::string text_of(Db& db, const std::string& subject, std::string_view property) {
  auto read = db.get_resource(Subject::from_raw(subject));
  if (!read) return "(" + read.error().message + ")";
  auto value = read->get(property);
  return value ? value->get().to_string() : "(none)";
}

// A store whose commits may name resources of a loopback server that holds
// its answers until the test lets them go.
struct SlowServer : OpenedDbFixture {
  static inline test_support::TestAuthority* ca = nullptr;
  static inline test_support::HttpsServer* server = nullptr;
  static void SetUpTestSuite() {
    ca = new test_support::TestAuthority();
    server = new test_support::HttpsServer(*ca);
  }
  static void TearDownTestSuite() {
    delete server;
    delete ca;
  }
  void SetUp() override {
    client::configure(http::Settings{.ca_file = ca->ca_file().string()});
    OpenedDbFixture::SetUp();
  }
  void TearDown() override { client::configure(client::default_settings()); }
};

TEST_F(SlowServer, AFetchForOneCommitHoldsUpNoOtherWriterOfTheSubject) {
  auto drive = db->ensure_private_drive();
  ASSERT_TRUE(drive.has_value()) << drive.error().message;
  auto folder = db->create_resource(vocab("/classes/Folder"), *drive, "folder");
  ASSERT_TRUE(folder.has_value()) << folder.error().message;

  // Moving the folder under a parent the store does not hold fetches the
  // parent, for the check of the right to add to it.
  auto gate = std::make_shared<Gate>();
  std::future<Result<CommitResponse>> moved, renamed;
  OpensOnExit opens{gate};
  const std::string parent = server->url("/far/parent");
  server->serve("/far/parent", {.body = R"({"@id":")" + parent + R"(",")" + std::string(urls::NAME) + R"(":"far"})",
                                .hold = [gate] { gate->hold(); }});
  Commit move = signed_change(*db, *folder, *alice, std::string(urls::PARENT),
                              Value::quillet_url(Subject::from_raw(parent)));
  Commit rename = signed_change(*db, *folder, *alice, std::string(urls::NAME), Value::string("renamed"));

  moved = apply_in_background(*db, std::move(move));
  ASSERT_TRUE(test_support::eventually([&] { return server->requests("/far/parent") > 0; }));
  renamed = apply_in_background(*db, std::move(rename));
  ASSERT_TRUE(answered(renamed)) << "the rename waited for the move's fetch";
  ASSERT_EQ(moved.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the rename was applied only once the move was done";
  auto rename_result = renamed.get();
  ASSERT_TRUE(rename_result.has_value()) << rename_result.error().message;
  EXPECT_EQ(text_of(*db, *folder, urls::NAME), "renamed");

  gate->open();
  auto move_result = moved.get();
  ASSERT_TRUE(move_result.has_value()) << move_result.error().message;
  EXPECT_EQ(text_of(*db, *folder, urls::PARENT), parent);
  EXPECT_EQ(text_of(*db, *folder, urls::NAME), "renamed");
  EXPECT_EQ(server->requests("/far/parent"), 1);
}

// A store whose key-value file lies under a double that may hold its flushes.
struct SlowDisk : DbFixture {
  std::shared_ptr<FailingKv> kv;
  Agent alice = Agent::generate("alice");

  void SetUp() override {
    auto file_store = db::FileKvStore::new_file_with_policy(file(), db::CompactionPolicy{0, 0.3, false});
    ASSERT_TRUE(file_store.has_value()) << file_store.error().message;
    kv = std::make_shared<FailingKv>(file_store->store);
    auto opened = Db::open(Db::from_kv(dir.path() / "store", kv, std::nullopt));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    db = std::move(*opened);
    db->set_default_agent(alice);
  }
};

// A write that fails (a full disk) while the commits applied here are
// judged again after one signed before them leaves all as it stood: the
// arrival is refused, to be sent again, and what was applied stays.
TEST_F(SlowDisk, AWriteFailingWhileCommitsAreJudgedAgainLeavesAllAsItStood) {
  auto drive = db->ensure_private_drive();
  ASSERT_TRUE(drive.has_value()) << drive.error().message;
  auto record = db->create_resource(vocab("/classes/Folder"), *drive, "record", {});
  ASSERT_TRUE(record.has_value()) << record.error().message;
  const Commit early = signed_change(*db, *record, alice, std::string(urls::DESCRIPTION), Value::string("early"));
  // Signed a millisecond later at least: one signed in the same one would
  // be judged in the order it came.
  while (utils::now() <= early.created_at) {
  }
  const Commit late = signed_change(*db, *record, alice, std::string(urls::NAME), Value::string("late"));
  ASSERT_TRUE(db->apply_commit(late, CommitFixture::strict()).has_value());
  auto stands = [&](std::optional<std::string> description) {
    auto held = db->get_resource(Subject::from_raw(*record));
    ASSERT_TRUE(held.has_value()) << held.error().message;
    EXPECT_EQ(held->get(urls::NAME)->get().to_string(), "late");
    auto text = held->get(urls::DESCRIPTION);
    EXPECT_EQ(text ? std::optional(text->get().to_string()) : std::nullopt, description);
  };
  // The rows put back and the early commit's pass; the late one's, written
  // again after it, fail.
  auto rows = std::make_shared<std::atomic<int>>(0);
  kv->fail_when([rows](db::Tree tree, std::string_view) { return tree == db::Tree::ResourcesV3 && ++*rows == 3; });
  auto refused = db->apply_commit(early, CommitFixture::strict());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Commit for " + *record +
                                         " could not be judged before the commits signed after it: a write failed on "
                                         "the way. Nothing changed; send it again.");
  stands(std::nullopt);
  kv->fail_when({});
  auto judged = db->apply_commit(early, CommitFixture::strict());
  ASSERT_TRUE(judged.has_value()) << judged.error().message;
  stands("early");
}

TEST_F(SlowDisk, AFlushForOneCommitHoldsUpNoOtherWriterOfTheSubject) {
  auto drive = db->ensure_private_drive();
  ASSERT_TRUE(drive.has_value()) << drive.error().message;
  // A record brought in by an import: each commit to it is flushed at once.
  auto record = db->create_resource(vocab("/classes/Folder"), *drive, "record",
                                    {{std::string(urls::LOCAL_ID), Value::string("record-1")}});
  ASSERT_TRUE(record.has_value()) << record.error().message;

  auto gate = std::make_shared<Gate>();
  std::future<Result<CommitResponse>> first, second;
  OpensOnExit opens{gate};
  kv->gate_flush([gate] { gate->hold_first(); });
  first = apply_in_background(
      *db, signed_change(*db, *record, alice, std::string(urls::NAME), Value::string("first")));
  ASSERT_TRUE(test_support::eventually([&] { return gate->reached > 0; }));
  second = apply_in_background(
      *db, signed_change(*db, *record, alice, std::string(urls::NAME), Value::string("second")));
  ASSERT_TRUE(answered(second)) << "the second commit waited for the first one's flush";
  ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  auto second_result = second.get();
  ASSERT_TRUE(second_result.has_value()) << second_result.error().message;

  gate->open();
  auto first_result = first.get();
  ASSERT_TRUE(first_result.has_value()) << first_result.error().message;
  EXPECT_EQ(text_of(*db, *record, urls::NAME), "second");
}

// Every write path of a subject takes its one lock (the lock order in
// db.hpp), whichever identifier scheme names the subject: while the lock is
// held, none of them writes.
struct OneLock : OpenedDbFixture {};

TEST_F(OneLock, EveryWritePathOfASubjectWaitsForItsLockWhicheverSchemeNamesIt) {
  auto drive = db->ensure_private_drive();
  ASSERT_TRUE(drive.has_value()) << drive.error().message;
  auto folder = db->create_resource(vocab("/classes/Folder"), *drive, "folder");
  ASSERT_TRUE(folder.has_value()) << folder.error().message;
  const std::string legacy = identifiers::to_legacy_scheme(*folder);
  ASSERT_NE(legacy, *folder);

  struct Path {
    std::string name;
    std::function<Status()> write;
  };
  const std::vector<Path> paths = {
      {"commit",
       [&]() -> Status {
         auto applied = db->apply_commit(
             signed_change(*db, *folder, *alice, std::string(urls::NAME), Value::string("renamed")),
             CommitFixture::strict());
         if (!applied) return std::unexpected(applied.error());
         return {};
       }},
      {"whole-resource write",
       [&]() -> Status {
         Resource resource = db->get_resource(Subject::from_raw(*folder)).value();
         if (auto set = resource.set_unsafe(std::string(urls::NAME), Value::string("written")); !set) return std::unexpected(set.error());
         return db->add_resource_opts(resource, false, true, true);
       }},
      {"removal", [&] { return db->remove_resource(Subject::from_raw(*folder)); }},
  };
  for (const auto& path : paths) {
    auto held = std::make_optional(db->lock_subject(Subject::from_raw(legacy)));
    auto written = std::async(std::launch::async, path.write);
    EXPECT_EQ(written.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << path.name;
    held.reset();
    auto result = written.get();
    EXPECT_TRUE(result.has_value()) << path.name << ": " << result.error().message;
  }
  EXPECT_FALSE(db->has_resource_locally(*folder));
}

}  // namespace
}  // namespace quillet::testing
