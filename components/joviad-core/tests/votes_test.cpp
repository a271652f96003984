// The party's vote after a finished round: who may vote, unanimity, and what
// each decision does to the sessions.
#include "night_fixture.hpp"
#include "steps.hpp"

namespace joviad::core::testing {
namespace {

using protocol::SessionPhase;
using protocol::VoteOption;

// A and B play g1; g2 is prepared and ready behind it.
struct VotesTest : NightTest {
  PlayerId a, b;
  SessionId g1, g2;
  void SetUp() override {
    a = join("A");
    b = join("B");
    night.set_library({game("g1"), game("g2")});
    night.handle(command::SetPlaylist{{{"g1", "G1"}, {"g2", "G2"}}});
    night.handle(command::GameConnected{"g1"});
    night.handle(command::SessionReady{night.warm->id});  // no lobby: starts at once
    g1 = night.active->id;
    night.handle(command::GameConnected{"g2"});
    g2 = night.warm->id;
    night.handle(command::SessionReady{g2});
    ASSERT_EQ(night.warm->phase, SessionPhase::Ready);
  }
  Effects vote(const PlayerId& who, VoteOption option) { return night.handle(command::Vote{who, option}); }
  std::vector<std::pair<PlayerId, VoteOption>> positions() const { return night.snapshot().vote.positions; }
};

TEST_F(VotesTest, OnlySeatedAwakeControllerHoldersVote) {
  // C falls asleep, D plays on a phone without a controller, E has no seat.
  night.handle(command::BindController{a, "ordinal:0"});
  night.handle(command::BindController{b, "ordinal:1"});
  auto c = join("C");
  night.handle(command::BindController{c, "ordinal:2"});
  night.handle(command::OverlayOpened{});  // presence ages while an overlay is open
  night.handle(command::PresenceTick{std::chrono::seconds(80)});
  night.handle(command::ControllerInput{std::nullopt, std::nullopt, "ordinal:0"});
  night.handle(command::ControllerInput{std::nullopt, std::nullopt, "ordinal:1"});
  auto d = join("D");
  night.handle(command::SetPhones{{d}});
  auto e = join("E");
  // The party changed under the overlay: g1 is prepared again for it.
  night.handle(command::OverlayClosed{});
  ASSERT_FALSE(night.active);
  ASSERT_TRUE(night.warm);
  night.handle(command::SessionReady{night.warm->id});
  ASSERT_TRUE(night.active);
  ASSERT_TRUE(night.seats[3].occupant.player() == d && !night.seats[3].controller);
  ASSERT_FALSE(std::any_of(night.seats.begin(), night.seats.end(), [&](auto& s) { return s.occupant.player() == e; }));

  night.handle(command::SessionFinished{night.active->id});
  for (const auto& outsider : {c, d, e}) {
    EXPECT_EQ(vote(outsider, VoteOption::Quit), Effects{effect::StateChanged{}});
    EXPECT_TRUE(positions().empty());
  }
  vote(a, VoteOption::Quit);
  EXPECT_TRUE(night.snapshot().vote.open);
  auto fx = vote(b, VoteOption::Quit);
  EXPECT_EQ(all<effect::PartyOver>(fx).size(), 1u);
  EXPECT_EQ(night.snapshot().vote.decided, VoteOption::Quit);
}

TEST_F(VotesTest, UnanimousSkipStartsTheNextGameAndLateVotesAreIgnored) {
  // A vote before any round finished is ignored, though the screens refresh.
  EXPECT_EQ(vote(a, VoteOption::Skip), Effects{effect::StateChanged{}});
  EXPECT_TRUE(positions().empty());

  night.handle(command::SessionFinished{g1});
  vote(a, VoteOption::Skip);
  vote(a, VoteOption::NextGame);  // a changed position: only the latest counts
  EXPECT_EQ(positions(), (std::vector<std::pair<PlayerId, VoteOption>>{{a, VoteOption::NextGame}}));
  auto fx = vote(b, VoteOption::Skip);
  EXPECT_TRUE(night.snapshot().vote.open);
  EXPECT_TRUE(to_games<to_game::Start>(fx).empty());

  fx = vote(a, VoteOption::Skip);
  auto to = all<effect::ToGame>(fx);
  ASSERT_GE(to.size(), 2u);
  EXPECT_EQ(to[0], (effect::ToGame{"g1", g1, to_game::Dispose{}}));
  EXPECT_EQ(to[1], (effect::ToGame{"g2", g2, to_game::Start{}}));
  EXPECT_EQ(night.active->id, g2);
  // Starting the next game closes the board and keeps the decision.
  const auto board = night.snapshot().vote;
  EXPECT_FALSE(board.open);
  EXPECT_EQ(board.decided, VoteOption::Skip);
  EXPECT_EQ(vote(b, VoteOption::Quit), Effects{effect::StateChanged{}});
  EXPECT_EQ(night.snapshot().vote, board);
}

TEST_F(VotesTest, NextGameAdvancesLikeSkip) {
  night.handle(command::SessionFinished{g1});
  vote(a, VoteOption::NextGame);
  auto fx = vote(b, VoteOption::NextGame);
  EXPECT_EQ(to_games<to_game::Start>(fx).size(), 1u);
  EXPECT_EQ(night.active->id, g2);
  EXPECT_EQ(night.history, (std::vector<GameId>{"g1"}));
}

TEST_F(VotesTest, ReplayPreparesTheSameGameAgain) {
  night.handle(command::SessionFinished{g1});
  vote(a, VoteOption::Replay);
  auto fx = vote(b, VoteOption::Replay);
  auto to = all<effect::ToGame>(fx);
  ASSERT_GE(to.size(), 3u);
  // g1 moves first in the queue, so the ready g2 is let go; then g1 itself
  // ends and is prepared afresh for the same party.
  EXPECT_EQ(to[0], (effect::ToGame{"g2", g2, to_game::Dispose{}}));
  EXPECT_EQ(to[1], (effect::ToGame{"g1", g1, to_game::Dispose{}}));
  EXPECT_EQ(to[2].game, "g1");
  EXPECT_TRUE(std::holds_alternative<to_game::Prepare>(to[2].command));
  EXPECT_FALSE(night.active);
  ASSERT_TRUE(night.warm);
  EXPECT_EQ(night.warm->game, "g1");
  EXPECT_EQ(night.history, (std::vector<GameId>{"g1"}));
  // The fresh session starts the moment it is ready.
  fx = night.handle(command::SessionReady{night.warm->id});
  EXPECT_EQ(to_games<to_game::Start>(fx).size(), 1u);
  EXPECT_EQ(night.active->game, "g1");
}

TEST_F(VotesTest, AnUndecidedVoterLeavingLetsTheOthersDecide) {
  auto c = join("C");  // g2 is prepared again for the larger party
  const SessionId warm = night.warm->id;
  night.handle(command::SessionFinished{g1});
  vote(a, VoteOption::Quit);
  vote(b, VoteOption::Quit);
  EXPECT_TRUE(night.snapshot().vote.open);  // c has not voted
  auto fx = night.handle(command::LeaveParty{c});
  ASSERT_GE(fx.size(), 3u);
  EXPECT_EQ(fx[0], Effect(effect::ToGame{"g2", warm, to_game::Dispose{}}));
  EXPECT_EQ(fx[1], Effect(effect::ToGame{"g1", g1, to_game::Dispose{}}));
  EXPECT_EQ(fx[2], Effect(effect::PartyOver{}));
  EXPECT_FALSE(night.active);
  EXPECT_FALSE(night.advance_requested);
}

TEST_F(VotesTest, ReplayWithNothingRunningOnlyAdvances) {
  night.handle(command::GameDisconnected{"g1"});  // the running game went away
  // Without a lobby the night moved on to the ready g2 by itself; the
  // decision applied now has no running game to queue again.
  ASSERT_TRUE(night.active);
  night.handle(command::GameDisconnected{"g2"});
  ASSERT_FALSE(night.active);
  const auto entries = night.playlist.entries;
  Effects fx;
  Steps::apply_vote_decision(night, VoteOption::Replay, fx);
  EXPECT_TRUE(night.advance_requested);
  EXPECT_EQ(night.playlist.entries, entries);
  EXPECT_TRUE(all<effect::StateChanged>(fx).empty());
}

}  // namespace
}  // namespace joviad::core::testing
