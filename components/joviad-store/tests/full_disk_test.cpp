// The store task on a full disk: a small filesystem of the test's own is
// filled up while the task runs, so its writes fail as they do on a full
// disk, and given room again.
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
core::SavedPlayerData progress(std::uint64_t n) { return {json::Value(n), n}; }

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
    ASSERT_TRUE(eventually([&] { return capture.find("could not save to the player store").size() >= 2; }, 60s));
    if (room_again) {
      disk.free();
      EXPECT_TRUE(eventually(
          [&] { return !capture.find("saves written to the player store after all").empty(); }, 60s));
    }
    auto ended = handle->ended();
    handle->finish();
    handle.reset();
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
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
  auto ended = handle->ended();
  handle->finish();
  handle.reset();
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(capture.find("could not save to the player store").size(), 1u);
  EXPECT_TRUE(capture.find("the player store stopped with saves it could not write").empty());
}

}  // namespace
}  // namespace joviad::store
