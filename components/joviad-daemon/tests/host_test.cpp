/*
 * Drives the host's start and its periodic ticks by hand, with fake children and recorded
 * connections. A test typically starts the host, lets clients say hello, sets a child's exit
 * status and then calls a tick. The 200 ms tick notices ended processes and returns true when the
 * host should end; the one-second tick handles onboarding errors and long quiet. Further tests
 * cover the carried party, the broadcast text and the question of when the short tick is needed at
 * all. Nothing runs between the calls, so their order decides what the host sees.
 */
#include "joviad/daemon/host/host.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "log/capture.hpp"
#include "temp_dir.hpp"

namespace joviad::daemon {
namespace {

using testing::HostTest;

// The environment variable is what marks the lobby as one that speaks the lobby API. Without it
// the host treats the same game as a plain lobby, whose loss is handled differently.
protocol::GameMeta lobby_game(bool api) {
  auto lobby = testing::game_with_launch("lobby");
  if (api) lobby.launch->env["JOVIAD_LOBBY_API"] = "1";
  return lobby;
}

// The four passes are four losses. The first three each start a replacement, which makes 1 + 3 = 4
// children; the fourth starts none and opens the room instead. Later ticks leave it at that.
TEST_F(HostTest, ALostLobbyIsRelaunchedThreeTimesThenTheRoomOpens) {
  start({lobby_game(true)});
  logging::CaptureSink capture;
  start_host(*shared, {.lobby = "lobby"});
  ASSERT_TRUE(shared->lobby.api);
  for (int attempt = 1; attempt <= 4; ++attempt) {
    // Replacements are appended to the list, so the last entry is the lobby now running. The
    // status is a raw wait status: 1 << 8 means exit code 1.
    launcher->spawned.back().state->exit = ExitStatus{1 << 8};
    ASSERT_EQ(two_hundred_ms_tick(*shared, "lobby", false), false);
  }
  auto restarts = capture.find("restarting replacement lobby; party retained");
  ASSERT_EQ(restarts.size(), 3u);
  EXPECT_EQ(restarts[2].field("attempt"), "3");
  EXPECT_TRUE(shared->lobby.recovery);
  EXPECT_TRUE(shared->night().overlay_open);
  EXPECT_EQ(launcher->spawned.size(), 4u);
  EXPECT_EQ(two_hundred_ms_tick(*shared, "lobby", false), false);  // nothing more
  EXPECT_EQ(launcher->spawned.size(), 4u);
}

// A lobby whose process ended before its connection closed is relaunched
// once the connection is gone, and only then counts as an attempt.
TEST_F(HostTest, ALostLobbyIsRelaunchedOnceItsConnectionClosed) {
  start({lobby_game(true)});
  logging::CaptureSink capture;
  start_host(*shared, {.lobby = "lobby"});
  auto lobby = hello(R"({"type":"hello","role":"lobby","game":"lobby","token":")" + launcher->token_of(0) + "\"}");
  ASSERT_TRUE(lobby.registration);
  launcher->spawned[0].state->exit = ExitStatus{1 << 8};
  EXPECT_EQ(two_hundred_ms_tick(*shared, "lobby", false), false);
  // A second tick while the connection is open shows that waiting uses up no attempts: the restart
  // below is still logged as attempt 1.
  EXPECT_EQ(two_hundred_ms_tick(*shared, "lobby", false), false);
  EXPECT_TRUE(capture.find("restarting replacement lobby; party retained").empty());
  EXPECT_EQ(launcher->spawned.size(), 1u);
  disconnect(*shared, *lobby.registration);
  EXPECT_EQ(two_hundred_ms_tick(*shared, "lobby", false), false);
  auto restarts = capture.find("restarting replacement lobby; party retained");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0].field("attempt"), "1");
  EXPECT_EQ(launcher->spawned.size(), 2u);
}

// Exit code 0 from a connected lobby means that it was closed on purpose, so the host ends on the
// next tick, even with the connection still open. The nonzero code in the test above leads to a
// restart instead.
TEST_F(HostTest, ALobbyClosedByThePartyEndsTheHost) {
  start({lobby_game(true), testing::game_with_launch("quiz")});
  logging::CaptureSink capture;
  start_host(*shared, {.lobby = "lobby"});
  auto lobby = hello(R"({"type":"hello","role":"lobby","game":"lobby","token":")" + launcher->token_of(0) + "\"}");
  ASSERT_TRUE(lobby.registration);
  launcher->spawned[0].state->exit = ExitStatus{0};
  EXPECT_EQ(two_hundred_ms_tick(*shared, "lobby", false), true);
  EXPECT_EQ(capture.find("lobby closed; quitting Tavelo").size(), 1u);
}

// No hello is sent here, so the lobby is still pending when it exits. The first tick shows that a
// running lobby keeps the host going; the second finds it gone and ends the host, even though the
// exit code is 0.
TEST_F(HostTest, APlainLobbyLostEndsTheHostInDesktopMode) {
  start({lobby_game(false)});
  start_host(*shared, {.lobby = "lobby", .desktop = Desktop{}});
  EXPECT_EQ(two_hundred_ms_tick(*shared, "lobby", false), false);
  launcher->spawned[0].state->exit = ExitStatus{0};  // exits while still pending: lost, not closed
  EXPECT_EQ(two_hundred_ms_tick(*shared, "lobby", false), true);
  EXPECT_TRUE(launcher->spawned[0].state->reaped);
}

TEST_F(HostTest, OnboardingErrorsShowUntilDismissed) {
  testing::TempDir dir;
  start({testing::game_with_launch("quiz")});
  auto overlay = hello(R"({"type":"hello","role":"overlay"})");
  OnboardingStatus status(dir.write("onboarding.json", R"({"complete":false,"game":"quiz","error":"no network"})"));
  one_second_tick(*shared, {}, &status);
  EXPECT_EQ(shared->snapshot().onboarding_error, "no network");
  say(overlay, R"({"type":"next"})");  // a choice dismisses it
  EXPECT_FALSE(shared->snapshot().onboarding_error);
  // The dismissed text is remembered and compared with the status, which still reports it. Without
  // that memory the error would return a second after each dismissal.
  one_second_tick(*shared, {}, &status);  // the same text does not come back
  EXPECT_FALSE(shared->snapshot().onboarding_error);
  status.written(R"({"complete":true})");  // what the web server writes
  one_second_tick(*shared, {}, &status);
  // Once the status reports no error, the remembered dismissal is dropped as well.
  EXPECT_FALSE(shared->updates.dismissed_onboarding_error);
}

// In desktop mode a carried party comes back with its room log, and its
// members are not logged as joining again.
TEST_F(HostTest, ADesktopHostRestoresTheCarriedParty) {
  start({testing::game_with_launch("quiz")});
  auto overlay = hello(R"({"type":"hello","role":"overlay"})");
  say(overlay, R"({"type":"join_party","name":"Ann"})");
  say(overlay, R"({"type":"join_party","name":"Bob"})");
  // The carried state is taken before the second start, because that start destroys this host. The
  // room log is kept outside the night, so its entries are added by hand.
  auto carry = shared->night().carry();
  carry.activity = shared->room_log.entries();
  ASSERT_EQ(carry.activity.size(), 2u);

  start({testing::game_with_launch("quiz")});
  logging::CaptureSink capture("info");
  start_host(*shared, {.desktop = Desktop{.host_update = std::nullopt, .party = carry}});
  auto restored = capture.find("party restored after update");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].field("players"), "2");
  EXPECT_TRUE(shared->desktop);
  // Broadcasting before the snapshot brings in any join entries the restored members might cause.
  // The log must still hold the two carried entries, not four.
  shared->broadcast_party();
  auto party = shared->snapshot();
  EXPECT_EQ(party.players.size(), 2u);
  EXPECT_EQ(party.activity, carry.activity);
}

// Every overlay gets the same party_state bytes, and they are the whole
// snapshot written afresh: after the players change (in number or in place)
// and after a broadcast in which they did not.
TEST_F(HostTest, ABroadcastReachesEveryOverlayByteIdentical) {
  start({testing::game_with_launch("quiz")});
  std::vector<Client> overlays;
  for (int i = 0; i < 3; ++i) overlays.push_back(hello(R"({"type":"hello","role":"overlay"})"));
  // Searches from the newest text backwards for a party state, relying on the type being the first
  // key. The fallback text is no JSON, so an overlay that got no party state fails the comparison.
  auto last_party_state = [](const Client& client) {
    for (auto text = client.outbox->texts.rbegin(); text != client.outbox->texts.rend(); ++text) {
      if (text->starts_with(R"({"type":"party_state",)")) return *text;
    }
    return std::string("<none>");
  };
  auto player = [&](std::size_t i) { return shared->snapshot().players.at(i).id.to_string(); };
  // The steps are functions because player ids exist only once someone has joined. The rename puts
  // a quote, a backslash and a line break into the name to exercise escaping. Opening and closing
  // the overlay change the party state but not its players.
  const std::vector<std::function<std::string()>> steps = {
      [] { return R"({"type":"join_party","name":"Ann"})"; },
      [] { return R"({"type":"open_overlay"})"; },
      [&] { return R"({"type":"rename_player","player_id":")" + player(0) + R"(","name":"Ann \"A\" \\ \n"})"; },
      [] { return R"({"type":"join_party","name":"Bob"})"; },
      [] { return R"({"type":"close_overlay"})"; },
      [&] { return R"({"type":"leave_party","player_id":")" + player(0) + R"("})"; },
  };
  for (const auto& step : steps) {
    // Built once and kept: after the step has run, the first player may be another one, and
    // building the text again would name the wrong id.
    auto message = step();
    say(overlays[0], message);
    // Written from a new snapshot and compared as text, so a broadcast that reuses earlier output
    // for unchanged players must still match it byte for byte.
    auto whole = protocol::ServerMessage(protocol::server::PartyState{shared->snapshot()}).to_json();
    for (const auto& overlay : overlays) EXPECT_EQ(last_party_state(overlay), whole) << message;
  }
  EXPECT_EQ(shared->snapshot().players.size(), 1u);
}

// With no lobby named, the request alone ends the host. The launched game is killed in the same
// tick, so no child outlives the host.
TEST_F(HostTest, AnExitRequestEndsTheHostOnTheNextTick) {
  start({testing::game_with_launch("quiz")});
  shared->launch("quiz");
  shared->exit_requested = true;
  EXPECT_EQ(two_hundred_ms_tick(*shared, std::nullopt, false), true);
  EXPECT_TRUE(launcher->spawned[0].state->killed);
}

// Every way the host is asked to end asks for the tick that ends it at once.
TEST_F(HostTest, AnExitRequestAsksForTheTickAtOnce) {
  start({lobby_game(true)});
  start_host(*shared, {.lobby = "lobby"});
  int asked = 0;
  // Counts the calls by which the host asks for an early tick. The hello must cause none and
  // quitting exactly one; the tick itself is still called by the test.
  shared->tick_now = [&] { ++asked; };
  auto lobby = hello(R"({"type":"hello","role":"lobby","game":"lobby","token":")" + launcher->token_of(0) + "\"}");
  ASSERT_TRUE(lobby.registration);
  EXPECT_EQ(asked, 0);
  say(lobby, R"({"type":"quit_party"})");
  EXPECT_TRUE(shared->exit_requested);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(two_hundred_ms_tick(*shared, "lobby", false), true);
}

// The 200 ms tick keeps its time only while nothing but a tick would notice
// a change; otherwise it waits for the next second or to be asked for.
TEST_F(HostTest, TheShortTickIsDueWhileOnlyATickWouldNoticeAChange) {
  constexpr int kWatchable = 7;  // only whether the lobby gives a descriptor counts here
  std::optional<Client> lobby;
  auto lobby_started = [&] {
    start({lobby_game(true)});
    start_host(*shared, {.lobby = "lobby"});
  };
  // A descriptor of -1 means that the child's end can be learned only by asking it, which is why
  // this argument decides whether the tick is due.
  auto game_launched = [&](int wait_fd) {
    start({testing::game_with_launch("quiz")});
    shared->launch("quiz");
    launcher->spawned[0].state->wait_fd = wait_fd;
  };
  auto lobby_connected = [&](int wait_fd) {
    lobby_started();
    launcher->spawned[0].state->wait_fd = wait_fd;
    lobby = hello(R"({"type":"hello","role":"lobby","game":"lobby","token":")" + launcher->token_of(0) + "\"}");
    // Inside a lambda a failed assertion leaves only the lambda; the test goes on with the next
    // statement.
    ASSERT_TRUE(lobby->registration);
  };
  // The setup is stored as a function and run inside the loop, after the launcher has been
  // replaced, so no case sees the children of another.
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool due;
  };
  const std::vector<Case> cases = {
      {"no lobby, nothing launched", [&] { start({testing::game_with_launch("quiz")}); }, false},
      {"a game waits for its hello and can be watched", [&] { game_launched(kWatchable); }, false},
      {"a game waits for its hello and gives nothing to watch", [&] { game_launched(-1); }, true},
      {"the lobby waits for its hello and gives nothing to watch", lobby_started, true},
      {"the lobby waits for its hello and can be watched",
       [&] {
         lobby_started();
         launcher->spawned[0].state->wait_fd = kWatchable;
       },
       false},
      {"the lobby runs and can be watched", [&] { lobby_connected(kWatchable); }, false},
      {"the lobby runs and gives nothing to watch", [&] { lobby_connected(-1); }, true},
      {"the lobby ended, its connection still open",
       [&] {
         // The descriptor can no longer help, since the end has already happened. The relaunch has
         // to wait until the connection closes, so the ticks must keep coming.
         lobby_connected(kWatchable);
         launcher->spawned[0].state->exit = ExitStatus{1 << 8};
       },
       true},
      {"the lobby failed to start",
       [&] {
         // Set before the start, so the lobby's spawn fails and there is no child to watch.
         launcher->fail = "no such program";
         lobby_started();
       },
       true},
      {"the lobby was lost four times: the room is open",
       [&] {
         // Three losses use up the relaunches and the fourth opens the room. After that no lobby
         // is left to look after, and the short tick can rest.
         lobby_started();
         for (int loss = 0; loss < 4; ++loss) {
           launcher->spawned.back().state->exit = ExitStatus{1 << 8};
           ASSERT_EQ(two_hundred_ms_tick(*shared, "lobby", false), false);
         }
         ASSERT_TRUE(shared->lobby.recovery);
       },
       false},
  };
  for (const auto& c : cases) {
    // A fresh launcher makes index 0 the first child of this case and clears a failure set by an
    // earlier one. The client is dropped too, as its registration belongs to the previous host.
    launcher = std::make_shared<testing::FakeLauncher>();
    lobby.reset();
    c.setup();
    EXPECT_EQ(short_tick_due(*shared, "lobby"), c.due) << c.name;
  }
}

// The once-a-second tick reaches the night the way every command does: a
// room it closes after a long quiet tells the install queue that the party
// is empty.
TEST_F(HostTest, TickDrivenChangesGetDispatchsFollowUp) {
  start({testing::game_with_launch("quiz")}, "", true);
  auto overlay = hello(R"({"type":"hello","role":"overlay"})");
  say(overlay, R"({"type":"join_party","name":"Ann"})");
  say(overlay, R"({"type":"join_party","name":"Bob"})");
  // Reading the signals also empties them, so the check after the tick sees nothing but what the
  // tick caused.
  EXPECT_EQ(prewarm_told(), (std::vector<std::string>{"players 1", "players 2"}));
  // Three hours are passed in as a value; the test clock does not move.
  one_second_tick(*shared, std::chrono::hours(3), nullptr);
  EXPECT_TRUE(shared->snapshot().players.empty());
  EXPECT_EQ(prewarm_told(), (std::vector<std::string>{"players 0"}));
}

}  // namespace
}  // namespace joviad::daemon
