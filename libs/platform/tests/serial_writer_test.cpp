#include "platform/serial_writer.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/read_file.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/threads.hpp"

namespace platform {
namespace {

// A disk that records what it is given; its writes wait while it is held
// and fail while `failing` is set.
class Disk {
 public:
  SerialFileWriter::Write writes() {
    return [this](std::string_view content) -> std::expected<void, Error> {
      std::unique_lock lock(mutex_);
      started_.push_back(std::string(content));
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
      if (failing_) return std::unexpected(Error{ErrorKind::os, 5, "the disk failed"});
      return {};
    };
  }
  void hold() { set([&] { held_ = true; }); }
  void release(bool failing = false) {
    set([&] {
      held_ = false;
      failing_ = failing;
    });
  }
  void wait_for_writes(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_.size() >= count; });
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  template <class F>
  void set(F f) {
    std::lock_guard lock(mutex_);
    f();
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  bool held_ = false;
  bool failing_ = false;
};

TEST(SerialFileWriter, TheNewestContentReplacesWhatWaitsAndTicketsTellHowTheirWriteWent) {
  Disk disk;
  std::vector<std::string> failures;
  SerialFileWriter writer("test-writer", disk.writes(), [&](const Error& e) { failures.push_back(e.message); });
  disk.hold();
  EXPECT_EQ(writer.write("a"), 1u);
  disk.wait_for_writes(1);
  // While "a" is on its way, "b" is replaced by "c" before it is written.
  EXPECT_EQ(writer.write("b"), 2u);
  EXPECT_EQ(writer.write("c"), 3u);
  std::atomic<int> second = -1;
  writer.when_written(2, [&](bool landed) { second = landed; });
  disk.release();
  writer.flush();
  EXPECT_EQ(disk.started(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(second, 1) << "the ticket of a replaced content follows the write that replaced it";
  bool first = false;
  writer.when_written(1, [&](bool landed) { first = landed; });  // done already: told at once
  EXPECT_TRUE(first);

  disk.hold();
  const auto ticket = writer.write("d");
  disk.release(/*failing=*/true);
  std::promise<bool> told;
  writer.when_written(ticket, [&](bool landed) { told.set_value(landed); });
  EXPECT_FALSE(told.get_future().get());
  writer.flush();
  EXPECT_EQ(failures, std::vector<std::string>{"the disk failed"});
}

// Destroying the writer with a write in flight waits for it, writes what
// was still waiting, and leaves no thread behind.
TEST(SerialFileWriter, DestroyingItFinishesItsWritesAndJoinsItsThread) {
  test_support::TempDir dir;
  const std::size_t before = test_support::thread_count();
  Disk disk;
  auto real = replace_file_writer(dir / "deep" / "state.json");
  std::jthread release;
  {
    auto slow = disk.writes();
    SerialFileWriter writer("test-writer", [&](std::string_view content) {
      auto done = slow(content);
      return done ? real(content) : done;
    }, {});
    disk.hold();
    writer.write("first");
    disk.wait_for_writes(1);
    writer.write("last");
    release = std::jthread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      disk.release();
    });
  }  // waits for the stalled write and the one after it
  release.join();
  EXPECT_EQ(disk.started(), (std::vector<std::string>{"first", "last"}));
  EXPECT_EQ(read_file(dir / "deep" / "state.json").value_or(""), "last");
  EXPECT_EQ(test_support::thread_count_settled_at(before), before);
}

}  // namespace
}  // namespace platform
