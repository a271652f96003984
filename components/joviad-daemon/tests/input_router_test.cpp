// The frame router: Back's holds, taps, chords and menu, a game's deferred
// request for the lobby, joining by A and activity, on the fixture's clock.
#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "joviad/daemon/controllers/lobby_input.hpp"
#include "log/capture.hpp"

namespace joviad::daemon {
namespace {

using namespace std::chrono_literals;
using namespace lobby_input;
namespace cmd = core::command;

// Feeds hand-made controller frames to an InputRouter and checks what they do to the party, the
// Back menu and the log. The router is a member, so button state carries from one frame to the
// next within a test; a press is ended by routing a frame with the button up. The overlay client
// plays the phone side and receives the party states.
struct RouterTest : testing::HostTest {
  InputRouter router;
  testing::HostTest::Client overlay;

  void SetUp() override {
    start({testing::game_with_launch("quiz"), testing::game_with_launch("rally")});
    overlay = hello(R"({"type":"hello","role":"overlay"})");
  }

  // Routes one frame of pads {token, buttons}, then lets `after` pass.
  void frame(std::vector<std::pair<std::string, std::uint32_t>> pads, std::chrono::milliseconds after = 16ms,
             std::array<std::int16_t, 6> axes = {}) {
    Frame f;
    for (auto& [token, buttons] : pads) f.push_back({token, axes, buttons});
    // Routing comes before the clock moves, so a frame is seen at the time the previous one left
    // behind.
    router.route(*shared, f);
    clock.advance(after);
  }
  // Pad 0 alone, for `hold` at most, frame by frame.
  void hold(std::uint32_t buttons, std::chrono::milliseconds hold) {
    // The count of frames rounds up: 100 ms gives 7 frames, the last routed 96 ms after the first,
    // and leaves the clock 112 ms on. The button is still down at the end, so the caller sends the
    // release.
    for (auto t = 0ms; t < hold; t += 16ms) frame({{"ordinal:0", buttons}});
  }

  protocol::PartySnapshot party() const { return shared->night().snapshot(); }

  std::string join(const std::string& name) {
    say(overlay, R"({"type":"join_party","name":")" + name + "\"}");
    return party().players.back().id.to_string();
  }

  // Ann plays quiz: a running session with the overlay closed.
  void play_quiz() {
    join("Ann");
    say(overlay, R"({"type":"play_next","game":"quiz"})");
    game = hello(R"({"type":"hello","role":"game","game":"quiz","token":")" + launcher->token_of(0) + "\"}");
    auto session = game.outbox->of<protocol::server::Prepare>().back().session.to_string();
    say(game, R"({"type":"ready","session":")" + session + "\"}");
    ASSERT_TRUE(party().active_session);
    ASSERT_FALSE(party().overlay_open);
  }
  testing::HostTest::Client game;

  std::size_t party_states() const { return overlay.outbox->of<protocol::server::PartyState>().size(); }
};

TEST_F(RouterTest, BackOpensTheLobbyOnReleaseAndATapClosesIt) {
  play_quiz();
  logging::CaptureSink capture("info");
  // While the game shows, the length of the hold does not matter: two seconds of Back do nothing
  // until the release, which opens the lobby.
  hold(kBack, 2s);
  EXPECT_FALSE(shared->lobby.back_menu);  // no menu while the game shows
  EXPECT_TRUE(shared->lobby.back_held);
  frame({{"ordinal:0", 0}});
  EXPECT_FALSE(shared->lobby.back_held);
  EXPECT_EQ(capture.find("Back released on a controller; opening the lobby").size(), 1u);
  EXPECT_TRUE(party().overlay_open);

  hold(kBack, 100ms);
  frame({{"ordinal:0", 0}});
  EXPECT_EQ(capture.find("Back tapped on a controller; closing the lobby").size(), 1u);
  EXPECT_FALSE(party().overlay_open);

  // Held 400 ms in the open lobby: the menu shows, and the release closes nothing.
  hold(kBack, 100ms);
  frame({{"ordinal:0", 0}});
  ASSERT_TRUE(party().overlay_open);
  // 25 frames, the last one 384 ms after the press. Once the menu has shown, the release no longer
  // counts as a tap, unlike the 112 ms press above that closed the lobby.
  hold(kBack, 400ms);
  ASSERT_TRUE(shared->lobby.back_menu);
  EXPECT_EQ(shared->lobby.back_menu->controller, "ordinal:0");
  frame({{"ordinal:0", 0}});
  EXPECT_TRUE(party().overlay_open);
  EXPECT_FALSE(shared->lobby.back_menu);
}

TEST_F(RouterTest, BackWithRBSkipsOnceAndItsReleaseOpensNothing) {
  play_quiz();
  say(overlay, R"({"type":"queue_next","game":"rally"})");
  const std::string line = "Back+RB pressed on a controller; skipping to the next game";
  // In the first pass Back goes down a frame before RB; in the second, despite the flag's name,
  // both arrive in the same frame. The chord is stamped on the first frame holding both and not
  // again: 7 chord frames and the release make 8 times 16 ms, the 128 ms checked below.
  for (bool rb_first : {false, true}) {
    logging::CaptureSink capture("info");
    if (!rb_first) frame({{"ordinal:0", kBack}});
    hold(kBack | kRB, 100ms);
    frame({{"ordinal:0", 0}});
    EXPECT_EQ(capture.find(line).size(), 1u) << rb_first;
    EXPECT_EQ(shared->instants.last_chord, clock.monotonic() - 128ms) << rb_first;
    EXPECT_TRUE(capture.find("Back released on a controller; opening the lobby").empty());
    EXPECT_FALSE(party().overlay_open);
  }
}

TEST_F(RouterTest, BackWithBTwiceMakesThePadsPlayerLeave) {
  join("Ann");
  auto bob = join("Bob");
  frame({{"ordinal:0", kA}});  // the pad goes to Ann, who had none
  frame({{"ordinal:0", 0}});
  ASSERT_EQ(party().players.size(), 2u);
  auto player = party().players.front().id;

  // A release between the two presses forgets the first.
  frame({{"ordinal:0", kBack}});
  frame({{"ordinal:0", kBack | kB}});
  // The menu is already there although Back went down just 16 ms earlier: the first B brings it up
  // without waiting for a long hold, to ask for the second.
  ASSERT_TRUE(shared->lobby.back_menu);
  EXPECT_TRUE(shared->lobby.back_menu->confirm_leave);
  EXPECT_EQ(shared->lobby.back_menu->player, player);
  ASSERT_FALSE(shared->lobby.back_menu->chords.empty());
  EXPECT_EQ(shared->lobby.back_menu->chords.back().action, protocol::BackChordAction::Leave);
  EXPECT_EQ(shared->lobby.back_menu->chords.back().label, "Press B again to leave");
  frame({{"ordinal:0", 0}});
  frame({{"ordinal:0", kBack}});
  frame({{"ordinal:0", kBack | kB}});
  EXPECT_EQ(party().players.size(), 2u);

  logging::CaptureSink capture("info");
  // Back is still down from the frame before, so this one lifts B alone. That keeps the first
  // press remembered and makes the next frame a new press of B.
  frame({{"ordinal:0", kBack}});
  frame({{"ordinal:0", kBack | kB}});
  auto left = capture.find("Back+B pressed twice on a controller; the player leaves");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].field("player"), player.to_string());
  ASSERT_EQ(party().players.size(), 1u);
  EXPECT_EQ(party().players[0].id.to_string(), bob);
}

TEST_F(RouterTest, OnlyTheFirstPadPressingBackInAFrameCountsAndTheMenuIsSentOnlyWhenItChanges) {
  // In the open lobby, Back held 5 s: one party state when the menu shows,
  // one when it goes; a long hold closes nothing.
  shared->dispatch(cmd::OverlayOpened{}, nullptr);
  // Counted after the lobby opens, so that the opening is not included. The 5 s hold is 313
  // frames, yet it may add a single state: sending one per frame would flood the overlays.
  auto before = party_states();
  hold(kBack, 5s);
  EXPECT_EQ(party_states(), before + 1);
  ASSERT_TRUE(shared->lobby.back_menu);
  EXPECT_FALSE(shared->lobby.back_menu->player);  // no seat, so no Leave chord
  for (const auto& chord : shared->lobby.back_menu->chords) EXPECT_NE(chord.action, protocol::BackChordAction::Leave);
  frame({{"ordinal:0", 0}});
  EXPECT_EQ(party_states(), before + 2);
  EXPECT_TRUE(party().overlay_open);

  // Two pads in one frame: only the first can close it with a tap.
  frame({{"ordinal:0", 0}, {"ordinal:1", 0}});
  frame({{"ordinal:0", kBack}, {"ordinal:1", kBack}});
  frame({{"ordinal:0", kBack}, {"ordinal:1", 0}});  // the second pad's tap does nothing
  EXPECT_TRUE(party().overlay_open);
  frame({{"ordinal:0", 0}, {"ordinal:1", 0}});  // the first pad's closes the lobby
  EXPECT_FALSE(party().overlay_open);
}

TEST_F(RouterTest, TheBackMenuNamesTheNextAndThePreviousGame) {
  play_quiz();
  say(overlay, R"({"type":"queue_next","game":"rally"})");
  shared->dispatch(cmd::OverlayOpened{}, nullptr);
  hold(kBack, 320ms);
  ASSERT_TRUE(shared->lobby.back_menu);
  ASSERT_FALSE(shared->lobby.back_menu->chords.empty());
  EXPECT_EQ(shared->lobby.back_menu->chords.front().action, protocol::BackChordAction::Next);
  EXPECT_EQ(shared->lobby.back_menu->chords.front().label, "Next: rally");
  frame({{"ordinal:0", 0}});

  // Quiz goes into the history once rally plays; Back+LB goes back to it.
  say(overlay, R"({"type":"next"})");
  std::string token;
  // Quiz was launched as well, so rally's token is found by its command instead of by position.
  for (const auto& spawned : launcher->spawned) {
    if (spawned.spec.command == "/bin/rally") token = spawned.spec.env.at("JOVIAD_TOKEN");
  }
  ASSERT_FALSE(token.empty());
  auto rally = hello(R"({"type":"hello","role":"game","game":"rally","token":")" + token + "\"}");
  auto session = rally.outbox->of<protocol::server::Prepare>().back().session.to_string();
  say(rally, R"({"type":"ready","session":")" + session + "\"}");
  ASSERT_TRUE(party().active_session);
  ASSERT_EQ(party().active_session->game, "rally");
  shared->dispatch(cmd::OverlayOpened{}, nullptr);
  hold(kBack, 320ms);
  ASSERT_TRUE(shared->lobby.back_menu);
  // The loop alone would pass with no Previous chord in the menu; this flag makes its absence
  // fail.
  bool previous = false;
  for (const auto& chord : shared->lobby.back_menu->chords) {
    if (chord.action == protocol::BackChordAction::Previous) {
      previous = true;
      EXPECT_EQ(chord.label, "Previous: quiz");
    }
  }
  EXPECT_TRUE(previous);
}

TEST_F(RouterTest, AGamesLobbyRequestWaitsAndBackDropsIt) {
  play_quiz();
  frame({{"ordinal:0", 0}});
  logging::CaptureSink capture("info");
  // Naming the game's outbox as the sender makes this a request that waits. The same command with
  // nullptr, as in the tests above, opens the lobby at once.
  shared->dispatch(cmd::OverlayOpened{}, game.outbox);
  ASSERT_TRUE(shared->instants.lobby_request);
  // Seven frames see the request at ages 0 to 96 ms, which is too young. The two after them see it
  // at 112 and 128 ms, and by then the lobby must be open.
  hold(0, 112ms);  // up to 96 ms old
  EXPECT_FALSE(party().overlay_open);
  hold(0, 32ms);  // 128 ms old
  EXPECT_TRUE(party().overlay_open);
  EXPECT_EQ(capture.find("a game asked for the lobby; opening it").size(), 1u);

  shared->dispatch(cmd::OverlayClosed{}, nullptr);
  ASSERT_FALSE(party().overlay_open);
  shared->dispatch(cmd::OverlayOpened{}, game.outbox);
  hold(0, 48ms);
  // Back goes down when the request is 48 ms old and drops it. The 13 frames run to an age of 240
  // ms, well past the point where it would have opened the lobby, so staying closed shows it is
  // gone.
  hold(kBack, 200ms);
  EXPECT_FALSE(shared->instants.lobby_request);
  EXPECT_FALSE(party().overlay_open);
  frame({{"ordinal:0", 0}});
  EXPECT_TRUE(party().overlay_open);  // on Back's release
}

TEST_F(RouterTest, AJoinsInTheLobbyAndDuringAGame) {
  auto players = [&] {
    std::vector<std::string> names;
    for (const auto& p : party().players) names.push_back(p.name);
    return names;
  };
  frame({{"ordinal:0", kA}});
  // Pad 0 still holds A from the frame before and must not join a second time; pad 1 is the new
  // one.
  frame({{"ordinal:0", kA}, {"ordinal:1", kA}});
  EXPECT_EQ(players(), (std::vector<std::string>{"Player 1", "Player 2"}));
  auto seat_of = [&](const std::string& token) -> std::optional<std::string> {
    for (const auto& seat : party().seats) {
      if (seat.controller == token && seat.occupant.player()) {
        for (const auto& p : party().players) {
          if (p.id == *seat.occupant.player()) return p.name;
        }
      }
    }
    return std::nullopt;
  };
  EXPECT_EQ(seat_of("ordinal:0"), "Player 1");
  EXPECT_EQ(seat_of("ordinal:1"), "Player 2");
  frame({{"ordinal:0", kA}, {"ordinal:1", kA}});
  EXPECT_EQ(players().size(), 2u);  // seated pads join nothing

  // A phone player without a pad gets the next pad.
  join("Cat");
  frame({{"ordinal:0", 0}, {"ordinal:1", 0}, {"ordinal:2", kA}});
  EXPECT_EQ(players().size(), 3u);
  EXPECT_EQ(seat_of("ordinal:2"), "Cat");
}

TEST_F(RouterTest, APadJoinsDuringAGameAndActivityIsReportedAtMostOncePerSecond) {
  play_quiz();
  logging::CaptureSink capture("debug");
  frame({{"ordinal:5", kA}});
  auto joined = capture.find("controller joined during a game");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].field("controller"), "ordinal:5");

  auto reports = [&] {
    std::size_t n = 0;
    // Reports are counted from the debug log, by the dispatch lines whose command field mentions
    // ControllerInput.
    for (const auto& line : capture.find("dispatch")) {
      n += line.field("command").value_or("").find("ControllerInput") != std::string::npos;
    }
    return n;
  };
  capture.clear();
  // The 2 s gaps rule out the rate limit as the reason for silence: 7990 and -8000 simply count as
  // rest, while 8001 is activity. Ten frames of 100 ms then give one report, and the button's
  // first frame comes 1000 ms after the stick's, just late enough for the second.
  frame({{"ordinal:5", 0}}, 2s, {0, 7990, 0, 0, 0, 0});
  frame({{"ordinal:5", 0}}, 2s, {0, 0, 0, -8000, 0, 0});
  EXPECT_EQ(reports(), 0u);
  for (int i = 0; i < 10; ++i) frame({{"ordinal:5", 0}}, 100ms, {0, 0, 0, 0, 0, 8001});
  EXPECT_EQ(reports(), 1u);
  for (int i = 0; i < 10; ++i) frame({{"ordinal:5", 0x80}}, 100ms);
  EXPECT_EQ(reports(), 2u);
}

}  // namespace
}  // namespace joviad::daemon
