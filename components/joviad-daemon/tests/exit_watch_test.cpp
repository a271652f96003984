// Hearing of a child's end from its wait descriptor, on an io_context that
// each test runs until it has no work left: a watch that never ends keeps
// it running (up to the bound) and shows as a failure.
#include "joviad/daemon/runtime/exit_watch.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "joviad/daemon/host/posix_launcher.hpp"

namespace joviad::daemon {
namespace {

namespace asio = boost::asio;
constexpr auto kBound = std::chrono::seconds(20);

// An eventfd standing in for a process's wait descriptor.
struct StandIn {
  int fd = ::eventfd(0, EFD_CLOEXEC);
  ~StandIn() { ::close(fd); }
  void end() const {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
};

TEST(ExitWatch, AnEndIsHeardOnceWhetherItCameBeforeOrAfterTheWatch) {
  for (bool before : {true, false}) {
    asio::io_context io;
    StandIn child;
    int heard = 0;
    if (before) child.end();
    watch_end(io.get_executor(), child.fd, [&] { ++heard; });
    if (!before) asio::post(io, [&] { child.end(); });
    io.run_for(kBound);
    EXPECT_TRUE(io.stopped()) << "before: " << before;
    EXPECT_EQ(heard, 1) << "before: " << before;
  }
}

// The watching launcher hears a real child end; a child without a wait
// descriptor is not watched, and children are reaped by the launcher that
// made them.
TEST(ExitWatch, TheWatchingLauncherHearsItsChildrenEnd) {
  asio::io_context io;
  int heard = 0;
  auto launcher = watching_launcher(posix_launcher(), io.get_executor(), [&] { ++heard; });
  auto child = launcher->spawn({"/bin/sh", {"-c", "exit 3"}, std::nullopt, {{"PATH", "/usr/bin:/bin"}}});
  ASSERT_TRUE(child) << child.error().message;
  io.run_for(kBound);
  EXPECT_EQ(heard, 1);
  auto status = (*child)->try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->raw, 3 << 8);
  launcher->reap(std::move(*child));

  auto fakes = std::make_shared<testing::FakeLauncher>();
  auto watching_fakes = watching_launcher(fakes, io.get_executor(), [&] { ++heard; });
  auto fake = watching_fakes->spawn({"quiz", {}, std::nullopt, {}});
  ASSERT_TRUE(fake);
  io.restart();
  io.run_for(kBound);  // nothing to watch: returns at once
  EXPECT_EQ(heard, 1);
  watching_fakes->reap(std::move(*fake));
  EXPECT_TRUE(fakes->spawned.at(0).state->reaped);
}

}  // namespace
}  // namespace joviad::daemon
