#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "joviad/daemon/controllers/launcher_watch.hpp"
#include "log/capture.hpp"
#include "temp_dir.hpp"

namespace joviad::daemon {
namespace {

using namespace std::chrono_literals;
using testing::HostTest;

// A launch line reads as typed in a shell: plain words stay as they are,
// anything else is single-quoted, a single quote inside closed and escaped.
TEST(CommandLine, QuotesOnlyWhatAShellWouldSplitOrExpand) {
  const std::pair<protocol::LaunchSpec, std::string> cases[] = {
      {{.command = "python3", .args = {"docs/hello-game.py"}}, "python3 docs/hello-game.py"},
      {{.command = "/opt/My Game/run", .args = {"--level=2", ""}}, "'/opt/My Game/run' --level=2 ''"},
      {{.command = "game", .args = {"it's", "$HOME", "a;b"}}, R"(game 'it'\''s' '$HOME' 'a;b')"},
  };
  for (const auto& [spec, line] : cases) EXPECT_EQ(command_line(spec), line);
}

// The host's variables are set after the game's own launch variables, except
// the app id, which the game may set after the host removed it.
TEST(LaunchEnvironment, HostValuesWinButTheGamesAppIdStays) {
  struct Case {
    std::string name;
    bool is_lobby;
    std::optional<std::string> host_app_id;
    std::map<std::string, std::string> spec_env;
    std::optional<std::string> overlay_url;
    std::map<std::string, std::optional<std::string>> expected;
  };
  const std::map<std::string, std::string> host_env{
      {"PATH", "/usr/bin"}, {"JOVIAD_APP_ID", "host.app"}, {"JOVIAD_TOKEN", "host-token"}};
  const std::vector<Case> cases{
      {"game: the app id goes", false, "tavelo.app", {}, std::nullopt,
       {{"JOVIAD_APP_ID", std::nullopt}, {"PATH", "/usr/bin"}, {"JOVIAD_OVERLAY_URL", std::nullopt}}},
      {"lobby: the host's app id", true, "tavelo.app", {}, "http://127.0.0.1:7913/overlay",
       {{"JOVIAD_APP_ID", "tavelo.app"}, {"JOVIAD_OVERLAY_URL", "http://127.0.0.1:7913/overlay"}}},
      {"lobby without a host app id", true, std::nullopt, {}, std::nullopt, {{"JOVIAD_APP_ID", std::nullopt}}},
      {"the game cannot move the host's values", false, std::nullopt,
       {{"JOVIAD_TOKEN", "mine"}, {"JOVIAD_ADDR", "1.2.3.4:1"}, {"JOVIAD", "0"}, {"JOVIAD_GAME_ID", "x"},
        {"JOVIAD_APP_ID", "own.app"}, {"EXTRA", "1"}},
       std::nullopt,
       {{"JOVIAD_TOKEN", "fresh"}, {"JOVIAD_ADDR", "127.0.0.1:7912"}, {"JOVIAD", "1"}, {"JOVIAD_GAME_ID", "quiz"},
        {"JOVIAD_APP_ID", "own.app"}, {"EXTRA", "1"}}},
  };
  for (const auto& c : cases) {
    LaunchContext context{host_env, "127.0.0.1:7912", c.host_app_id, c.overlay_url};
    protocol::LaunchSpec spec{.command = "/bin/quiz"};
    spec.env = c.spec_env;
    auto env = launch_environment(context, spec, "quiz", c.is_lobby, "fresh");
    EXPECT_EQ(env.at("JOVIAD"), "1") << c.name;
    EXPECT_EQ(env.at("JOVIAD_TOKEN"), "fresh") << c.name;
    for (const auto& [name, value] : c.expected) {
      auto found = env.find(name);
      EXPECT_EQ(found == env.end() ? std::nullopt : std::optional(found->second), value) << c.name << ": " << name;
    }
  }
}

// The application that had the screen gets it back 400 ms after the launch
// and again 1,500 ms later, from delayed work that runs off the shared state.
TEST_F(HostTest, TheScreenIsGivenBackTwiceAfterALaunch) {
  auto services = std::make_shared<testing::RecordingServices>();
  services->frontmost = 42;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> later;
  start({testing::game_with_launch("quiz"), testing::game_with_launch("rally")});
  shared->seams.services = services;
  shared->seams.run_later = [&](std::chrono::milliseconds delay, std::function<void()> work) {
    later.emplace_back(delay, std::move(work));
  };
  shared->launch("quiz");
  EXPECT_TRUE(services->calls().empty());
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].first, 400ms);
  later[0].second();
  EXPECT_EQ(services->calls(), std::vector<std::string>{"restore 42"});
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[1].first, 1500ms);
  later[1].second();
  EXPECT_EQ(services->calls(), (std::vector<std::string>{"restore 42", "restore 42"}));

  services->frontmost.reset();  // nobody had the screen: nothing to give back
  shared->launch("rally");
  EXPECT_EQ(later.size(), 2u);
}

// Pending launches: an early exit is a failed start, silence beyond 600 s a
// start-up time-out; the lobby's launch is the lobby watch's business.
TEST_F(HostTest, PendingLaunchesThatNeverConnect) {
  start({testing::game_with_launch("quiz"), testing::game_with_launch("rally"), testing::game_with_launch("lobby")});
  shared->lobby.game = "lobby";
  shared->launch("quiz");
  shared->launch("lobby");
  logging::CaptureSink capture("info");
  launcher->spawned[0].state->exit = ExitStatus{2 << 8};
  shared->poll_pending_games();
  auto exited = capture.find("game exited before connecting");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].field("game"), "quiz");
  EXPECT_EQ(exited[0].field("status"), "exit status: 2");
  EXPECT_EQ(shared->processes.issues.at("quiz"), protocol::GameIssueKind::FailedToStart);
  EXPECT_TRUE(launcher->spawned[0].state->reaped);

  // (Launched by hand: nobody in the party wants it, so no effects may run.)
  shared->launch("rally");
  clock.advance(600s);
  shared->poll_pending_games();
  EXPECT_TRUE(shared->processes.pending.contains("rally"));  // exactly 600 s: not yet
  clock.advance(1ns);
  shared->poll_pending_games();
  EXPECT_EQ(shared->processes.issues.at("rally"), protocol::GameIssueKind::StartupTimeout);
  EXPECT_TRUE(launcher->spawned[2].state->killed);
  EXPECT_TRUE(shared->processes.pending.contains("lobby"));
  EXPECT_FALSE(shared->processes.issues.contains("lobby"));

  capture.clear();  // a second launch of a pending or connected game does nothing
  shared->launch("lobby");
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(launcher->spawned.size(), 3u);
}

// Back with no lobby connected launches it, clearing a hold; a press while
// that launch is still starting says so and starts nothing more.
TEST_F(HostTest, BackLaunchesTheLobbyOnceWhileItStarts) {
  start({testing::game_with_launch("lobby")});
  shared->lobby.game = "lobby";
  shared->processes.held.insert("lobby");
  logging::CaptureSink capture("info");
  lobby_back_pressed(*shared, "lobby");
  EXPECT_EQ(capture.find("back pressed with nothing running — launching the lobby").size(), 1u);
  EXPECT_EQ(launcher->spawned.size(), 1u);
  lobby_back_pressed(*shared, "lobby");
  EXPECT_EQ(capture.find("back pressed with nothing running — launching the lobby").size(), 1u);
  auto starting = capture.find("back pressed while the lobby is starting — not launching it again");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0].field("lobby_game"), "lobby");
  EXPECT_EQ(launcher->spawned.size(), 1u);
}

// A held game stays alone until its executable changes; then it may warm
// again and its issue goes from the snapshot.
TEST_F(HostTest, AHeldGameComesBackWithANewBuild) {
  testing::TempDir dir;
  auto executable = dir.write("quiz", "build 1");
  auto quiz = testing::game_with_launch("quiz");
  quiz.launch->command = executable.string();
  start({quiz});
  shared->record_game_issue("quiz", protocol::GameIssueKind::ExitedUnexpectedly);
  shared->rewarm_new_builds();
  shared->launch("quiz");
  EXPECT_TRUE(launcher->spawned.empty());
  EXPECT_TRUE(shared->processes.held.contains("quiz"));

  dir.write("quiz", "build 2, longer");
  logging::CaptureSink capture("info");
  shared->launch("quiz");
  EXPECT_EQ(capture.find("a new build of a game that went away — it may warm again").size(), 1u);
  EXPECT_EQ(launcher->spawned.size(), 1u);
  EXPECT_FALSE(shared->processes.held.contains("quiz"));
  EXPECT_TRUE(shared->snapshot().game_issues.empty());
}

}  // namespace
}  // namespace joviad::daemon
