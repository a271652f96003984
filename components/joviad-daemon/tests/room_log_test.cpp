/*
 * Checks how a RoomLog admits, numbers, limits and carries over its lines, with time moved by hand
 * through a ManualClock. Each test gets a fresh clock and log, so ids begin at 0 and no limit
 * reaches from one test into another. Lines go in through push, note, round_over or observe and
 * are read back through entries, mostly as bare texts in order.
 */
#include "joviad/daemon/host/room_log.hpp"

#include <gtest/gtest.h>

namespace joviad::daemon {
namespace {

using namespace std::chrono_literals;
using Kind = protocol::ActivityKind;

struct RoomLogTest : ::testing::Test {
  // Must stay above `log`: members are built in the order they are declared, and `log` is handed
  // the clock.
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
  log.push({"Ann joined", std::nullopt, ann, Kind::Joined});
  clock.advance(3s);
  log.push({"Ann picked up a controller", std::nullopt, ann, Kind::Controller});
  log.push({"Ann connected a phone", std::nullopt, ann, Kind::Phone});
  clock.advance(7s);  // 10 s after joining
  log.push({"Ann put down their controller", std::nullopt, ann, Kind::Controller});
  EXPECT_EQ(texts(), (std::vector<std::string>{"Ann joined", "Ann put down their controller"}));
}

TEST_F(RoomLogTest, NotesAreLimitedPerGame) {
  EXPECT_TRUE(log.note("quiz", "one"));
  // "two" comes 1.5 s after "one" and is refused; "three" comes 2.5 s after "one" and passes. It
  // is only 1 s after "two", so a refused note does not start the wait again.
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
  // Ids run from 0 to 200, and the 201st line pushes out id 0, leaving 1 to 200.
  for (int i = 0; i < 201; ++i) log.push({std::to_string(i), std::nullopt, std::nullopt, Kind::Game});
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().id, 1u);
  EXPECT_EQ(entries.back().id, 200u);

  // Starting over empties the log but not its counter: the next line gets 201, not 0.
  log.start_over({});
  log.push({"after", std::nullopt, std::nullopt, Kind::Game});
  EXPECT_EQ(log.entries().front().id, 201u);

  // Ids 1000 to 1249: the newest 200 are kept, so the first is 1050, and numbering goes on from
  // the last one at 1250.
  std::vector<protocol::ActivityEntry> carried(250);
  for (std::uint64_t i = 0; i < carried.size(); ++i) carried[i].id = 1000 + i;
  log.restore(carried);
  EXPECT_EQ(log.entries().size(), 200u);
  EXPECT_EQ(log.entries().front().id, 1050u);
  log.push({"next", std::nullopt, std::nullopt, Kind::Game});
  EXPECT_EQ(log.entries().back().id, 1250u);
}

TEST_F(RoomLogTest, ObserveComparesWithTheSettledSnapshot) {
  protocol::PartySnapshot before;
  log.observe(before);  // nothing settled yet: nothing compared
  protocol::PartySnapshot after;
  after.players.push_back(protocol::Player{.id = ann, .name = "Ann"});
  log.observe(after);
  log.observe(after);
  EXPECT_EQ(texts(), std::vector<std::string>{"Ann joined"});
}

TEST_F(RoomLogTest, NotesAreCleaned) {
  // Only blanks and a control character: nothing is left after cleaning. The refusal does not use
  // up the game's limit, as the next note passes at the same clock time.
  EXPECT_FALSE(log.note("quiz", " \x01 "));
  EXPECT_TRUE(log.note("quiz", " two\n words "));
  EXPECT_EQ(texts(), std::vector<std::string>{"two words"});
}

}  // namespace
}  // namespace joviad::daemon
