// The receiver in its application object, with recording services and a
// manual clock: what it starts, what it logs, and when it quits.
#include "joviad/link/link_receiver.hpp"

#include <gtest/gtest.h>

namespace joviad::link {
namespace {

using namespace std::chrono_literals;

struct Launch {
  std::filesystem::path program;
  std::vector<std::string> arguments;
};

// Runs the real Application and LinkReceiver over recorded services. The clock moves only when the
// loop waits, so a run of 0ns means the application quit without waiting for any block.
class Receiver : public ::testing::Test {
 protected:
  // Runs the receiver in an application started with `arguments` and
  // returns how long it ran by the clock.
  std::chrono::nanoseconds run(std::vector<std::string> arguments) {
    auto started = clock.monotonic();
    Application app(std::move(arguments), clock, [this](platform::Clock::MonotonicTime deadline) {
      clock.advance(deadline - clock.monotonic());
    });
    LinkReceiver receiver(services());
    app.set_delegate(&receiver);
    app.run();
    // run() also returns when its queue is empty, so this tells a real terminate() from a drained
    // queue.
    EXPECT_TRUE(app.terminated());
    return clock.monotonic() - started;
  }

  ReceiverServices services() {
    // The bundle is copied into each run's services, while launch_result is read at the moment of
    // the launch; both must be set before run().
    return {.bundle = bundle,
            .launch = [this](const std::filesystem::path& program,
                             const std::vector<std::string>& arguments) -> std::expected<void, std::string> {
              launches.push_back({program, arguments});
              return launch_result;
            },
            .log = [this](const std::string& line) { logged.push_back(line); }};
  }

  platform::ManualClock clock;
  std::expected<std::filesystem::path, std::string> bundle = "/Applications/Joviad.app/Contents/Helpers/Link.app";
  // A default-constructed expected<void> holds success, so starts work unless a test sets an
  // error.
  std::expected<void, std::string> launch_result;
  std::vector<Launch> launches;
  std::vector<std::string> logged;
};

TEST_F(Receiver, StartsTheMainExecutableWithTheLinkAndQuitsAtOnce) {
  const std::string link = "joviad://play/room/ABC?seat=2&name=Ann%20B#go";
  // The five-second block is still queued when the link has been handled, but termination ends the
  // loop before waiting for it.
  EXPECT_EQ(run({link}), 0ns);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].program, "/Applications/Joviad.app/Contents/MacOS/Joviad");
  EXPECT_EQ(launches[0].arguments, (std::vector<std::string>{"--open-url", link}));
  EXPECT_TRUE(logged.empty());
}

TEST_F(Receiver, OnlyTheLastOfSeveralLinksCounts) {
  run({"joviad://play/first", "joviad://play/second"});
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].arguments.at(1), "joviad://play/second");

  launches.clear();
  // The last link has the wrong host, and the valid first one must not be used in its place.
  run({"joviad://play/first", "joviad://other/second"});
  EXPECT_TRUE(launches.empty());
}

TEST_F(Receiver, OtherLinksStartNothingAndQuitWithoutAWord) {
  for (const char* link : {"joviad://other/x", "joviad:play", "https://play", "joviad:///play"}) {
    EXPECT_EQ(run({link}), 0ns) << link;
  }
  // The recordings add up over runs, so one check after the loop covers all four links.
  EXPECT_TRUE(launches.empty());
  EXPECT_TRUE(logged.empty());
}

TEST_F(Receiver, AFailedStartIsLoggedAndTheApplicationStillQuits) {
  launch_result = std::unexpected("could not start /x/MacOS/Joviad: No such file or directory");
  EXPECT_EQ(run({"joviad://play"}), 0ns);
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "Tavelo could not open: could not start /x/MacOS/Joviad: No such file or directory"}));

  logged.clear();
  // A start that fails is recorded too, so the first half left an entry here that would spoil the
  // next check.
  launches.clear();
  bundle = std::unexpected("the program's own path is unknown");
  run({"joviad://play"});
  EXPECT_TRUE(launches.empty());
  EXPECT_EQ(logged, (std::vector<std::string>{"Tavelo could not open: the program's own path is unknown"}));
}

TEST_F(Receiver, RegisterQuitsAtOnceWithoutOpeningLinks) {
  EXPECT_EQ(run({"--register"}), 0ns);
  // Termination during did_finish_launching keeps run() from calling open_urls, so even a valid
  // link is ignored.
  EXPECT_EQ(run({"--register", "joviad://play/x"}), 0ns);
  EXPECT_TRUE(launches.empty());
}

TEST_F(Receiver, WithoutLinksItQuitsByItselfFiveSecondsAfterLaunching) {
  // No link means no open_urls call, leaving the block queued at launch as the only thing that
  // ends the run.
  EXPECT_EQ(run({}), 5s);
  EXPECT_EQ(run({"--verbose"}), 5s);  // options are not links
  EXPECT_TRUE(launches.empty());
}

// The main queue runs blocks when they come due, in time order, and those
// due together in the order they were scheduled; nothing runs after the
// application was terminated.
TEST(MainQueue, RunsBlocksInDueOrderUntilTerminated) {
  platform::ManualClock clock;
  std::vector<std::chrono::nanoseconds> waits;
  Application app({}, clock, [&](platform::Clock::MonotonicTime deadline) {
    // Notes how long each wait is before moving the clock exactly to the deadline.
    waits.push_back(deadline - clock.monotonic());
    clock.advance(deadline - clock.monotonic());
  });
  std::vector<std::string> ran;
  app.after(2s, [&] { ran.push_back("b"); });
  app.after(1s, [&] { ran.push_back("a"); });
  app.after(2s, [&] {
    ran.push_back("c");
    // Queued while the clock stands at 2s with no delay, so it is due at 2s and runs before the
    // blocks due at 3s.
    app.after(0s, [&] { ran.push_back("d"); });
  });
  app.after(3s, [&] {
    ran.push_back("e");
    app.terminate();
  });
  // Due together with "e" but scheduled after it, so it is still queued when "e" terminates the
  // application.
  app.after(3s, [&] { ran.push_back("never"); });
  app.run();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // The waits go from 0s to 1s, 1s to 2s and 2s to 3s; "c" and "d" are already due once "b" has
  // run and add none.
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{1s, 1s, 1s}));
}

}  // namespace
}  // namespace joviad::link
