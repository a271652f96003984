// A session's life: launch, prepare, ready, start, a finished round, the
// vote and disposal; pause, resume, the overlay and the lobby's focus.
#include "night_fixture.hpp"

namespace joviad::core::testing {
namespace {

using protocol::SessionPhase;
using protocol::VoteOption;

// Starts each test with two seated players, two games on the shelf and no lobby. Tests that want a
// lobby set it before start_g1, since it changes whether a ready game starts by itself.
struct SessionsTest : NightTest {
  PlayerId a, b;
  void SetUp() override {
    // The join order matters: the rumble test addresses A as seat 0 and B as seat 1, and the
    // controller test expects the next player in seat 2.
    a = join("A");
    b = join("B");
    night.set_library({game("g1"), game("g2")});
  }
  // Plays g1: prepare, ready, start.
  void start_g1() {
    // Each step creates what the next one reads: the playlist makes g1 the target, connecting it
    // creates the warm session, and that session's id is needed to report ready.
    night.handle(command::SetPlaylist{{{"g1", "G1"}, {"g2", "G2"}}});
    night.handle(command::GameConnected{"g1"});
    night.handle(command::SessionReady{night.warm->id});
    if (!night.active) night.handle(command::Next{});  // with a lobby the party moves on itself
    ASSERT_TRUE(night.active);
  }
};

// Follows one session from launch to disposal. The effects of each command are checked together
// with the state it leaves, as the host acts on the effects and phones see the state.
TEST_F(SessionsTest, PrepareReadyFinishedVoteDispose) {
  auto fx = night.handle(command::SetPlaylist{{{"g1", "G1"}, {"g2", "G2"}}});
  // Both games are listed, but just the first is launched; g2 waits until it becomes the target.
  EXPECT_EQ(all<effect::Launch>(fx), (std::vector<effect::Launch>{{"g1"}}));

  fx = night.handle(command::GameConnected{"g1"});
  auto prepared = to_games<to_game::Prepare>(fx);
  ASSERT_EQ(prepared.size(), 1u);
  // The game is given the two players but all four seats, the empty ones included.
  EXPECT_EQ(prepared[0].players.size(), 2u);
  EXPECT_EQ(prepared[0].seats.size(), 4u);
  ASSERT_TRUE(night.warm);
  // The id is copied because the session moves from warm to active and is then disposed, while
  // later messages still refer to it.
  const SessionId first = night.warm->id;
  EXPECT_EQ(night.warm->phase, SessionPhase::Preparing);

  // Without a lobby the first game starts the moment it is ready.
  fx = night.handle(command::SessionReady{first});
  EXPECT_EQ(to_games<to_game::Start>(fx).size(), 1u);
  ASSERT_TRUE(night.active);
  EXPECT_EQ(night.active->id, first);
  EXPECT_EQ(night.active->phase, SessionPhase::Running);
  EXPECT_EQ(night.playlist.current, 0u);
  EXPECT_FALSE(night.between_games());
  // A second ready from a session that already runs is refused aloud, unlike the late ready of a
  // disposed session further down.
  EXPECT_EQ(rejected(night.handle(command::SessionReady{night.active->id})), "ready for unknown or non-preparing session");

  fx = night.handle(command::SessionFinished{first});
  EXPECT_EQ(night.active->rounds_reported, 1u);
  EXPECT_TRUE(night.snapshot().vote.open);
  night.handle(command::Vote{a, VoteOption::Quit});
  // One vote of two leaves the ballot open; it closes when B has voted as well.
  EXPECT_TRUE(night.snapshot().vote.open);
  fx = night.handle(command::Vote{b, VoteOption::Quit});
  EXPECT_EQ(all<effect::PartyOver>(fx).size(), 1u);
  auto disposals = all<effect::ToGame>(fx);
  ASSERT_FALSE(disposals.empty());
  // Dispose has to be the first message to any game, and it carries the id of the session that
  // just ended.
  EXPECT_EQ(disposals[0], (effect::ToGame{"g1", first, to_game::Dispose{}}));
  EXPECT_FALSE(night.active);
  EXPECT_EQ(night.history, (std::vector<GameId>{"g1"}));
  EXPECT_EQ(night.retired_sessions.back(), first);
  // A late ready from the disposed session is dropped without an answer.
  EXPECT_TRUE(all<effect::Reject>(night.handle(command::SessionReady{first})).empty());
  // The silence for retired sessions covers ready but not finished, which is still answered with a
  // refusal.
  EXPECT_EQ(rejected(night.handle(command::SessionFinished{first})), "finished for unknown or non-running session");
}

TEST_F(SessionsTest, MovingOnDisposesTheOldGameBeforeStartingTheWarmOne) {
  start_g1();
  const SessionId g1 = night.active->id;
  night.handle(command::GameConnected{"g2"});
  ASSERT_TRUE(night.warm);
  EXPECT_EQ(night.warm->game, "g2");
  night.handle(command::SessionReady{night.warm->id});
  // g2 is already ready, so Next can hand over within a single command. Its effects must tell g1
  // to go before g2 starts, or two games would run at once.
  auto fx = night.handle(command::Next{});
  auto to = all<effect::ToGame>(fx);
  ASSERT_GE(to.size(), 2u);
  EXPECT_EQ(to[0], (effect::ToGame{"g1", g1, to_game::Dispose{}}));
  EXPECT_TRUE(std::holds_alternative<to_game::Start>(to[1].command));
  EXPECT_EQ(night.playlist.current, 1u);
  // A game enters the history when the party leaves it, so g2 is not there yet.
  EXPECT_EQ(night.history, (std::vector<GameId>{"g1"}));
}

// Goes through who paused the game, since that decides whether closing the overlay resumes it. The
// focus effect is read from the back of the list because the lobby is told last.
TEST_F(SessionsTest, PauseResumeAndTheOverlay) {
  night.set_lobby_game("lobby");
  start_g1();
  EXPECT_EQ(rejected(night.handle(command::Resume{})), "nothing paused to resume");
  auto fx = night.handle(command::OverlayOpened{});
  EXPECT_EQ(to_games<to_game::Pause>(fx).size(), 1u);
  EXPECT_EQ(std::get<effect::LobbyFocus>(fx.back()), (effect::LobbyFocus{"lobby", true}));
  EXPECT_TRUE(night.between_games());
  // Opening an overlay that is already open must not pause the game a second time.
  EXPECT_EQ(to_games<to_game::Pause>(night.handle(command::OverlayOpened{})).size(), 0u);
  fx = night.handle(command::OverlayClosed{});
  EXPECT_EQ(to_games<to_game::Resume>(fx).size(), 1u);
  EXPECT_EQ(std::get<effect::LobbyFocus>(fx.back()), (effect::LobbyFocus{"lobby", false}));
  night.handle(command::Pause{});
  EXPECT_EQ(rejected(night.handle(command::Pause{})), "nothing running to pause");
  night.handle(command::OverlayOpened{});
  // The overlay did not pause the game, so closing it does not resume it.
  EXPECT_TRUE(to_games<to_game::Resume>(night.handle(command::OverlayClosed{})).empty());
  EXPECT_EQ(night.active->phase, SessionPhase::Paused);
  // A paused game with the overlay closed still counts as being in a game; it was the open overlay
  // that made between_games true above.
  EXPECT_FALSE(night.between_games());
  // Resumed under the overlay that paused it: closing the overlay only closes it.
  night.handle(command::Resume{});
  night.handle(command::OverlayOpened{});
  EXPECT_EQ(to_games<to_game::Resume>(night.handle(command::Resume{})).size(), 1u);
  // Resuming by command clears this flag. If it stayed set, closing the overlay would send the
  // game a second Resume.
  EXPECT_FALSE(night.paused_by_overlay);
  fx = night.handle(command::OverlayClosed{});
  EXPECT_TRUE(to_games<to_game::Resume>(fx).empty());
  EXPECT_FALSE(night.overlay_open);
  EXPECT_EQ(night.active->phase, SessionPhase::Running);
}

TEST_F(SessionsTest, PerformanceAndProgress) {
  night.handle(command::SetPlaylist{{{"g1", "G1"}, {"g2", "G2"}}});
  night.handle(command::GameConnected{"g1"});
  const SessionId warm = night.warm->id;
  auto fx = night.handle(command::SessionProgress{warm, 250, "loading"});
  // The reported 250 is cut to 100, so the same stage at 100 is no change and the next report
  // yields no effects at all.
  EXPECT_EQ(night.warm->progress, 100);
  EXPECT_TRUE(night.handle(command::SessionProgress{warm, 100, "loading"}).empty());
  night.handle(command::SessionReady{warm});
  protocol::PerformanceSample s{.frames = 10, .elapsed_us = 1000, .slow_frames = 0, .max_frame_us = 10};
  // With no lobby the ready session became the active one, so the id is right here and the game
  // name alone causes the refusal.
  EXPECT_EQ(rejected(night.handle(command::Performance{"g2", warm, s})), "performance for another or inactive session");
  EXPECT_TRUE(night.handle(command::Performance{"g1", warm, s}).empty());
  // The very same sample is accepted once and refused when repeated, because it shows no advance
  // over the last one.
  EXPECT_EQ(rejected(night.handle(command::Performance{"g1", warm, s})), "invalid or stale performance sample");
}

TEST_F(SessionsTest, RumbleFindsTheControllerTheRunningGameWasGiven) {
  // Bound before the game starts, because the lookup uses the seats as they were at the start.
  night.handle(command::BindController{a, "ordinal:0"});
  start_g1();
  const SessionId id = night.active->id;
  EXPECT_EQ(night.rumble_target("g1", id, 0), "ordinal:0");
  // From here each call breaks one condition: seat 1 has no controller, seat 9 is past the four
  // seats, then the game is wrong, then the session.
  EXPECT_FALSE(night.rumble_target("g1", id, 1));
  EXPECT_FALSE(night.rumble_target("g1", id, 9));
  EXPECT_FALSE(night.rumble_target("g2", id, 0));
  EXPECT_FALSE(night.rumble_target("g1", SessionId{}, 0));
  night.handle(command::OverlayOpened{});
  // A paused game gets no rumble target, whether the overlay paused it or, as at the end, a player
  // did.
  EXPECT_FALSE(night.rumble_target("g1", id, 0));
  night.handle(command::OverlayClosed{});
  EXPECT_EQ(night.rumble_target("g1", id, 0), "ordinal:0");
  // The seats searched are those the game was started with.
  night.handle(command::BindController{b, "ordinal:1"});
  EXPECT_FALSE(night.rumble_target("g1", id, 1));
  night.handle(command::Pause{});
  EXPECT_FALSE(night.rumble_target("g1", id, 0));
}

TEST_F(SessionsTest, LinkingAProfilePreparesTheWarmGameAgainAndTellsTheRunningOne) {
  start_g1();
  const SessionId g1 = night.active->id;
  night.handle(command::GameConnected{"g2"});
  // Kept from before the profile is linked, because the warm session is replaced by one with a new
  // id.
  const SessionId g2 = night.warm->id;
  auto fx = night.handle(command::SetPlayerProfile{a, "local:ann"});
  auto to = all<effect::ToGame>(fx);
  ASSERT_EQ(to.size(), 3u);
  // The warm game was prepared without the profile, so its session is thrown away and prepared
  // anew. Dispose must come before Prepare, as both go to the same game.
  EXPECT_EQ(to[0], (effect::ToGame{"g2", g2, to_game::Dispose{}}));
  EXPECT_EQ(to[1].game, "g2");
  EXPECT_NE(to[1].session, g2);
  EXPECT_TRUE(std::holds_alternative<to_game::Prepare>(to[1].command));
  EXPECT_EQ(to[2].session, g1);  // the running game learns of the profile last
  EXPECT_TRUE(std::holds_alternative<to_game::PlayersUpdated>(to[2].command));
  EXPECT_EQ(night.active_profiles, (std::map<PlayerId, std::string>{{a, "local:ann"}}));
}

TEST_F(SessionsTest, TheFrameTellsGamesInOrderAndTheLobbyLast) {
  night.set_lobby_game("lobby");
  start_g1();
  const SessionId g1 = night.active->id;
  night.handle(command::GameConnected{"g2"});
  const SessionId g2 = night.warm->id;
  // PartyUpdated goes to sessions that have reported their participation. The flag itself does not
  // matter for that: g1 sends false and is still told.
  night.handle(command::Participation{"g1", g1, false});
  night.handle(command::Participation{"g2", g2, true});

  // Own effects (the warm game hears of the new name), then the running
  // game's players, then the party for the running and the warm session.
  auto fx = night.handle(command::RenamePlayer{a, "Ann"});
  const auto& players = night.players;
  // Comparing the whole list pins the order as well as the content. The running game is sent the
  // seats it was started with, the warm one the seats worked out for g2. No LobbyFocus appears, as
  // a rename does not change the focus.
  EXPECT_EQ(fx, (Effects{effect::StateChanged{},
                         effect::ToGame{"g2", g2, to_game::PlayersUpdated{players}},
                         effect::ToGame{"g1", g1, to_game::PlayersUpdated{players}},
                         effect::ToGame{"g1", g1, to_game::PartyUpdated{night.active_seats, players, {}}},
                         effect::ToGame{"g2", g2, to_game::PartyUpdated{night.seats_for("g2"), players, {}}}}));
  fx = night.handle(command::OverlayOpened{});
  // Pause comes ahead of StateChanged here, and the lobby gets the focus after both games have
  // been told.
  EXPECT_EQ(fx, (Effects{effect::ToGame{"g1", g1, to_game::Pause{}}, effect::StateChanged{},
                         effect::ToGame{"g1", g1, to_game::PartyUpdated{night.active_seats, players, {}}},
                         effect::ToGame{"g2", g2, to_game::PartyUpdated{night.seats_for("g2"), players, {}}},
                         effect::LobbyFocus{"lobby", true}}));
}

TEST_F(SessionsTest, ControllerButtonsSeatNewPlayersWhileAGameRuns) {
  EXPECT_TRUE(night.handle(command::ControllerJoin{"ordinal:5"}).empty());  // nothing runs yet
  start_g1();
  night.handle(command::PresenceTick{std::chrono::seconds(10)});
  // One tick of 10 seconds adds just 2000 ms of play, so a long gap between ticks is not counted
  // in full.
  EXPECT_EQ(night.active->active_ms, 2000u);
  night.handle(command::OverlayOpened{});
  EXPECT_TRUE(night.handle(command::ControllerJoin{"ordinal:5"}).empty());
  night.handle(command::OverlayClosed{});

  // The leading zero is dropped when the controller is stored. Because "05" and "+5" both come
  // down to 5, the second press finds the seat taken by the same controller and adds nobody.
  auto fx = night.handle(command::ControllerJoin{"ordinal:05"});
  ASSERT_EQ(night.players.size(), 3u);
  // This refers into the players vector, so it must not be used after a later command has added a
  // player.
  const auto& joined = night.players.back();
  EXPECT_EQ(joined.name, "Player 3");
  EXPECT_EQ(night.seats[2].occupant, protocol::SeatOccupant::local(joined.id));
  EXPECT_EQ(night.seats[2].controller, "ordinal:5");
  EXPECT_EQ(night.presence.at(joined.id).state, protocol::PresenceState::Active);
  EXPECT_FALSE(all<effect::StateChanged>(fx).empty());
  EXPECT_TRUE(night.handle(command::ControllerJoin{"ordinal:+5"}).empty());  // already seated
  EXPECT_TRUE(night.handle(command::ControllerJoin{"ordinal:256"}).empty());
  // A game that takes players while it runs is not overfilled.
  night.handle(command::Participation{"g1", night.active->id, true});
  // Three players are seated, so a limit of 3 refuses the next button and a limit of 4 lets in
  // exactly one more. The library is edited in place, and entry 0 is g1.
  night.library[0].max_players = 3;
  EXPECT_TRUE(night.handle(command::ControllerJoin{"ordinal:6"}).empty());
  night.library[0].max_players = 4;
  night.handle(command::ControllerJoin{"ordinal:6"});
  EXPECT_EQ(night.players.size(), 4u);
}

// Quiet time is set back by commands that people send, whether or not they succeed, and left alone
// by reports from games.
TEST_F(SessionsTest, OnlyPeopleResetTheQuietTime) {
  const PlayerId ghost{encoding::Uuid({1})};
  struct Case {
    Command cmd;
    bool resets;
  };
  const std::vector<Case> cases = {
      {command::RenamePlayer{ghost, "x"}, true},  // refused, but a person sent it
      {command::Vote{a, protocol::VoteOption::Skip}, true},
      {command::SetSetting{"g1", "laps", protocol::SettingValue::number(1)}, true},
      {command::SessionReady{SessionId{}}, false},
      {command::DeclareSettings{"g1", {}}, false},
      {command::SessionProgress{SessionId{}, 5, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    // Set again for every case, since the one before may have reset it to zero.
    night.quiet = std::chrono::seconds(5);
    night.handle(c.cmd);
    EXPECT_EQ(night.quiet == Duration::zero(), c.resets) << c.cmd.index();
  }
}

TEST_F(SessionsTest, LosingTheLobbyEndsThePartyUnlessItIsKept) {
  night.set_lobby_game("lobby");
  auto fx = night.handle(command::GameConnected{"lobby"});
  EXPECT_EQ(fx.back(), (Effect{effect::LobbyFocus{"lobby", true}}));  // told even when unchanged
  night.keep_party_on_lobby_exit = true;
  night.handle(command::GameDisconnected{"lobby"});
  EXPECT_EQ(night.players.size(), 2u);
  night.keep_party_on_lobby_exit = false;
  // Gives the party a preferred colour, so that the check for an empty map below has something to
  // prove.
  night.handle(command::SetPlayerColor{a, "#648cdd"});
  // The same loss now ends the party: players, preferred colours and human seats all go.
  night.handle(command::GameDisconnected{"lobby"});
  EXPECT_TRUE(night.players.empty());
  EXPECT_TRUE(night.preferred_colors.empty());
  EXPECT_TRUE(std::none_of(night.seats.begin(), night.seats.end(), [](auto& s) { return s.occupant.holds_human(); }));
}

TEST_F(SessionsTest, SnapshotWarmingAndSortedLists) {
  start_g1();
  auto snap = night.snapshot();
  EXPECT_EQ(snap.next_game_index, 1u);
  // g2 counts as warming although it has not connected yet; being launched as the target is
  // enough.
  EXPECT_EQ(snap.warming, (protocol::PlaylistEntry{"g2", "G2"}));
  // With g2 off the shelf autoplay can only repeat the running game: that
  // entry is the target, but nothing warms.
  night.remove_from_library("g2");
  night.handle(command::SetPlaylist{{{"g1", "G1"}}});
  // Autoplay appended a second g1, so the target is entry 1 while entry 0 is still running.
  EXPECT_EQ(entry_games(), (std::vector<std::string>{"g1", "g1"}));
  snap = night.snapshot();
  EXPECT_EQ(snap.next_game_index, 1u);
  EXPECT_FALSE(snap.warming);

  // Connected and declared in reverse order, so the sorted snapshot can be told from the plain
  // arrival order that night.settings keeps.
  night.handle(command::GameConnected{"zz"});
  night.handle(command::GameConnected{"aa"});
  night.handle(command::DeclareSettings{"zz", {}});
  night.handle(command::DeclareSettings{"aa", {}});
  night.handle(command::SetPhones{{a, PlayerId{encoding::Uuid({1})}}});
  // Gives B a controller and leaves A with a phone alone, which is why presence below lists B and
  // not A.
  night.handle(command::BindController{b, "ordinal:1"});
  snap = night.snapshot();
  EXPECT_EQ(snap.connected_games, (std::vector<GameId>{"aa", "g1", "zz"}));
  ASSERT_EQ(snap.settings.size(), 2u);
  EXPECT_EQ(snap.settings[0].game, "aa");
  EXPECT_EQ(night.settings[0].game, "zz");
  EXPECT_EQ(snap.phones, (std::vector<PlayerId>{a}));  // members only
  EXPECT_EQ(snap.presence, (std::vector<protocol::PlayerPresence>{{b, protocol::PresenceState::Active}}));
}

TEST_F(SessionsTest, ParticipationRefreshesTheRunningGamesParty) {
  start_g1();
  const SessionId id = night.active->id;
  // The right game with the wrong session id is refused, so a report left over from an earlier
  // session cannot change the running one.
  EXPECT_EQ(rejected(night.handle(command::Participation{"g1", SessionId{}, true})), "stale participation session");
  auto fx = night.handle(command::Participation{"g1", id, true});
  EXPECT_EQ(to_games<to_game::PartyUpdated>(fx).size(), 1u);
  // A renamed player reaches the running game once.
  fx = night.handle(command::RenamePlayer{a, "Ann"});
  auto updated = to_games<to_game::PlayersUpdated>(fx);
  // The size is checked before the element is read, and it must be exactly one: a second copy
  // would mean the rename reached the game by two routes.
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].players[0].name, "Ann");
}

}  // namespace
}  // namespace joviad::core::testing
