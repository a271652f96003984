// The store task syncing players' drives with a loopback hub: two hosts
// sharing a player's drive, the save schemas that come with it, and a hub
// that refuses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include <gtest/gtest.h>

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
  std::optional<core::SavedPlayerData> sent(const std::string& owner, const std::string& game) {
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
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::close(connection);
  ::close(silent);
}

}  // namespace
}  // namespace joviad::store
