// The store task on its own thread over a real store.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "joviad/store/task.hpp"
#include "json/read.hpp"
#include "log/capture.hpp"
#include "quillet/base/urls.hpp"
#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/threads.hpp"
#include "../../../quillet_lib/tests/sync_counting_vfs.hpp"

namespace joviad::store {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test_support::read_all;
using test_support::eventually;
using test_support::TempDir;

// What the task sent and which drives it synced, from its own thread.
struct Recorder {
  std::mutex mutex;
  std::vector<Saved> updates;
  std::vector<std::string> synced;  // owners, in order
  bool throw_once = false;
};

TaskOptions recording(const std::shared_ptr<Recorder>& recorder) {
  TaskOptions options;
  options.debounce = 300ms;
  options.updates = [recorder](Saved saved) {
    std::lock_guard lock(recorder->mutex);
    recorder->updates.push_back(std::move(saved));
  };
  options.sync = [recorder](Store&, const std::string&, const std::string& owner, const std::string&, std::stop_token) -> Result<SyncCounts> {
    std::lock_guard lock(recorder->mutex);
    if (recorder->throw_once) {
      recorder->throw_once = false;
      throw std::runtime_error("the hub went mad");
    }
    recorder->synced.push_back(owner);
    return SyncCounts{1, 0};
  };
  return options;
}

// A store task with ann's drive linked, following the projects file of
// `dir` (its cache below `dir` too), with a project tick every `every`.
struct FollowingTask {
  std::optional<StoreHandle> handle;
  channel::Receiver<ShelfList> lists;
};

FollowingTask follow_ann(Store store, const std::string& drive, const TempDir& dir, std::chrono::milliseconds every) {
  TaskOptions options = recording(std::make_shared<Recorder>());
  options.project_every = every;
  std::optional<StoreHandle> handle = StoreHandle::start(std::move(store), std::move(options));
  handle->sync_with("wss://hub.test", {{"cloud:ann", drive}});
  auto lists = handle->follow_projects(dir / "projects.json", dir / "cache");
  return {std::move(handle), std::move(lists)};
}

// Queued writes are all carried out before the task ends, and a reopened
// store holds them: whether the task ends because every handle is gone, or
// because finish() was called while a copy of the handle is still held (a
// job that never ran); a write sent after finish() is dropped.
TEST(StoreTask, QueuedWritesOutliveTheHandle) {
  for (bool finish : {false, true}) {
    SCOPED_TRACE(finish ? "finished with a copy held" : "every handle gone");
    TempDir dir;
    std::shared_future<void> ended;
    std::optional<StoreHandle> held;
    {
      auto store = Store::open(dir / "store");
      ASSERT_TRUE(store);
      auto handle = StoreHandle::start(std::move(*store), {});
      for (int i = 1; i <= 20; ++i) handle.put_data("ann", "rally", {json::Value(i), static_cast<std::uint64_t>(i)});
      handle.put_settings("ann", "rally", {{"hat", protocol::SettingValue::toggle(true)}});
      ended = handle.ended();
      if (finish) {
        held = handle;
        handle.finish();
      }
    }
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
    if (held) held->put_data("ann", "rally", {json::Value(21), 21});
    auto store = Store::open(dir / "store");
    ASSERT_TRUE(store);
    Saved saved = store->load();
    EXPECT_EQ(saved.data["ann"]["rally"], (protocol::SavedPlayerData{json::Value(20), 20}));
    EXPECT_EQ(saved.settings["ann"]["rally"].at("hat"), protocol::SettingValue::toggle(true));
  }
}

// The owner's stop ends the task and joins its thread: when stop() returns
// no thread of the task is left and what was queued is written. A stop
// asked for on the task's own thread (from an update) only asks, and the
// owner's stop still joins the thread afterwards.
TEST(StoreTask, StopEndsTheTaskAndJoinsItsThreadAlsoWhenAskedFromTheTaskItself) {
  auto task_threads = [] {
    auto names = test_support::thread_names();
    return std::count(names.begin(), names.end(), "player-store");
  };
  for (bool from_task : {false, true}) {
    SCOPED_TRACE(from_task ? "asked from an update first" : "stopped by the owner");
    // Earlier tests let their tasks end on their own.
    ASSERT_TRUE(eventually([&] { return task_threads() == 0; }));
    TempDir dir;
    auto store = Store::open(dir / "store");
    ASSERT_TRUE(store);
    auto ann = store->db->create_resource(::quillet::urls::DRIVE_CLASS, store->drive, "ann's");
    ASSERT_TRUE(ann);
    // The update that linking ann's drive sends runs on the task's thread.
    auto held = std::make_shared<std::optional<StoreHandle>>();
    TaskOptions options;
    options.sync = [](Store&, const std::string&, const std::string&, const std::string&, std::stop_token) -> Result<SyncCounts> {
      return SyncCounts{};
    };
    options.updates = [held, from_task](Saved) {
      if (from_task) (*held)->stop();
    };
    *held = StoreHandle::start(std::move(*store), std::move(options));
    StoreHandle handle = **held;
    handle.put_data("carl", "rally", {json::Value(1), 1});
    handle.sync_with("wss://hub.test", {{"ann", *ann}});
    if (from_task)
      ASSERT_EQ(handle.ended().wait_for(60s), std::future_status::ready);
    else
      ASSERT_TRUE(eventually([&] { return task_threads() == 1; }));  // once it has named itself
    handle.stop();
    EXPECT_EQ(test_support::settled_at(task_threads, 0), 0);
    EXPECT_EQ(handle.ended().wait_for(0s), std::future_status::ready);
    held->reset();
    auto reopened = Store::open(dir / "store");
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->load().data["carl"]["rally"], (protocol::SavedPlayerData{json::Value(1), 1}));
  }
}

// Writes queued while the task is busy wait under their key: a stranger's
// flood of 10,000 progress writes leaves one write of his waiting, so Ann's
// write behind it is not held up, and the task ends with both players'
// newest values written.
TEST(StoreTask, AFloodOfWritesWaitsAsOneWritePerKey) {
  TempDir dir;
  auto store = Store::open(dir / "store");
  ASSERT_TRUE(store);
  auto drive = store->db->create_resource(::quillet::urls::DRIVE_CLASS, store->drive, "ann's");
  ASSERT_TRUE(drive);
  auto commits = std::make_shared<std::atomic<int>>(0);
  store->db->set_commit_hook([commits](const ::quillet::CommitResponse&) { ++*commits; });
  // The hub sync of Ann's new link holds the task until the writes are queued.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  TaskOptions options;
  options.sync = [gate](Store&, const std::string&, const std::string&, const std::string&, std::stop_token) -> Result<SyncCounts> {
    std::unique_lock lock(gate->mutex);
    gate->entered = true;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->open; });
    return SyncCounts{};
  };
  std::shared_future<void> ended;
  int before = 0;
  {
    auto handle = StoreHandle::start(std::move(*store), std::move(options));
    handle.sync_with("wss://hub.test", {{"ann", *drive}});
    {
      std::unique_lock lock(gate->mutex);
      gate->changed.wait(lock, [&] { return gate->entered; });
    }
    before = commits->load();
    handle.put_data("ann", "rally", {json::Value(1), 1});
    for (std::uint64_t n = 1; n <= 10'000; ++n) handle.put_data("stranger", "rally", {json::Value(n), n});
    handle.put_data("ann", "rally", {json::Value(2), 2});
    handle.put_settings("stranger", "rally", {{"hat", protocol::SettingValue::toggle(true)}});
    {
      std::lock_guard lock(gate->mutex);
      gate->open = true;
    }
    gate->changed.notify_all();
    ended = handle.ended();
  }
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  // One write per key waited (each a record's creation or change, a few
  // commits each), not one per write queued.
  EXPECT_LE(commits->load() - before, 12);
  auto reopened = Store::open(dir / "store");
  ASSERT_TRUE(reopened);
  Saved saved = reopened->load();
  EXPECT_EQ(saved.data["ann"]["rally"], (protocol::SavedPlayerData{json::Value(2), 2}));
  EXPECT_EQ(saved.data["stranger"]["rally"], (protocol::SavedPlayerData{json::Value(10'000), 10'000}));
  EXPECT_EQ(saved.settings["stranger"]["rally"].at("hat"), protocol::SettingValue::toggle(true));
}

// A store that fell behind catches up without waiting for the disk between
// writes: 200 players' saves queued while the task is held are written one
// after another and made durable together (the last write's flush, and the
// database's own every 100 ms), not with a sync of the log each. The
// database's own flushes grow with the time the writes take, so they are
// allowed for (two syncs each) by the time it took: on a starved machine
// the writes take longer, not more syncs each.
TEST(StoreTask, WritesThatWaitedAreFlushedTogether) {
  ::quillet::db::testing::SyncCountingVfs vfs;
  TempDir dir;
  auto store = Store::open(dir / "store");
  ASSERT_TRUE(store);
  auto drive = store->db->create_resource(::quillet::urls::DRIVE_CLASS, store->drive, "ann's");
  ASSERT_TRUE(drive);
  auto held = std::make_shared<std::promise<void>>();
  auto entered = std::make_shared<std::promise<void>>();
  TaskOptions options;
  options.sync = [held = held->get_future().share(), entered](Store&, const std::string&, const std::string&,
                                                               const std::string&, std::stop_token) -> Result<SyncCounts> {
    entered->set_value();
    held.wait();
    return SyncCounts{};
  };
  std::shared_future<void> ended;
  int before = 0;
  std::chrono::steady_clock::time_point started;
  {
    auto handle = StoreHandle::start(std::move(*store), std::move(options));
    handle.sync_with("wss://hub.test", {{"ann", *drive}});
    entered->get_future().wait();
    before = vfs.wal_syncs();
    started = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) handle.put_data("player-" + std::to_string(i), "rally", {json::Value(i), 1});
    held->set_value();
    ended = handle.ended();
  }
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  const auto periodic = 2 * (std::chrono::steady_clock::now() - started) / 100ms + 2;
  EXPECT_LT(vfs.wal_syncs() - before, 100 + periodic);
  auto reopened = Store::open(dir / "store");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->load().data.size(), 200u);
}

// A hub that keeps one owner's sync waiting holds no write up behind the
// next owner's sync: a write that came in meanwhile is written before it.
// Once the handle is gone (the host is stopping) no further owner is synced
// at all, so the queued write is written and the task ends.
TEST(StoreTask, AWriteWaitsForNoFurtherOwnersSync) {
  for (bool stopping : {false, true}) {
    SCOPED_TRACE(stopping ? "the handle gone" : "the handle kept");
    TempDir dir;
    auto store = Store::open(dir / "store");
    ASSERT_TRUE(store);
    auto ann = store->db->create_resource(::quillet::urls::DRIVE_CLASS, store->drive, "ann's");
    auto bob = store->db->create_resource(::quillet::urls::DRIVE_CLASS, store->drive, "bob's");
    ASSERT_TRUE(ann && bob);
    // Each sync run notes its owner and whether carl's write was in the
    // store by then; the third (ann's, after both links) waits to be let go.
    struct Hub {
      std::mutex mutex;
      std::condition_variable changed;
      std::vector<std::string> synced;
      std::vector<bool> carl_written;
      bool open = false;
    };
    auto hub = std::make_shared<Hub>();
    TaskOptions options;
    options.debounce = 0ms;
    options.sync = [hub](Store& store, const std::string&, const std::string& owner,
                         const std::string&, std::stop_token) -> Result<SyncCounts> {
      std::unique_lock lock(hub->mutex);
      hub->synced.push_back(owner);
      hub->carl_written.push_back(store.load().data.contains("carl"));
      hub->changed.notify_all();
      if (hub->synced.size() == 3) hub->changed.wait(lock, [&] { return hub->open; });
      return SyncCounts{};
    };
    auto await_runs = [&](std::size_t runs) {
      std::unique_lock lock(hub->mutex);
      return hub->changed.wait_for(lock, 60s, [&] { return hub->synced.size() >= runs; });
    };
    auto let_go = [&] {
      std::lock_guard lock(hub->mutex);
      hub->open = true;
      hub->changed.notify_all();
    };
    std::shared_future<void> ended;
    {
      auto handle = StoreHandle::start(std::move(*store), std::move(options));
      handle.sync_with("wss://hub.test", {{"ann", *ann}, {"bob", *bob}});
      ASSERT_TRUE(await_runs(3));
      handle.put_data("carl", "rally", {json::Value(1), 1});
      ended = handle.ended();
      if (!stopping) {
        let_go();
        ASSERT_TRUE(await_runs(4));
      }
    }
    if (stopping) let_go();
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
    {
      std::lock_guard lock(hub->mutex);
      if (stopping) {
        EXPECT_EQ(hub->synced, (std::vector<std::string>{"ann", "bob", "ann"}));
      } else {
        EXPECT_EQ(hub->synced, (std::vector<std::string>{"ann", "bob", "ann", "bob"}));
        EXPECT_EQ(hub->carl_written, (std::vector<bool>{false, false, false, true}));
      }
    }
    auto reopened = Store::open(dir / "store");
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->load().data["carl"]["rally"], (protocol::SavedPlayerData{json::Value(1), 1}));
  }
}

TEST(StoreTask, DrivesAreLinkedAndWritesSyncedOnceAfterTheDebounce) {
  TempDir dir;
  auto recorder = std::make_shared<Recorder>();
  auto store = Store::open(dir / "store");
  ASSERT_TRUE(store);
  const std::string own = store->drive;
  auto drive = store->db->create_resource(::quillet::urls::DRIVE_CLASS, own, "ann's");
  ASSERT_TRUE(drive);
  logging::CaptureSink capture;
  std::shared_future<void> ended;
  {
    auto handle = StoreHandle::start(std::move(*store), recording(recorder));
    handle.put_settings("ann", "rally", {{"hat", protocol::SettingValue::toggle(true)}});
    handle.sync_with("wss://hub.test", {{"ann", *drive}});
    // Writes for two owners close together: each owner is synced once.
    handle.put_data("ann", "rally", {json::Value(1), 1});
    handle.put_data("bob", "rally", {json::Value(1), 1});
    handle.put_data("ann", "rally", {json::Value(2), 2});
    // The task may fall behind on a loaded machine: wait for the debounced
    // sync rather than for a fixed time.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(recorder->mutex);
      return recorder->synced.size() >= 2;
    }, 60s));
    // A step that blows up is logged and the task goes on.
    recorder->mutex.lock();
    recorder->throw_once = true;
    recorder->mutex.unlock();
    handle.put_data("ann", "rally", {json::Value(3), 3});
    ASSERT_TRUE(eventually([&] { return !capture.find("the player store recovered from a panic").empty(); }, 60s));
    handle.put_data("ann", "kart", {json::Value(1), 1});
    ended = handle.ended();
  }
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  std::lock_guard lock(recorder->mutex);
  // The link synced ann's drive, then the debounced writes synced ann once
  // (bob has no drive); the last write was still waiting for its debounce
  // when the task ended.
  EXPECT_EQ(recorder->synced, (std::vector<std::string>{"ann", "ann"}));
  ASSERT_EQ(recorder->updates.size(), 1u);
  EXPECT_EQ(recorder->updates[0].settings.at("ann").at("rally").at("hat"), protocol::SettingValue::toggle(true));
  EXPECT_TRUE(recorder->updates[0].data.empty());
  EXPECT_EQ(capture.find("the player store recovered from a panic").size(), 1u);
  EXPECT_EQ(capture.find("player store synced").size(), 2u);
}

// Projects followed through the task: a watched folder is saved into the
// linked owner's drive, written out into the cache and offered to the
// shelf; an edit in the cache goes back into the store; a mod is filled
// once its base is known; an unchanged list is not sent again.
TEST(StoreTask, ProjectsAreSavedWrittenOutAndOffered) {
  namespace fs = std::filesystem;
  TempDir dir;
  auto store = Store::open(dir / "store");
  ASSERT_TRUE(store);
  auto drive = store->db->create_resource(::quillet::urls::DRIVE_CLASS, store->drive, "ann's");
  ASSERT_TRUE(drive);
  ASSERT_TRUE(store->db->create_resource(ns::GAME_PROJECT, *drive, "Kart Mod",
                                         {{std::string(ns::OWNER), ::quillet::Value::string("cloud:ann")},
                                          {std::string(ns::PROJECT_ID), ::quillet::Value::string("kart-mod")},
                                          {std::string(ns::PROJECT_TITLE), ::quillet::Value::string("Kart Mod")},
                                          {std::string(ns::PROJECT_BASE), ::quillet::Value::string("kart")}}));
  dir.write("home/racer/game.toml", "id = \"racer\"\ntitle = \"Racer\"\n");
  dir.write("home/racer/main.luau", "go()");
  dir.write("kart/game.toml", "id = \"kart\"\n");
  dir.write("kart/main.luau", "drive()");
  dir.write("projects.json", R"([{"dir":")" + (dir / "home/racer").string() + R"(","profile":"cloud:ann"},)" +
                                 R"({"dir":"/nowhere","profile":"cloud:bob"}])");
  TaskOptions options;
  options.sync = [](Store&, const std::string&, const std::string&, const std::string&, std::stop_token) -> Result<SyncCounts> {
    return SyncCounts{};
  };
  options.project_every = 200ms;
  logging::CaptureSink capture;
  std::optional<StoreHandle> handle = StoreHandle::start(std::move(*store), std::move(options));
  handle->sync_with("wss://hub.test", {{"cloud:ann", *drive}});
  auto lists = handle->follow_projects(dir / "projects.json", dir / "cache");
  auto next_list = [&] { return lists.recv_until(std::chrono::steady_clock::now() + 60s); };

  const fs::path racer = dir / "cache" / projects::owner_folder("cloud:ann") / "racer";
  auto first = next_list();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (ShelfList{{"cloud:ann", "racer", "Racer", racer, std::nullopt}}));
  EXPECT_EQ(read_all(racer / "main.luau"), "go()");
  ASSERT_EQ(capture.find("project saved to the player's drive").size(), 1u);
  EXPECT_EQ(capture.find("project saved to the player's drive")[0].field("changed"), "2");
  ASSERT_EQ(capture.find("project files written out").size(), 1u);

  // An edit in the cache is saved back at the next tick.
  dir.write(fs::relative(racer / "main.luau", dir.path()).string(), "go(fast)");
  ASSERT_TRUE(eventually([&] { return !capture.find("changes to a running project saved").empty(); }, 60s));
  ASSERT_EQ(capture.find("changes to a running project saved").size(), 1u);
  EXPECT_EQ(capture.find("changes to a running project saved")[0].field("project"), "racer");

  // The mod's base arrives: it is filled, written out and offered.
  handle->project_bases({{"kart", dir / "kart"}});
  auto second = next_list();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ(second->at(0).id, "kart-mod");
  EXPECT_EQ(second->at(0).base, "kart");
  EXPECT_EQ(read_all(second->at(0).folder / "game.toml"), "title = \"Kart Mod\"\nid = \"kart-mod\"\n");
  ASSERT_EQ(capture.find("new mod made from its game").size(), 1u);
  EXPECT_EQ(capture.find("new mod made from its game")[0].field("files"), "2");

  // Nothing changed: the same bases and further ticks send nothing.
  handle->project_bases({{"kart", dir / "kart"}});
  handle->sync_with("wss://hub.test", {{"cloud:ann", *drive}});
  EXPECT_FALSE(lists.recv_until(std::chrono::steady_clock::now() + 1s));
  EXPECT_EQ(capture.find("could not save the project").size(), 0u);

  // A new follower replaces the old one, whose channel closes.
  auto again = handle->follow_projects(dir / "projects.json", dir / "cache");
  ASSERT_TRUE(again.recv_until(std::chrono::steady_clock::now() + 60s));
  EXPECT_FALSE(next_list());
  EXPECT_TRUE(lists.closed());
  auto ended = handle->ended();
  handle.reset();
  EXPECT_EQ(ended.wait_for(60s), std::future_status::ready);
}

// A project that is both a watched folder and on the shelf: an edit in the
// shelf's copy is saved once and is not undone by the unchanged watched
// folder, neither at the next ticks nor after a restart.
TEST(StoreTask, AWatchedProjectOnTheShelfKeepsAnEditOfItsCopy) {
  namespace fs = std::filesystem;
  TempDir dir;
  dir.write("home/racer/game.toml", "id = \"racer\"\ntitle = \"Racer\"\n");
  dir.write("home/racer/main.luau", "go()");
  // The missing folder cannot be saved. Its failure is warned of once per
  // change: made to change (missing, then empty) after each warning, it
  // marks that a tick ran, and the test counts ticks by it.
  dir.write("projects.json", R"([{"dir":")" + (dir / "home/racer").string() + R"(","profile":"cloud:ann"},)" +
                                 R"({"dir":")" + (dir / "missing").string() + R"(","profile":"cloud:ann"}])");
  auto commits = std::make_shared<std::atomic<int>>(0);
  std::string drive;
  // One run of the host: the store opened, linked, following the projects.
  auto run = [&](auto during) {
    auto store = Store::open(dir / "store");
    ASSERT_TRUE(store);
    if (drive.empty()) {
      auto made = store->db->create_resource(::quillet::urls::DRIVE_CLASS, store->drive, "ann's");
      ASSERT_TRUE(made);
      drive = *made;
    }
    store->db->set_commit_hook([commits](const auto&) { ++*commits; });
    TaskOptions options = recording(std::make_shared<Recorder>());
    options.project_every = 100ms;
    std::optional<StoreHandle> handle = StoreHandle::start(std::move(*store), std::move(options));
    handle->sync_with("wss://hub.test", {{"cloud:ann", drive}});
    auto lists = handle->follow_projects(dir / "projects.json", dir / "cache");
    auto first = lists.recv_until(std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    during(first->at(0).folder);
    auto ended = handle->ended();
    handle.reset();
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  };
  logging::CaptureSink capture;
  auto warnings = [&] { return capture.find("could not save the project").size(); };
  auto next_tick = [&] {
    const auto seen = warnings();
    if (fs::exists(dir / "missing")) {
      fs::remove_all(dir / "missing");
    } else {
      fs::create_directories(dir / "missing");
    }
    return eventually([&] { return warnings() > seen; }, 60s);
  };
  run([&](const fs::path& copy) {
    ASSERT_EQ(read_all(copy / "main.luau"), "go()");
    const int before = commits->load();
    // Replaced whole, so that no tick reads it half written and saves twice.
    dir.replace(fs::relative(copy / "main.luau", dir.path()).string(), "go(fast)");
    ASSERT_TRUE(eventually([&] { return !capture.find("changes to a running project saved").empty(); }, 60s));
    for (int tick = 0; tick < 3; ++tick) ASSERT_TRUE(next_tick());
    EXPECT_EQ(capture.find("changes to a running project saved").size(), 1u);
    EXPECT_EQ(commits->load() - before, 1);
  });
  EXPECT_EQ(capture.find("project saved to the player's drive").size(), 1u);
  const int before_restart = commits->load();
  run([&](const fs::path& copy) { EXPECT_EQ(read_all(copy / "main.luau"), "go(fast)"); });
  EXPECT_EQ(commits->load(), before_restart);
  EXPECT_EQ(capture.find("project saved to the player's drive").size(), 1u);
  EXPECT_EQ(read_all(dir / "home/racer/main.luau"), "go()");

  // An edit in the watched folder made while the host was off is saved
  // once and reaches the copy.
  dir.write("home/racer/main.luau", "go(slow)");
  run([&](const fs::path& copy) {
    EXPECT_EQ(read_all(copy / "main.luau"), "go(slow)");
    EXPECT_EQ(capture.find("changes to a running project saved").size(), 1u);
  });
  EXPECT_EQ(capture.find("project saved to the player's drive").size(), 2u);
}

// A watched folder over the project limits is warned of once, not at every
// tick; a different failure of it is warned of again, once.
TEST(StoreTask, AFolderThatCannotBeSavedIsWarnedOfOncePerChange) {
  TempDir dir;
  dir.write("home/racer/game.toml", "id = \"racer\"\ntitle = \"Racer\"\n");
  dir.write("home/huge/game.toml", "id = \"huge\"\ntitle = \"Huge\"\n");
  for (int i = 0; i < 400; ++i) dir.write("home/huge/many/" + std::to_string(i) + ".lua", "x");
  dir.write("projects.json", R"([{"dir":")" + (dir / "home/racer").string() + R"(","profile":"cloud:ann"},)" +
                                 R"({"dir":")" + (dir / "home/huge").string() + R"(","profile":"cloud:ann"}])");
  auto store = Store::open(dir / "store");
  ASSERT_TRUE(store);
  auto drive = store->db->create_resource(::quillet::urls::DRIVE_CLASS, store->drive, "ann's");
  ASSERT_TRUE(drive);
  logging::CaptureSink capture;
  auto [handle, lists] = follow_ann(std::move(*store), *drive, dir, 50ms);
  ASSERT_TRUE(lists.recv_until(std::chrono::steady_clock::now() + 60s));
  auto warned = [&] { return capture.find("could not save the project"); };
  // Each edit of the racer is saved at the next tick, which looks at the
  // huge folder again too.
  auto ticks = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const auto saves = capture.find("project saved to the player's drive").size();
      dir.write("home/racer/main.lua", "go(" + std::to_string(saves) + ")");
      ASSERT_TRUE(eventually([&] { return capture.find("project saved to the player's drive").size() > saves; }, 60s));
    }
  };
  ticks(3);
  ASSERT_EQ(warned().size(), 1u);
  EXPECT_EQ(warned()[0].field("error"), (dir / "home/huge").string() + " holds more code than a project keeps");
  EXPECT_EQ(warned()[0].field("dir"), (dir / "home/huge").string());

  // A file over its own limit beside the folder's other files: the folder
  // is read top level first, so this is now its failure, from the moment
  // the file is whole.
  dir.write("home/huge/big.lua", std::string(524'289, 'a'));
  ASSERT_TRUE(eventually([&] { return warned().size() == 2; }, 60s));
  ticks(3);
  ASSERT_EQ(warned().size(), 2u);
  EXPECT_EQ(warned()[1].field("error"), (dir / "home/huge/big.lua").string() + " is over 512 KB");
  auto ended = handle->ended();
  handle.reset();
  EXPECT_EQ(ended.wait_for(60s), std::future_status::ready);
}

// A project that cannot be written out into the cache is left off the
// shelf with a warning; the others are offered, a file name of 255 bytes
// among them.
TEST(StoreTask, AProjectThatCannotBeWrittenOutSkipsOnlyItself) {
  namespace fs = std::filesystem;
  TempDir dir;
  auto store = Store::open(dir / "store");
  ASSERT_TRUE(store);
  auto drive = store->db->create_resource(::quillet::urls::DRIVE_CLASS, store->drive, "ann's");
  ASSERT_TRUE(drive);
  const std::string longest = std::string(250, 'n') + ".luau";
  dir.write("home/kart/game.toml", "id = \"kart\"\ntitle = \"Kart\"\n");
  dir.write("home/racer/game.toml", "id = \"racer\"\ntitle = \"Racer\"\n");
  dir.write("home/racer/" + longest, "long()");
  dir.write("projects.json", R"([{"dir":")" + (dir / "home/kart").string() + R"(","profile":"cloud:ann"},)" +
                                 R"({"dir":")" + (dir / "home/racer").string() + R"(","profile":"cloud:ann"}])");
  // A file stands where the kart's cache folder would go.
  dir.write("cache/" + projects::owner_folder("cloud:ann") + "/kart", "in the way");
  // Ids a hub may carry that the kernel would read as another folder: the
  // first as the owner's folder itself.
  for (std::string id : {"..\0"s, "a\0b"s, "\x01"s})
    ASSERT_TRUE(store->db->create_resource(ns::GAME_PROJECT, *drive, "hostile",
                                           {{std::string(ns::OWNER), ::quillet::Value::string("cloud:ann")},
                                            {std::string(ns::PROJECT_ID), ::quillet::Value::string(id)}}));
  logging::CaptureSink capture;
  auto [handle, lists] = follow_ann(std::move(*store), *drive, dir, 100ms);
  auto first = lists.recv_until(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->at(0).id, "racer");
  EXPECT_EQ(read_all(first->at(0).folder / longest), "long()");
  auto warnings = capture.find("could not write the project out");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("project"), "kart");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "cache" / projects::owner_folder("cloud:ann")),
                          fs::directory_iterator()),
            2);  // the racer and the file in the kart's way
  auto ended = handle->ended();
  handle.reset();
  EXPECT_EQ(ended.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(capture.find("could not save to the player store").size(), 0u);
}

}  // namespace
}  // namespace joviad::store
