// Keeping the next game warm and moving on: recommendations, held games,
// the queue count after a start, the shelf and the retired session ids.
#include "night_fixture.hpp"
#include "steps.hpp"

namespace joviad::core::testing {
namespace {

using protocol::SessionPhase;

using WarmTest = NightTest;

std::vector<protocol::GameMeta> shelf(std::vector<std::string> ids) {
  std::vector<protocol::GameMeta> out;
  for (auto& id : ids) out.push_back(game(id));
  return out;
}

TEST_F(WarmTest, RecommendationsOrderByWarmabilityRecencyAndHash) {
  auto library = shelf({"alpha", "beta", "gamma", "delta", "omega", "zeta"});
  auto recommend = [&] {
    night.playlist = {};
    night.set_library(library);
    return entry_games();
  };
  // All equal but for the hash of the id and the history length (0 here).
  EXPECT_EQ(recommend(), (std::vector<std::string>{"beta", "delta", "alpha", "omega", "gamma"}));
  // One game played: it drops out, and the length 1 (least significant byte
  // first) reorders the rest.
  night.history = {"delta"};
  EXPECT_EQ(recommend(), (std::vector<std::string>{"alpha", "omega", "zeta", "gamma", "beta"}));
  // A game that cannot be warmed ranks after the played one.
  library[0].launch.reset();
  EXPECT_EQ(recommend(), (std::vector<std::string>{"omega", "zeta", "gamma", "beta", "delta"}));
}

TEST_F(WarmTest, HeldGamesMoveTheWarmUpAndWantedGamesFollow) {
  night.set_library(shelf({"a", "b", "c"}));
  const auto e = entry_games();
  night.handle(command::GameConnected{e[0]});
  ASSERT_TRUE(night.warm);
  const SessionId first = night.warm->id;
  EXPECT_EQ(night.wanted_games(), (std::vector<GameId>{e[0]}));

  auto fx = night.set_held_games({e[0]});
  EXPECT_EQ(fx, (Effects{effect::ToGame{e[0], first, to_game::Dispose{}}, effect::Launch{e[1]}}));
  EXPECT_EQ(night.wanted_games(), (std::vector<GameId>{e[1]}));
  EXPECT_TRUE(night.set_held_games({e[0]}).empty());

  // With every game held, the first fitting entry is warmed all the same.
  fx = night.set_held_games({e[0], e[1], e[2]});
  ASSERT_EQ(to_games<to_game::Prepare>(fx).size(), 1u);
  EXPECT_EQ(night.warm->game, e[0]);
  EXPECT_EQ(night.warm->playlist_index, 0u);
}

TEST_F(WarmTest, MovingOnCountsTheQueueFromTheWarmEntry) {
  struct Case {
    std::optional<std::size_t> current;
    std::size_t queued;
    std::size_t warm_at;
    std::optional<std::size_t> current_after;
    std::size_t queued_after;
  };
  const Case cases[] = {
      {0, 2, 1, 1, 1},                // the first queued entry starts
      {0, 3, 1, 1, 2},
      {0, 2, 3, 3, 0},                // an autoplay entry past the queue
      {2, 2, 0, 0, 0},                // an entry before the old current
      {std::nullopt, 3, 2, 2, 0},     // no current: the queue began at 0
      {std::nullopt, 4, 1, 1, 2},
      {0, 2, kNoEntry, std::nullopt, 0},  // a session whose entry is gone
  };
  for (const auto& c : cases) {
    Joviad n{4, seeded_ids(5)};
    for (auto g : {"A", "B", "C", "D", "E"}) n.playlist.entries.push_back({g, g});
    n.playlist.current = c.current;
    n.playlist.queued = c.queued;
    const GameId g = c.warm_at < 5 ? n.playlist.entries[c.warm_at].game : "Z";
    n.warm = Session{.game = g, .id = SessionId{encoding::Uuid({1})}, .playlist_index = c.warm_at,
                     .phase = SessionPhase::Ready};
    n.warm_seats = n.seats_for(g);
    n.advance_requested = true;
    Effects fx;
    Steps::try_transition(n, fx);
    EXPECT_EQ(fx, (Effects{effect::ToGame{g, SessionId{encoding::Uuid({1})}, to_game::Start{}}})) << c.warm_at;
    EXPECT_EQ(n.playlist.current, c.current_after) << c.warm_at;
    EXPECT_EQ(n.playlist.queued, c.queued_after) << c.warm_at;
    EXPECT_FALSE(n.advance_requested);
  }
}

TEST_F(WarmTest, ShelfAddsReplaceInPlaceAndRemovalsSpareTheRunningGame) {
  night.set_library(shelf({"A", "B"}));
  auto fx = night.add_to_library(game("C"));
  ASSERT_FALSE(fx.empty());
  EXPECT_EQ(fx.front(), Effect{effect::StateChanged{}});
  EXPECT_EQ(all<effect::StateChanged>(fx).size(), 2u);  // autoplay took C in
  const auto games = entry_games();
  EXPECT_EQ(std::count(games.begin(), games.end(), "C"), 1);
  auto renamed = game("C");
  renamed.title = "New C";
  fx = night.add_to_library(renamed);
  EXPECT_EQ(fx.front(), Effect{effect::StateChanged{}});
  EXPECT_EQ(all<effect::StateChanged>(fx).size(), 1u);  // the playlist stays
  ASSERT_EQ(night.library.size(), 3u);
  EXPECT_EQ(night.library[2].title, "New C");

  // A runs; B is warm behind it, C queued after B.
  night.handle(command::SetPlaylist{{{"A", "A"}, {"B", "B"}, {"C", "C"}}});
  night.handle(command::GameConnected{"A"});
  night.handle(command::SessionReady{night.warm->id});
  night.handle(command::GameConnected{"B"});
  ASSERT_TRUE(night.active && night.warm);
  const SessionId b = night.warm->id;
  EXPECT_EQ(night.playlist.queued, 2u);

  EXPECT_FALSE(night.remove_from_library("A"));
  EXPECT_EQ(night.library.size(), 3u);
  EXPECT_EQ(night.remove_from_library("nope"), Effects{});
  fx = *night.remove_from_library("B");
  EXPECT_EQ(fx[0], Effect{effect::StateChanged{}});
  EXPECT_EQ(fx[1], (Effect{effect::ToGame{"B", b, to_game::Dispose{}}}));
  EXPECT_EQ(all<effect::Launch>(fx), (std::vector<effect::Launch>{{"C"}}));
  EXPECT_FALSE(night.warm);
  EXPECT_EQ(first_games(2), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(night.playlist.current, 0u);
  EXPECT_EQ(night.playlist.queued, 1u);
}

TEST_F(WarmTest, RetiredSessionsKeepTheLast64) {
  night.handle(command::SetPlaylist{{{"g", "G"}}});
  night.handle(command::GameConnected{"g"});
  std::vector<SessionId> disposed;
  for (int i = 0; i < 65; ++i) {
    disposed.push_back(night.warm->id);
    night.handle(command::SetPlaylist{{{"g", "G"}}});  // drops the warm session, warms afresh
  }
  EXPECT_EQ(night.retired_sessions, (std::vector<SessionId>(disposed.begin() + 1, disposed.end())));
  // A late ready is dropped while its id is remembered, refused once forgotten.
  EXPECT_TRUE(night.handle(command::SessionReady{disposed[1]}).empty());
  EXPECT_EQ(rejected(night.handle(command::SessionReady{disposed[0]})), "ready for unknown or non-preparing session");
}

}  // namespace
}  // namespace joviad::core::testing
