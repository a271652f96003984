// The store task on a full disk: a small filesystem of the test's own is
// filled up while the task runs, so its writes fail as they do on a full
// disk, and given room again.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "joviad/store/task.hpp"
#include "log/capture.hpp"
#include "test_support/eventually.hpp"
#include "test_support/small_filesystem.hpp"
#include "test_support/temp_dir.hpp"

namespace joviad::store {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::SmallFilesystem;
using test_support::TempDir;

protocol::SettingsMap laps(std::int64_t n) { return {{"laps", protocol::SettingValue::number(n)}}; }
protocol::SavedPlayerData progress(std::uint64_t n) { return {json::Value(n), n}; }

// Asks the task to finish, lets the handle go and waits for the task's end.
void finish(std::optional<StoreHandle>& handle) {
  auto ended = handle->ended();
  handle->finish();
  handle.reset();
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
}

// Ann's settings and progress are saved while the disk is full: the writes
// fail, are logged, and wait. Given room again, the newest of each is
// written without any further save, before the stop; kept full through the
// stop, one error names what could not be saved and the store keeps what it
// had before.
TEST(StoreOnAFullDisk, SavesThatFailedAreWrittenOnceThereIsRoom) {
  TempDir dir;
  SmallFilesystem disk(dir / "disk", 16 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const auto folder = disk.path() / "store";
  // Saves of earlier nights.
  {
    auto store = Store::open(folder);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put_settings("ann", "rally", laps(1)));
    ASSERT_TRUE(store->put_data("ann", "rally", progress(1)));
  }
  for (bool room_again : {true, false}) {
    SCOPED_TRACE(room_again ? "room given back before the stop" : "still full at the stop");
    auto store = Store::open(folder);
    ASSERT_TRUE(store);
    logging::CaptureSink capture;
    disk.fill();
    TaskOptions options;
    options.retry_first = 20ms;
    options.retry_most = 100ms;
    std::optional<StoreHandle> handle = StoreHandle::start(std::move(*store), std::move(options));
    const int last = room_again ? 20 : 40;
    for (int n = last - 18; n <= last; ++n) {
      handle->put_settings("ann", "rally", laps(n));
      handle->put_data("ann", "rally", progress(n));
    }
    ASSERT_TRUE(eventually([&] { return !capture.find("could not save to the player store").empty(); }, 60s));
    // Tried again while the disk stays full: nothing more is said.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(capture.find("could not save to the player store").size(), 1u);
    if (room_again) {
      disk.free();
      EXPECT_TRUE(eventually(
          [&] { return !capture.find("saves written to the player store after all").empty(); }, 60s));
      auto after_all = capture.find("saves written to the player store after all");
      ASSERT_EQ(after_all.size(), 1u);
      EXPECT_GE(std::stoi(after_all[0].field("failed").value_or("0")), 2);
    }
    finish(handle);
    auto stopped = capture.find("the player store stopped with saves it could not write");
    disk.free();

    auto reopened = Store::open(folder);
    ASSERT_TRUE(reopened);
    Saved saved = reopened->load();
    if (room_again) {
      EXPECT_TRUE(stopped.empty());
      EXPECT_EQ(saved.settings["ann"]["rally"], laps(20));
      EXPECT_EQ(saved.data["ann"]["rally"], progress(20));
    } else {
      ASSERT_EQ(stopped.size(), 1u);
      EXPECT_EQ(stopped[0].field("unsaved"), "settings of ann in rally; progress of ann in rally");
      EXPECT_NE(stopped[0].field("error"), "");
      EXPECT_EQ(saved.settings["ann"]["rally"], laps(20));
      EXPECT_EQ(saved.data["ann"]["rally"], progress(20));
    }
  }
}

// The first night on a full disk: the store cannot be made. Saves and the
// other requests wait while the task tries to open it again; once there is
// room it opens, the newest saves are written, and everything it holds goes
// out as one update (after the host is told it opened). Kept full through
// the stop, one error names what could not be saved.
TEST(StoreOnAFullDisk, AStoreThatCannotBeOpenedAtTheStartIsOpenedOnceThereIsRoom) {
  TempDir dir;
  SmallFilesystem disk(dir / "disk", 16 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  for (bool room_again : {true, false}) {
    SCOPED_TRACE(room_again ? "room given back before the stop" : "still full at the stop");
    const auto folder = disk.path() / (room_again ? "store" : "other-store");
    disk.fill();
    ASSERT_FALSE(Store::open(folder)) << "a store made on a full disk";
    logging::CaptureSink capture;
    std::mutex mutex;
    std::vector<Saved> updates;
    std::vector<std::optional<std::string>> agents;
    TaskOptions options;
    options.retry_first = 20ms;
    options.retry_most = 100ms;
    options.updates = [&](Saved saved) {
      std::lock_guard lock(mutex);
      updates.push_back(std::move(saved));
    };
    options.opened = [&](const Store& store) {
      std::lock_guard lock(mutex);
      agents.push_back(store.agent());
    };
    std::optional<StoreHandle> handle = StoreHandle::start_opening([&] { return Store::open(folder); }, std::move(options));
    for (int n = 1; n <= 42; ++n) handle->put_settings("ann", "rally", laps(n));
    handle->put_data("ann", "rally", progress(3));
    handle->sync_with("ws://127.0.0.1:1", {});
    std::this_thread::sleep_for(300ms);
    if (room_again) {
      disk.free();
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !updates.empty();
      }, 60s));
      std::lock_guard lock(mutex);
      ASSERT_EQ(agents.size(), 1u);
      EXPECT_TRUE(agents[0]);
      ASSERT_EQ(updates.size(), 1u);
      EXPECT_EQ(updates[0].settings["ann"]["rally"], laps(42));
      EXPECT_EQ(updates[0].data["ann"]["rally"], progress(3));
    }
    finish(handle);
    auto stopped = capture.find("the player store stopped with saves it could not write");
    disk.free();
    EXPECT_TRUE(capture.find("could not save to the player store").empty());
    if (room_again) {
      EXPECT_TRUE(stopped.empty());
      auto reopened = Store::open(folder);
      ASSERT_TRUE(reopened);
      Saved saved = reopened->load();
      EXPECT_EQ(saved.settings["ann"]["rally"], laps(42));
      EXPECT_EQ(saved.data["ann"]["rally"], progress(3));
    } else {
      ASSERT_EQ(stopped.size(), 1u);
      EXPECT_EQ(stopped[0].field("unsaved"), "settings of ann in rally; progress of ann in rally");
      EXPECT_TRUE(updates.empty());
    }
  }
}

// Progress a game saved before the store opened was made without what the
// store holds: it does not replace stored progress that is not older, and
// the stored progress reaches the night in the update.
TEST(StoreOnAFullDisk, ProgressSavedBeforeALateOpenKeepsNewerStoredProgress) {
  TempDir dir;
  {
    auto store = Store::open(dir / "store");
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put_data("ann", "rally", progress(5)));
    ASSERT_TRUE(store->put_data("bo", "rally", progress(1)));
  }
  std::atomic<bool> room = false;
  std::mutex mutex;
  std::optional<Saved> update;
  TaskOptions options;
  options.retry_first = 10ms;
  options.retry_most = 10ms;
  options.updates = [&](Saved saved) {
    std::lock_guard lock(mutex);
    update = std::move(saved);
  };
  std::optional<StoreHandle> handle = StoreHandle::start_opening(
      [&]() -> Result<Store> {
        if (!room) return std::unexpected(Error{"No space left on device"});
        return Store::open(dir / "store");
      },
      std::move(options));
  handle->put_data("ann", "rally", progress(2));
  handle->put_data("bo", "rally", progress(2));
  room = true;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return update.has_value();
  }, 60s));
  finish(handle);
  EXPECT_EQ(update->data["ann"]["rally"], progress(5));
  EXPECT_EQ(update->data["bo"]["rally"], progress(2));
  auto reopened = Store::open(dir / "store");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->load().data["ann"]["rally"], progress(5));
}

// A save the store refuses on purpose (progress over stored progress it
// could not read at start-up, and not newer) is not a failure to try again:
// it is logged once and a stop does not count it as unsaved.
TEST(StoreOnAFullDisk, ASaveRefusedOnPurposeIsNotTriedAgain) {
  TempDir dir;
  auto store = Store::open(dir / "store");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->put_data("ann", "rally", progress(5)));
  store->unreadable.insert({"ann", "rally"});
  logging::CaptureSink capture;
  TaskOptions options;
  options.retry_first = 10ms;
  options.retry_most = 10ms;
  std::optional<StoreHandle> handle = StoreHandle::start(std::move(*store), std::move(options));
  handle->put_data("ann", "rally", progress(1));
  ASSERT_TRUE(eventually([&] { return !capture.find("could not save to the player store").empty(); }, 60s));
  finish(handle);
  EXPECT_EQ(capture.find("could not save to the player store").size(), 1u);
  EXPECT_TRUE(capture.find("the player store stopped with saves it could not write").empty());
}

}  // namespace
}  // namespace joviad::store
