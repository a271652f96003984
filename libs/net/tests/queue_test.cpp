// The outgoing queue on its own: superseded snapshots, the byte bound and
// the reader's pause, driven step by step on one thread.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>

#include "net/queue.hpp"

namespace net {
namespace {

using ::testing::ElementsAre;

SharedText text(std::string value) { return std::make_shared<const std::string>(std::move(value)); }

// A queue with a writer that takes one batch each time the test asks.
class QueueTest : public ::testing::Test {
 protected:
  explicit QueueTest(QueueLimits limits = {.max_unsent = 100, .behind_above = 50})
      : queue(io.get_executor(), limits) {
    queue.on_overflow([this] { ++stops; });
  }

  // The writer's next batch as plain texts; "<pending>" while take() waits
  // (a later run completes it), "<none>" when it ended.
  std::vector<std::string> take() {
    taken = {"<pending>"};
    boost::asio::co_spawn(
        io,
        [this]() -> boost::asio::awaitable<void> {
          const auto* batch = co_await queue.take();
          taken.clear();
          if (!batch) taken.push_back("<none>");
          for (const auto& t : batch ? *batch : std::vector<SharedText>{}) taken.push_back(*t);
        },
        boost::asio::detached);
    run();
    return taken;
  }

  void run() {
    io.restart();
    io.poll();
  }

  boost::asio::io_context io;
  OutgoingQueue queue;
  std::vector<std::string> taken;
  int stops = 0;
};

TEST_F(QueueTest, ABehindConnectionKeepsOnlyTheNewestUnsentSnapshot) {
  queue.push(text("s1"), TextKind::snapshot);
  queue.push(text("s2"), TextKind::snapshot);
  EXPECT_THAT(take(), ElementsAre("s1", "s2"));  // keeping up: every one
  queue.push(std::string(48, 'b'));
  // 52 bytes unsent: behind from here on.
  queue.push("m1");
  queue.push("");  // an empty text is a text too
  queue.push(text("s3"), TextKind::snapshot);
  queue.push("m2");
  queue.push(text("s4"), TextKind::snapshot);
  queue.push("m3");
  EXPECT_EQ(queue.unsent(), 4u + 48u + 8u);
  EXPECT_THAT(take(), ElementsAre(std::string(48, 'b'), "m1", "", "m2", "s4", "m3"));
  // A snapshot being written is not replaced: it may be half on the wire.
  queue.push(text("s5"), TextKind::snapshot);
  queue.push(text("s6"), TextKind::snapshot);
  EXPECT_EQ(queue.unsent(), 56u + 2u);
  EXPECT_THAT(take(), ElementsAre("s6"));
  EXPECT_EQ(queue.unsent(), 2u);
}

TEST_F(QueueTest, PassingTheBoundDropsEverythingAndStopsTheWriter) {
  queue.push(std::string(60, 'a'));
  EXPECT_THAT(take(), ElementsAre(std::string(60, 'a')));
  queue.push(std::string(40, 'b'));  // 100 unsent: at the bound, still fine
  EXPECT_FALSE(queue.overflowed());
  queue.push("c");
  EXPECT_TRUE(queue.overflowed());
  EXPECT_EQ(queue.unsent(), 60u);  // the batch on the wire, until the writer stops
  run();
  EXPECT_EQ(stops, 1);
  EXPECT_THAT(take(), ElementsAre("<none>"));
  queue.push("d");
  queue.end_writer();
  EXPECT_EQ(queue.unsent(), 0u);
  EXPECT_EQ(queue.overflow_error().message, "more than 100 bytes waiting to be sent");
}

TEST_F(QueueTest, ALoneTextOfAnySizeIsAcceptedAndSnapshotsCountOnceReplaced) {
  queue.push(text(std::string(500, 'x')), TextKind::message);
  EXPECT_FALSE(queue.overflowed());
  EXPECT_THAT(take(), ElementsAre(std::string(500, 'x')));
  EXPECT_THAT(take(), ElementsAre("<pending>"));  // written; nothing more yet
  for (int i = 0; i < 1000; ++i) queue.push(text(std::string(60, 's')), TextKind::snapshot);
  EXPECT_FALSE(queue.overflowed());
  EXPECT_EQ(queue.unsent(), 60u);
}

TEST_F(QueueTest, WhileTheWriterSleepsTextsGoOutAtOnceAndWhatIsLeftWaitsForIt) {
  std::vector<std::string> offered;
  OutgoingQueue::Written answer;
  queue.write_at_once([&](std::span<const SharedText> texts) {
    offered.clear();
    for (const auto& t : texts) offered.push_back(*t);
    return answer;
  });
  EXPECT_THAT(take(), ElementsAre("<pending>"));
  answer = {.whole = 2, .rest = std::nullopt};
  queue.push("a");
  queue.push("b");
  run();
  EXPECT_THAT(offered, ElementsAre("a", "b"));
  EXPECT_THAT(taken, ElementsAre("<pending>"));  // all written: the writer sleeps on
  EXPECT_EQ(queue.unsent(), 0u);
  // Stopped inside the second text: the writer wakes with its rest first.
  answer = {.whole = 1, .rest = "llo"};
  queue.push("x");
  queue.push("hello");
  queue.push("z");
  run();
  EXPECT_THAT(offered, ElementsAre("x", "hello", "z"));
  EXPECT_THAT(taken, ElementsAre("llo", "z"));
  // Nothing taken at once: everything waits for the writer.
  EXPECT_THAT(take(), ElementsAre("<pending>"));
  answer = {};
  queue.push("p");
  queue.push("q");
  run();
  EXPECT_THAT(taken, ElementsAre("p", "q"));
  // A closed queue wakes the writer to end, without writing.
  EXPECT_THAT(take(), ElementsAre("<pending>"));
  offered.clear();
  queue.close();
  run();
  EXPECT_TRUE(offered.empty());
  EXPECT_THAT(taken, ElementsAre("<none>"));
}

TEST_F(QueueTest, TheReaderWaitsWhileMoreThanThePauseMarkIsUnsent) {
  bool resumed = false;
  auto read = [&] {
    resumed = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await queue.wait_for_room();
          resumed = true;
        },
        boost::asio::detached);
    run();
  };
  queue.push(std::string(50, 'a'));
  read();
  EXPECT_TRUE(resumed);  // at the mark: room
  queue.push("b");
  read();
  EXPECT_FALSE(resumed);
  take();  // the 51 bytes are being written
  EXPECT_FALSE(resumed);
  take();  // ... and are written
  EXPECT_TRUE(resumed);
  queue.push(std::string(51, 'c'));
  read();
  EXPECT_FALSE(resumed);
  queue.end_writer();  // a writer that ended frees the reader too
  run();
  EXPECT_TRUE(resumed);
}

}  // namespace
}  // namespace net
