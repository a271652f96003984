#include "channel/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace channel {
namespace {

TEST(Channel, DeliversInOrderAndClosesWithTheLastSender) {
  auto [tx, rx] = unbounded<int>();
  std::thread producer([tx = std::move(tx)] {
    Sender<int> copy = tx;
    for (int i = 0; i < 100; ++i) (i % 2 ? copy : tx).send(i);
  });
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rx.recv(), i);
  producer.join();
  EXPECT_EQ(rx.recv(), std::nullopt);  // every sender gone, nothing left
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

// Once the last sender is gone the channel is abandoned at once, and closed
// only when what was queued has been taken.
TEST(Channel, IsAbandonedBeforeItIsClosed) {
  auto [tx, rx] = unbounded<int>();
  tx.send(1);
  EXPECT_FALSE(rx.abandoned());
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.abandoned());
  EXPECT_FALSE(rx.closed());
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_TRUE(rx.closed());
}

TEST(Channel, SendsAreDroppedOnceTheReceiverIsGone) {
  auto [tx, rx] = unbounded<std::string>();
  EXPECT_TRUE(tx.send("kept"));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("dropped"));
}

// A receiver waiting while a sender still lives wakes when its stop is
// requested, and still takes what was queued before.
TEST(Channel, ARequestedStopEndsAWait) {
  auto [tx, rx] = unbounded<int>();
  tx.send(7);
  std::stop_source source;
  EXPECT_EQ(rx.recv(source.get_token()), 7);
  std::jthread stopper([&] { source.request_stop(); });
  EXPECT_EQ(rx.recv(source.get_token()), std::nullopt);
  EXPECT_FALSE(rx.closed());
}

}  // namespace
}  // namespace channel
