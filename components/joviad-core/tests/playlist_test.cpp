// Playlist scenarios: picks around the queued mark, moves and removals with
// their optimistic check, and the warm session following its entry.
#include "night_fixture.hpp"
#include "steps.hpp"

namespace joviad::core::testing {
namespace {

using protocol::PlaylistEntry;

struct PlaylistTest : NightTest {
  void shelf(std::vector<std::string> ids) {
    std::vector<protocol::GameMeta> games;
    for (auto& id : ids) games.push_back(game(id));
    night.set_library(games);
  }
  // Entries by game id; `current` and `queued` as given.
  void playlist(std::vector<std::string> ids, std::optional<std::size_t> current, std::size_t queued) {
    night.playlist.entries.clear();
    for (auto& id : ids) night.playlist.entries.push_back(PlaylistEntry{id, "Title " + id});
    night.playlist.current = current;
    night.playlist.queued = queued;
  }
};

TEST_F(PlaylistTest, QueueGameLandsAtTheQueuedMarkOrFirst) {
  shelf({"A", "B", "C", "E", "X"});
  playlist({"A", "B", "C", "X", "E"}, 0, 1);
  night.handle(command::QueueGame{"X", false});
  EXPECT_EQ(first_games(5), (std::vector<std::string>{"A", "B", "X", "C", "E"}));
  EXPECT_EQ(night.playlist.queued, 2u);
  EXPECT_EQ(night.playlist.entries[2].title, "Title X");

  playlist({"A", "B", "C", "X", "E"}, 0, 1);
  night.handle(command::QueueGame{"X", true});
  EXPECT_EQ(first_games(5), (std::vector<std::string>{"A", "X", "B", "C", "E"}));
  EXPECT_EQ(night.playlist.queued, 2u);

  // Already queued: without `first` nothing moves, with it the game goes to the front.
  auto fx = night.handle(command::QueueGame{"B", false});
  EXPECT_EQ(first_games(3), (std::vector<std::string>{"A", "X", "B"}));
  EXPECT_EQ(all<effect::StateChanged>(fx).size(), 1u);
  night.handle(command::QueueNext{"B"});
  EXPECT_EQ(first_games(3), (std::vector<std::string>{"A", "B", "X"}));
  EXPECT_EQ(night.playlist.queued, 2u);
}

TEST_F(PlaylistTest, QueueRefusals) {
  shelf({"A", "L"});
  night.set_lobby_game("L");
  EXPECT_EQ(rejected(night.handle(command::QueueGame{"nope", false})), "unknown game");
  EXPECT_EQ(rejected(night.handle(command::QueueGame{"L", false})), "this game cannot fit everyone in the party");
  // Games off the shelf may still be picked by play_next / queue_next, titled by their id.
  night.handle(command::QueueNext{"nope"});
  EXPECT_EQ(night.playlist.entries.front(), (PlaylistEntry{"nope", "nope"}));
}

TEST_F(PlaylistTest, MovesFollowTheQueuedBlock) {
  playlist({"A", "B", "C", "D"}, 0, 2);
  auto seen = night.playlist.snapshot();
  night.handle(command::MovePlaylistEntry{seen, 3, 1});
  EXPECT_EQ(entry_games(), (std::vector<std::string>{"A", "D", "B", "C"}));
  EXPECT_EQ(night.playlist.queued, 3u);

  playlist({"A", "B", "C", "D"}, 0, 2);
  night.handle(command::MovePlaylistEntry{night.playlist.snapshot(), 1, 3});
  EXPECT_EQ(entry_games(), (std::vector<std::string>{"A", "C", "D", "B"}));
  EXPECT_EQ(night.playlist.queued, 1u);
}

TEST_F(PlaylistTest, StaleOrOutOfRangeEditsAreRefusedAndChangeNothing) {
  playlist({"A", "B", "C", "D"}, 0, 2);
  auto seen = night.playlist.snapshot();
  night.handle(command::MovePlaylistEntry{seen, 3, 1});  // another phone was first
  auto before = night.snapshot();
  for (Command cmd : {Command{command::MovePlaylistEntry{seen, 1, 2}}, Command{command::RemovePlaylistEntry{seen, 0}},
                      Command{command::RemovePlaylistEntry{night.playlist.snapshot(), 4}}}) {
    auto fx = night.handle(cmd);
    EXPECT_EQ(fx.size(), 1u);
    EXPECT_EQ(rejected(fx), "playlist changed or invalid position; refresh and try again");
    EXPECT_EQ(night.snapshot(), before);
  }
}

TEST_F(PlaylistTest, RemovalsKeepTheCurrentEntry) {
  struct Case {
    std::size_t index;
    std::vector<std::string> games;
    std::optional<std::size_t> current;
    std::size_t queued;
    std::optional<std::size_t> continue_at;
  };
  for (const auto& c : std::vector<Case>{{0, {"B", "C"}, 0, 1, std::nullopt},
                                          {2, {"A", "B"}, 1, 0, std::nullopt},
                                          {1, {"A", "C"}, std::nullopt, 0, 1}}) {
    playlist({"A", "B", "C"}, 1, 1);
    night.handle(command::RemovePlaylistEntry{night.playlist.snapshot(), c.index});
    EXPECT_EQ(entry_games(), c.games) << c.index;
    EXPECT_EQ(night.playlist.current, c.current) << c.index;
    EXPECT_EQ(night.playlist.queued, c.queued) << c.index;
    EXPECT_EQ(night.continue_at, c.continue_at) << c.index;
  }
}

TEST_F(PlaylistTest, TheWarmSessionFollowsItsEntry) {
  shelf({"A", "B", "C", "D"});
  night.handle(command::SetPlaylist{{{"A", "A"}, {"B", "B"}, {"C", "C"}, {"D", "D"}}});
  night.handle(command::GameConnected{"A"});
  night.handle(command::SessionReady{night.warm->id});  // A runs
  night.handle(command::GameConnected{"B"});
  ASSERT_TRUE(night.warm);
  const SessionId b = night.warm->id;
  auto disposed = [](const Effects& fx) { return to_games<to_game::Dispose>(fx).size(); };

  // Queued again in front: a new entry, but the same game at the target.
  auto fx = night.handle(command::QueueNext{"B"});
  EXPECT_EQ(disposed(fx), 0u);
  EXPECT_EQ(night.warm->id, b);
  EXPECT_EQ(night.warm->playlist_index, 1u);
  // A move behind it leaves it alone.
  fx = night.handle(command::MovePlaylistEntry{night.playlist.snapshot(), 2, 3});
  EXPECT_EQ(first_games(4), (std::vector<std::string>{"A", "B", "D", "C"}));
  EXPECT_EQ(disposed(fx), 0u);
  EXPECT_EQ(night.warm->playlist_index, 1u);
  // A game picked to the front of the queue takes the warm-up from it.
  fx = night.handle(command::QueueNext{"C"});
  EXPECT_EQ(first_games(4), (std::vector<std::string>{"A", "C", "B", "D"}));
  EXPECT_EQ(fx.front(), (Effect{effect::ToGame{"B", b, to_game::Dispose{}}}));
  EXPECT_EQ(all<effect::Launch>(fx), (std::vector<effect::Launch>{{"C"}}));
  EXPECT_FALSE(night.warm);
}

// Phones race: "play now" (with a game running: queue_next then next; with
// none: play_next) against another phone's queue, in every order the daemon
// may receive them. A queue never cancels a start another phone asked for,
// and never starts its own game; of two games asked to play now, the later
// one plays.
TEST_F(PlaylistTest, APendingStartSurvivesAnotherPhonesQueue) {
  struct Case {
    const char* name;
    bool running;
    std::vector<Command> commands;
    std::string plays;
    std::string next;
  };
  const Case cases[] = {
      {"play X, then queue Y", true, {command::QueueNext{"X"}, command::Next{}, command::QueueNext{"Y"}}, "X", "Y"},
      {"queue Y, then play X", true, {command::QueueNext{"Y"}, command::QueueNext{"X"}, command::Next{}}, "X", "Y"},
      {"play X, then queue Y last", true, {command::QueueNext{"X"}, command::Next{}, command::QueueGame{"Y", false}},
       "X", "B"},
      {"play X, then queue Y first", true, {command::QueueNext{"X"}, command::Next{}, command::QueueGame{"Y", true}},
       "X", "Y"},
      {"play X, then queue X", true, {command::QueueNext{"X"}, command::Next{}, command::QueueNext{"X"}}, "X", "B"},
      {"idle: play X, then queue Y", false, {command::PlayNext{"X"}, command::QueueNext{"Y"}}, "X", "Y"},
      {"idle: queue Y, then play X", false, {command::QueueNext{"Y"}, command::PlayNext{"X"}}, "X", "Y"},
      {"idle: play X, then queue Y last", false, {command::PlayNext{"X"}, command::QueueGame{"Y", false}}, "X", "A"},
      {"idle: play X, then play Y", false, {command::PlayNext{"X"}, command::PlayNext{"Y"}}, "Y", "X"},
  };
  // The whole list is set as the party's queue, so a game queued last goes
  // behind all of it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    night = Joviad{4, seeded_ids(7)};
    shelf({"A", "B", "C", "X", "Y"});
    night.handle(command::SetPlaylist{{{"A", "A"}, {"B", "B"}, {"C", "C"}}});
    if (c.running) {
      night.handle(command::GameConnected{"A"});
      night.handle(command::SessionReady{night.warm->id});
      ASSERT_EQ(night.active->game, "A");
    }
    for (auto g : {"B", "C", "X", "Y"}) night.handle(command::GameConnected{g});
    for (const auto& command : c.commands) night.handle(command);
    // The warm game reports ready: the pending start, if any, happens now.
    ASSERT_TRUE(night.warm);
    night.handle(command::SessionReady{night.warm->id});
    ASSERT_TRUE(night.active);
    EXPECT_EQ(night.active->game, c.plays);
    ASSERT_LT(night.playlist.start(), night.playlist.entries.size());
    EXPECT_EQ(night.playlist.entries[night.playlist.start()].game, c.next);
  }
}

TEST_F(PlaylistTest, ApplyEntriesCarriesPositionsAndDropsTheWarmSlot) {
  playlist({"A", "B", "C", "D"}, 1, 2);
  night.warm = Session{.game = "C", .playlist_index = 2};
  night.continue_at = 3;
  Steps::apply_entries(night, {{3, {"D", "t"}}, {1, {"B", "t"}}, {std::nullopt, {"N", "t"}}}, 5);
  EXPECT_EQ(night.playlist.current, 1u);
  EXPECT_EQ(night.playlist.queued, 1u);  // cut to the entries after current
  EXPECT_EQ(night.warm->playlist_index, kNoEntry);
  EXPECT_EQ(night.continue_at, 0u);
}

TEST_F(PlaylistTest, AutoplayKeepsEightPlayedAndFiveDistinctFittingGames) {
  auto solo = game("S");
  solo.max_players = 1;
  night.library = {game("A"), game("B"), game("C"), game("D"), game("E"), game("F"), solo, game("L")};
  night.set_lobby_game("L");
  join("P1");
  join("P2");  // two seated: S no longer fits
  // 21 played entries, then: queued A A, autoplay B B S L C.
  std::vector<std::string> ids(20, "X");
  ids.push_back("cur");
  for (auto id : {"A", "A", "B", "B", "S", "L", "C"}) ids.push_back(id);
  playlist(ids, 20, 2);
  auto list = night.autoplay_entries();
  ASSERT_TRUE(list);
  Steps::apply_entries(night, *list, night.playlist.queued);
  // The eight played entries before the current one stay; the queued
  // duplicate stays; the second B, the misfit S and the lobby go; D and F
  // (the recommendation order) top the upcoming games up to five.
  EXPECT_EQ(entry_games(), (std::vector<std::string>{"X", "X", "X", "X", "X", "X", "X", "X", "cur", "A", "A", "B", "C",
                                                     "D", "F"}));
  EXPECT_EQ(night.playlist.current, 8u);
  EXPECT_EQ(night.playlist.queued, 2u);
  EXPECT_FALSE(night.autoplay_entries());
}

TEST_F(PlaylistTest, AutoplayTopsUpWithRecommendations) {
  night.history = {"A"};
  shelf({"A", "B", "C", "D", "E", "F"});
  // Five distinct upcoming games; A was played, so it ranks behind the others.
  EXPECT_EQ(night.playlist.entries.size(), 5u);
  auto games = entry_games();
  EXPECT_EQ(std::count(games.begin(), games.end(), "A"), 0);
  EXPECT_FALSE(night.autoplay_entries());  // stable once topped up
  night.history = {"B", "C", "D", "E", "F"};
  night.playlist = {};
  night.set_library(night.library);
  EXPECT_EQ(entry_games().front(), "A");
}

}  // namespace
}  // namespace joviad::core::testing
