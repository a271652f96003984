// The store task syncing players' drives with a loopback hub: two hosts
// sharing a player's drive, the save schemas that come with it, and a hub
// that refuses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "crdt/doc.hpp"
#include "joviad/store/task.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "log/capture.hpp"
#include "quillet/kv/trees.hpp"
#include "quillet/base/urls.hpp"
#include "test_support/fake_hub.hpp"
#include "test_support/eventually.hpp"
#include "test_support/https_server.hpp"

namespace joviad::store {
namespace {

using namespace std::chrono_literals;
namespace q = ::quillet;
using test_support::FakeHub;
using test_support::eventually;
using test_support::TempDir;

// One host: its store folder, and what its task sent to the daemon.
struct Host {
  TempDir dir;
  std::optional<Store> store = Store::open(dir / "store").value();
  std::string agent = *store->agent();
  std::mutex mutex;
  std::vector<Saved> updates;

  StoreHandle start(std::chrono::milliseconds owners_every = 60s) {
    TaskOptions options;
    options.sync = sync_drive_with_hub;
    options.debounce = 200ms;
    options.owners_every = owners_every;
    options.updates = [this](Saved saved) {
      std::lock_guard lock(mutex);
      updates.push_back(std::move(saved));
    };
    auto handle = StoreHandle::start(std::move(*store), std::move(options));
    store.reset();
    return handle;
  }
  // The newest progress of the owner's game sent to the daemon.
  std::optional<protocol::SavedPlayerData> sent(const std::string& owner, const std::string& game) {
    std::lock_guard lock(mutex);
    for (auto update = updates.rbegin(); update != updates.rend(); ++update) {
      auto games = update->data.find(owner);
      if (games == update->data.end()) continue;
      auto data = games->second.find(game);
      if (data != games->second.end()) return data->second;
    }
    return std::nullopt;
  }
};

// Lets the task go and waits until it has released its store.
void stop(StoreHandle handle) {
  auto ended = handle.ended();
  { StoreHandle gone = std::move(handle); }
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
}

class HubSync : public test_support::HttpsSuite {
 protected:
  std::string path() const {
    return std::string("/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
};

// Ann's drive on host A, open to both hosts' agents.
std::string shared_drive(Host& a, Host& b) {
  const auto both = q::Value::from_texts({a.agent, b.agent});
  auto drive = a.store->db->create_resource(q::urls::DRIVE_CLASS, a.store->drive, "ann's",
                                            {{std::string(q::urls::READ), both}, {std::string(q::urls::WRITE), both}});
  EXPECT_TRUE(drive);
  return drive.value_or("");
}

// A sync of ann's drive as the store task runs it: the drive, then a scan of what came.
void sync_and_scan(Store& store, const FakeHub& hub, const std::string& drive) {
  auto counts = sync_drive_with_hub(store, hub.url(), "ann", drive, {});
  ASSERT_TRUE(counts) << counts.error().text;
  if (counts->received > 0) {
    ASSERT_TRUE(store.scan(drive));
  }
}

// Ann's progress in rally at `revision`, with the field `level` when given.
void save_revision(Store& store, std::int64_t revision, const std::optional<std::string>& level) {
  Changes changes{{std::string(ns::DATA), q::Value::string("{\"v\":" + std::to_string(revision) + "}")}};
  if (level) changes.emplace_back(*level, q::Value::integer(revision));
  changes.emplace_back(std::string(ns::DATA_REVISION), q::Value::integer(revision));
  ASSERT_TRUE(store.put("ann", "rally", std::move(changes)));
}

TEST_F(HubSync, TwoHostsSharingAPlayersDriveConvergeThroughTheHub) {
  FakeHub hub(*server_, path());
  Host a, b;
  const std::string integer = std::string(q::urls::VOCABULARY_ORIGIN) + "/datatypes/integer";
  const std::string level = std::string(ns::BASE) + "/ns/level";
  // Ann's drive, made by host A, open to both hosts' agents, naming a
  // schema drive that stores rally's "level" as an integer.
  const auto both = q::Value::from_texts({a.agent, b.agent});
  auto& db = *a.store->db;
  auto schemas = db.create_resource(q::urls::DRIVE_CLASS, a.store->drive, "schemas",
                                    {{std::string(q::urls::READ), both}});
  ASSERT_TRUE(schemas);
  ASSERT_TRUE(db.create_resource(ns::GAME_SCHEMA, *schemas, "rally",
                                 {{std::string(ns::GAME), q::Value::string("rally")},
                                  {std::string(ns::SAVE_FIELDS),
                                   q::Value::string(R"({"level":{"property":")" + level + R"(","datatype":")" +
                                                    integer + R"("}})")}}));
  auto drive = db.create_resource(q::urls::DRIVE_CLASS, a.store->drive, "ann's",
                                  {{std::string(q::urls::READ), both},
                                   {std::string(q::urls::WRITE), both},
                                   {std::string(ns::SCHEMAS), q::Value::string(*schemas)}});
  ASSERT_TRUE(drive);
  logging::CaptureSink capture;

  // A: progress saved before ann's drive is known moves into it and reaches
  // the hub with the next sync.
  auto on_a = a.start(300ms);
  on_a.put_data("ann", "rally", {json::parse(R"({"level":3,"car":"red"})").value(), 1});
  on_a.sync_with(hub.url(), {{"ann", *drive}});
  ASSERT_TRUE(eventually([&] { return hub.subjects(*drive).size() >= 2; }, 60s));

  // B: the hand-over of ann's drive brings her progress over and sends it to
  // the daemon, put together again through the schema B learned.
  auto on_b = b.start();
  on_b.sync_with(hub.url(), {{"ann", *drive}});
  ASSERT_TRUE(eventually([&] { return b.sent("ann", "rally").has_value(); }, 60s));
  EXPECT_EQ(json::to_compact(b.sent("ann", "rally")->data), R"({"car":"red","level":3})");
  EXPECT_EQ(b.sent("ann", "rally")->revision, 1u);

  // B's newer progress reaches A through A's owners sync.
  on_b.put_data("ann", "rally", {json::parse(R"({"level":4,"car":"red"})").value(), 2});
  ASSERT_TRUE(eventually([&] {
    auto sent = a.sent("ann", "rally");
    return sent && sent->revision == 2;
  }, 60s));
  EXPECT_EQ(json::to_compact(a.sent("ann", "rally")->data), R"({"car":"red","level":4})");
  stop(std::move(on_a));
  stop(std::move(on_b));
  EXPECT_TRUE(capture.find("could not sync the player store").empty());
  EXPECT_TRUE(capture.find("could not save to the player store").empty());
  EXPECT_TRUE(capture.find("could not sync the save schemas").empty());

  // B kept the schema drive it learned, and the schema it synced.
  Store reopened = Store::open(b.dir / "store").value();
  EXPECT_EQ(reopened.schema_drive, *schemas);
  EXPECT_EQ(reopened.schemas.at("rally").at("level"), (schema::Field{level, integer}));
  EXPECT_EQ(reopened.linked.at("ann"), *drive);
}

// One record of ann's shared drive is saved at revision 9 on one host and at
// revision 8 on the other before either syncs. When the host saving 8 edited
// the record more often before, its save is the later one by the document's
// own clock, and a plain merge keeps it. Whichever host saved which, and in
// whatever order the hosts sync (one after the other, or at once), both end
// on revision 9, its document and its field, as each scans what it received.
TEST_F(HubSync, TheNewestRevisionWinsWhateverOrderTheHostsSyncIn) {
  enum class Order { a_first, b_first, at_once };
  struct Case {
    bool nine_on_a;
    int earlier_edits_of_eight;
    Order order;
  };
  std::vector<Case> cases;
  for (bool nine_on_a : {true, false})
    for (int edits : {0, 2})
      for (Order order : {Order::a_first, Order::b_first, Order::at_once}) cases.push_back({nine_on_a, edits, order});
  const std::string level = "https://example.com/level";
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "nine on " << (c.nine_on_a ? "a" : "b") << ", " << c.earlier_edits_of_eight
                                      << " earlier edits of eight, order " << static_cast<int>(c.order));
    FakeHub hub(*server_, path() + "/" + std::to_string(index++));
    Host a, b;
    Store& on_a = *a.store;
    Store& on_b = *b.store;
    const std::string drive = shared_drive(a, b);
    auto sync = [&](Store& store) { sync_and_scan(store, hub, drive); };
    auto save = [&](Store& store, std::int64_t revision) { save_revision(store, revision, level); };
    ASSERT_TRUE(on_a.link_from("ann", "ann", drive));
    save(on_a, 7);
    sync(on_a);
    sync(on_b);
    ASSERT_TRUE(on_b.link_from("ann", "ann", drive));
    ASSERT_TRUE(on_b.records.contains({"ann", "rally"}));

    Store& nine = c.nine_on_a ? on_a : on_b;
    Store& eight = c.nine_on_a ? on_b : on_a;
    for (int i = 0; i < c.earlier_edits_of_eight; ++i)
      ASSERT_TRUE(eight.put("ann", "rally",
                            {{std::string(ns::SETTINGS), q::Value::string("{\"laps\":" + std::to_string(i) + "}")}}));
    save(nine, 9);
    save(eight, 8);
    switch (c.order) {
      case Order::a_first:
        sync(on_a);
        sync(on_b);
        break;
      case Order::b_first:
        sync(on_b);
        sync(on_a);
        break;
      case Order::at_once: {
        std::thread other([&] { sync(on_a); });
        sync(on_b);
        other.join();
        break;
      }
    }
    // What a host settled reaches the other with the next syncs.
    for (int round = 0; round < 2; ++round) {
      sync(on_a);
      sync(on_b);
    }
    for (Store* store : {&on_a, &on_b}) {
      auto record = store->db->get_resource(q::Subject::from_raw(store->records.at({"ann", "rally"})));
      ASSERT_TRUE(record);
      EXPECT_EQ(revision(*record), 9) << (store == &on_a ? "on a" : "on b");
      EXPECT_EQ(stored_text(*record, ns::DATA), R"({"v":9})") << (store == &on_a ? "on a" : "on b");
      auto field = record->get(level);
      ASSERT_TRUE(field);
      EXPECT_EQ(field->get().to_string(), "9") << (store == &on_a ? "on a" : "on b");
    }
    EXPECT_EQ(on_a.load(), on_b.load());
  }
}

// Ann's record is saved hundreds of times on host A, whose copies then no
// longer carry the early saves whole, while host B saves once more from the
// copy of the second save it holds, at a higher revision and without the
// field "level". Whichever host syncs first (and so settles the record), a
// host that takes B's revision takes the level B's copy shows with it, that
// of the second save, which only B still carries whole, and both end so.
TEST_F(HubSync, AnOldCopySavedAgainWinsOverALongHistoryWithWhatItShows) {
  const std::string level = "https://example.com/level";
  for (const bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "a syncs first" : "b syncs first");
    FakeHub hub(*server_, path() + (a_first ? "/a" : "/b"));
    Host a, b;
    Store& on_a = *a.store;
    Store& on_b = *b.store;
    const std::string drive = shared_drive(a, b);
    ASSERT_TRUE(on_a.link_from("ann", "ann", drive));
    save_revision(on_a, 1, std::nullopt);
    save_revision(on_a, 2, level);
    sync_and_scan(on_a, hub, drive);
    sync_and_scan(on_b, hub, drive);
    ASSERT_TRUE(on_b.link_from("ann", "ann", drive));
    ASSERT_TRUE(on_b.records.contains({"ann", "rally"}));
    // The changes and bytes of A's copy of the record.
    const auto copy_of_a = [&] {
      auto bytes = on_a.db->get_crdt_snapshot_bytes(on_a.records.at({"ann", "rally"}));
      EXPECT_TRUE(bytes);
      auto meta = crdt::Doc::decode_blob_meta(bytes.value_or(q::Bytes{}), false);
      EXPECT_TRUE(meta);
      return std::pair{meta ? meta->change_count : 0, bytes ? bytes->size() : 0};
    };
    // The copy's older saves are elided a few saves at a time, so its size
    // goes up and down with each few saves: what is compared is the most it
    // held over the saves 150 to 224 and over the saves 225 to 300.
    std::pair<std::uint32_t, std::size_t> most_early{}, most_late{};
    for (std::int64_t revision = 3; revision <= 300; ++revision) {
      save_revision(on_a, revision, level);
      if (revision < 150) continue;
      auto& most = revision < 225 ? most_early : most_late;
      const auto copy = copy_of_a();
      most = {std::max(most.first, copy.first), std::max(most.second, copy.second)};
    }
    EXPECT_EQ(most_late.first, most_early.first) << "the record's copy holds more changes with more saves";
    EXPECT_LT(most_late.second, most_early.second + 256);
    save_revision(on_b, 1000, std::nullopt);
    // The revision and level of the record on a host.
    const auto held = [&](Store& store) {
      auto record = store.db->get_resource(q::Subject::from_raw(store.records.at({"ann", "rally"})));
      EXPECT_TRUE(record);
      if (!record) return std::pair<std::int64_t, std::string>{0, ""};
      auto field = record->get(level);
      return std::pair{revision(*record), field ? field->get().to_string() : std::string("none")};
    };
    for (int round = 0; round < 3; ++round) {
      for (Store* store : {a_first ? &on_a : &on_b, a_first ? &on_b : &on_a}) {
        sync_and_scan(*store, hub, drive);
        const auto [revision_held, level_held] = held(*store);
        if (revision_held == 1000) {
          EXPECT_EQ(level_held, "2") << (store == &on_a ? "on a" : "on b") << ", round " << round;
        }
      }
    }
    for (Store* store : {&on_a, &on_b}) EXPECT_EQ(held(*store), (std::pair<std::int64_t, std::string>{1000, "2"}));
    EXPECT_EQ(on_a.load(), on_b.load());
  }
}

// The host that writes the newest revision again after a sync sends it with
// the owner's next debounced sync, not a minute later with the owners sync.
TEST_F(HubSync, TheNewestRevisionWrittenAgainReachesTheHubAfterTheDebounce) {
  FakeHub hub(*server_, path());
  Host a, b;
  const auto both = q::Value::from_texts({a.agent, b.agent});
  auto drive = a.store->db->create_resource(q::urls::DRIVE_CLASS, a.store->drive, "ann's",
                                            {{std::string(q::urls::READ), both}, {std::string(q::urls::WRITE), both}});
  ASSERT_TRUE(drive);
  // The revision of ann's record as the hub holds it; 0 without one.
  auto at_hub = [&] {
    for (const auto& subject : hub.subjects(*drive)) {
      auto doc = q::QuilletCrdtDoc::from_snapshot(*hub.state(*drive, subject));
      if (!doc) continue;
      q::PropVals properties = q::Resource::materialize_propvals_from_crdt_doc(*doc);
      if (properties.contains(ns::DATA_REVISION)) return revision(properties);
    }
    return std::int64_t{0};
  };
  // Both hosts hold ann's record at revision 7.
  ASSERT_TRUE(a.store->link_from("ann", "ann", *drive));
  ASSERT_TRUE(a.store->put_data("ann", "rally", {json::Value(7), 7}));
  ASSERT_TRUE(sync_drive_with_hub(*a.store, hub.url(), "ann", *drive, {}));
  ASSERT_TRUE(sync_drive_with_hub(*b.store, hub.url(), "ann", *drive, {}));
  ASSERT_TRUE(b.store->link_from("ann", "ann", *drive));
  // B saves revision 8, after two edits that make it the later write by the
  // document's clock, and sends it.
  for (std::int64_t laps : {1, 2})
    ASSERT_TRUE(b.store->put_settings("ann", "rally", {{"laps", protocol::SettingValue::number(laps)}}));
  ASSERT_TRUE(b.store->put_data("ann", "rally", {json::Value(8), 8}));
  ASSERT_TRUE(sync_drive_with_hub(*b.store, hub.url(), "ann", *drive, {}));
  ASSERT_EQ(at_hub(), 8);

  // A, not having seen it, saves revision 9: its sync takes in B's save and
  // sends its own, which the hub merges under B's; A then writes 9 again.
  auto on_a = a.start();
  on_a.sync_with(hub.url(), {{"ann", *drive}});
  on_a.put_data("ann", "rally", {json::Value(9), 9});
  EXPECT_TRUE(eventually([&] { return at_hub() == 9; }, 20s));
  stop(std::move(on_a));
}

TEST_F(HubSync, ARefusingHubLeavesTheOwnerUnlinkedWithTheHubsWords) {
  FakeHub hub(*server_, path());
  hub.faults.refuse = true;
  Host a;
  auto drive = a.store->db->create_resource(q::urls::DRIVE_CLASS, a.store->drive, "ann's");
  ASSERT_TRUE(drive);
  logging::CaptureSink capture;
  auto on_a = a.start();
  on_a.sync_with(hub.url(), {{"ann", *drive}});
  ASSERT_TRUE(eventually([&] { return !capture.find("could not save to the player store").empty(); }, 60s));
  EXPECT_EQ(capture.find("could not save to the player store")[0].field("error"),
            "the hub refused: this agent may not sync here");
  stop(std::move(on_a));
  EXPECT_TRUE(Store::open(a.dir / "store").value().linked.empty());
}

// A hub that takes the connection and never answers holds a sync for its
// time limit; the task told to finish cuts it off instead of waiting.
TEST_F(HubSync, FinishingCutsASyncWithASilentHub) {
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  Host a;
  auto drive = a.store->db->create_resource(q::urls::DRIVE_CLASS, a.store->drive, "ann's");
  ASSERT_TRUE(drive);
  auto on_a = a.start();
  on_a.sync_with("ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/hub", {{"ann", *drive}});
  // The sync is under way once the hub has the connection.
  pollfd waiting{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 10'000), 1);
  int connection = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(connection, 0);
  const auto start = std::chrono::steady_clock::now();
  on_a.stop();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "stop with a silent hub: " << took.count() << " ms\n";
  EXPECT_LT(took, 5s);
  ::close(connection);
  ::close(silent);
}

}  // namespace
}  // namespace joviad::store
