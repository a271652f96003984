#include "joviad/daemon/room_log.hpp"

#include <gtest/gtest.h>

namespace joviad::daemon {
namespace {

using namespace std::chrono_literals;
using Kind = protocol::ActivityKind;

struct RoomLogTest : ::testing::Test {
  platform::ManualClock clock;
  RoomLog log{clock};
  protocol::PlayerId ann = protocol::PlayerId::new_id();

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& entry : log.entries()) out.push_back(entry.text);
    return out;
  }
};

TEST_F(RoomLogTest, ControllerAndPhoneLinesAreQuietRightAfterJoining) {
  log.push({Kind::Joined, "Ann joined", std::nullopt, ann});
  clock.advance(3s);
  log.push({Kind::Controller, "Ann picked up a controller", std::nullopt, ann});
  log.push({Kind::Phone, "Ann connected a phone", std::nullopt, ann});
  clock.advance(7s);  // 10 s after joining
  log.push({Kind::Controller, "Ann put down their controller", std::nullopt, ann});
  EXPECT_EQ(texts(), (std::vector<std::string>{"Ann joined", "Ann put down their controller"}));
}

TEST_F(RoomLogTest, NotesAreLimitedPerGame) {
  EXPECT_TRUE(log.note("quiz", "one"));
  clock.advance(1500ms);
  EXPECT_FALSE(log.note("quiz", "two"));
  EXPECT_TRUE(log.note("rally", "other game"));
  clock.advance(1000ms);
  EXPECT_TRUE(log.note("quiz", "three"));
  EXPECT_EQ(texts(), (std::vector<std::string>{"one", "other game", "three"}));
  EXPECT_EQ(log.entries().front().game, "quiz");
  EXPECT_EQ(log.entries().front().at, 1'700'000'000u);
}

TEST_F(RoomLogTest, RoundsCountPerSession) {
  auto first = protocol::SessionId::new_id();
  auto second = protocol::SessionId::new_id();
  for (int i = 0; i < 3; ++i) log.round_over(first, "quiz", "Quiz");
  log.round_over(second, "quiz", "Quiz");
  EXPECT_EQ(texts(), (std::vector<std::string>{"Round 1 over in Quiz", "Round 2 over in Quiz",
                                               "Round 3 over in Quiz", "Round 1 over in Quiz"}));
  EXPECT_EQ(log.entries().back().kind, Kind::Round);
}

TEST_F(RoomLogTest, KeepsTwoHundredLinesAndNumbersOn) {
  for (int i = 0; i < 201; ++i) log.push({Kind::Game, std::to_string(i), std::nullopt, std::nullopt});
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().id, 1u);
  EXPECT_EQ(entries.back().id, 200u);

  log.start_over({});
  log.push({Kind::Game, "after", std::nullopt, std::nullopt});
  EXPECT_EQ(log.entries().front().id, 201u);

  std::vector<protocol::ActivityEntry> carried(250);
  for (std::uint64_t i = 0; i < carried.size(); ++i) carried[i].id = 1000 + i;
  log.restore(carried);
  EXPECT_EQ(log.entries().size(), 200u);
  EXPECT_EQ(log.entries().front().id, 1050u);
  log.push({Kind::Game, "next", std::nullopt, std::nullopt});
  EXPECT_EQ(log.entries().back().id, 1250u);
}

TEST_F(RoomLogTest, ObserveComparesWithTheSettledSnapshot) {
  int compared = 0;
  auto changes = [&](const protocol::PartySnapshot& before, const protocol::PartySnapshot&) {
    ++compared;
    EXPECT_TRUE(before.library.empty());  // settled without its library
    return std::vector<LogLine>{{Kind::Game, "changed", std::nullopt, std::nullopt}};
  };
  protocol::PartySnapshot snapshot;
  snapshot.library.resize(1);
  log.observe(snapshot, changes);  // nothing settled yet: nothing compared
  EXPECT_EQ(compared, 0);
  log.observe(snapshot, changes);
  EXPECT_EQ(compared, 1);
  EXPECT_EQ(texts(), std::vector<std::string>{"changed"});
}

}  // namespace
}  // namespace joviad::daemon
