// The remembered players are saved with the state let go: while their file
// is being written, phone requests go on, and the newest record is what the
// file ends up holding.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "joviad/local_web/memory/memory.hpp"
#include "joviad/local_web/profiles/profile_routes.hpp"
#include "joviad/local_web/server/state.hpp"
#include "json/read.hpp"
#include "route_call.hpp"
#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/threads.hpp"

namespace joviad::local_web {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A disk whose writes wait until it is opened; `fails` makes them fail.
class StalledDisk {
 public:
  platform::SerialFileWriter::Write writes_to(const std::filesystem::path& file) {
    return [this, real = platform::replace_file_writer(file)](std::string_view content)
               -> std::expected<void, platform::Error> {
      std::unique_lock lock(mutex_);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      if (fails_) return std::unexpected(platform::Error{platform::ErrorKind::os, 28, "the disk is full"});
      return real(content);
    };
  }
  void wait_for_writes(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_ >= count; });
  }
  void open(bool fails = false) {
    std::lock_guard lock(mutex_);
    open_ = true;
    fails_ = fails;
    changed_.notify_all();
  }
  int writes() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  bool open_ = false;
  bool fails_ = false;
};

std::string posted(std::string_view name) {
  return R"({"id":"p1","username":")" + std::string(name) + R"(","avatar":""})";
}

class RememberedSaves : public ::testing::Test {
 protected:
  void SetUp() override {
    auto memory = memory::Memory::load(file());
    ASSERT_TRUE(memory);
    ASSERT_TRUE(memory->set(Profile{.id = "p1", .username = "Ada"}, true));  // written at once: no writer yet
    memory->write_in_background(disk_.writes_to(file()));
    auto server = ServerState::fresh("127.0.0.1:1", "");
    server.memory = std::move(*memory);
    state_.emplace(std::move(server));
    add_profile_routes(router_, *state_);
    for (auto& thread : threads_) thread = std::jthread([this] { io_.run(); });
  }
  void TearDown() override {
    disk_.open();
    work_.reset();
  }

  std::filesystem::path file() const { return dir_ / "players.json"; }
  std::future<net::HttpResponse> call(std::string method, std::string target, std::string body = {}) {
    return test_route::call(io_, router_, std::move(method), std::move(target), std::move(body));
  }
  std::string remembered_name() {
    return state_->with([](ServerState& s) { return s.memory.profiles.at("p1").username; });
  }

  test_support::TempDir dir_;
  StalledDisk disk_;
  std::optional<SharedState> state_;
  net::Router router_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::jthread threads_[2];
};

TEST_F(RememberedSaves, PhoneRequestsGoOnWhileTheFileIsWrittenAndTheNewestRecordLands) {
  auto first = call("POST", "/api/profiles", posted("Bo"));
  disk_.wait_for_writes(1);
  // The first write is stalled on the disk: a read and a further change of
  // the same record still answer or hand their save in.
  auto read = call("GET", "/api/player-links");
  auto second = call("POST", "/api/profiles", posted("Cy"));
  const bool read_went_on = read.wait_for(10s) == std::future_status::ready;
  if (!read_went_on) disk_.open();
  ASSERT_TRUE(read_went_on) << "a read waited for the disk";
  EXPECT_EQ(read.get().status, 200);
  EXPECT_TRUE(test_support::eventually([&] { return remembered_name() == "Cy"; }));
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "a change answered before its record was on disk";
  disk_.open();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  // The stalled write, then one with the newest record.
  EXPECT_EQ(disk_.writes(), 2);
  auto on_disk = memory::Memory::load(file());
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->profiles.at("p1").username, "Cy");
  EXPECT_EQ(remembered_name(), "Cy");
}

TEST_F(RememberedSaves, AFailedWriteAnswers500AndTheRecordStaysAsItWas) {
  auto change = call("POST", "/api/profiles", posted("Bo"));
  disk_.wait_for_writes(1);
  disk_.open(/*fails=*/true);
  EXPECT_EQ(change.get().status, 500);
  EXPECT_EQ(remembered_name(), "Ada");
  auto on_disk = memory::Memory::load(file());
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->profiles.at("p1").username, "Ada");
}

// The record's writer goes with the last copy of the record: a save still
// waiting is written first, and its thread is joined.
TEST(RememberedSavesEnd, TheLastCopyOfTheRecordWritesWhatWaitsAndJoinsItsWriter) {
  test_support::TempDir dir;
  const auto file = dir / "players.json";
  const std::size_t before = test_support::thread_count();
  {
    auto memory = memory::Memory::load(file);
    ASSERT_TRUE(memory);
    memory->write_in_background();
    EXPECT_EQ(test_support::thread_count(), before + 1);
    ASSERT_TRUE(memory->set(Profile{.id = "p1", .username = "Ada"}, true));
    memory::Memory copy = *memory;
  }
  EXPECT_EQ(test_support::thread_count_settled_at(before), before);
  auto on_disk = memory::Memory::load(file);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->profiles.at("p1").username, "Ada");
}

}  // namespace
}  // namespace joviad::local_web
