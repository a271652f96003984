// Nothing a game or the lobby starts outlives the night: games run through
// scripts that do not exec them, and helpers that ignore SIGTERM, end with
// the game the host stops and with the host itself.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "scenario.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

using Processes = DaemonTest;
E2E_FRAMINGS(Processes);

// A catalog game's "run" script: starts fake_game without exec and waits
// for it (its `after` runs once fake_game has ended).
std::string run_script(const fs::path& folder, const std::string& name, const std::string& before = "",
                       const std::string& after = "true") {
  auto path = folder / name;
  std::ofstream(path) << "#!/bin/sh\n" << before << "\n'" << built_program("fake_game").string() << "'\n" << after << "\n";
  ::chmod(path.c_str(), 0755);
  return path.string();
}

std::vector<pid_t> pids_in(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

pid_t fake_game_pid(Daemon& daemon, const std::string& game) {
  auto starts = daemon.starts(game);
  if (starts.empty()) return 0;
  const auto& pid = at(starts.back(), {"pid"});
  return pid.is_number() ? static_cast<pid_t>(pid.as_number().as_i64()) : 0;
}

// A game that hangs on after losing its connection, started through a
// script, and a lobby whose script left a helper spinning with SIGTERM
// ignored: once the daemon has stopped, none of them runs.
TEST_P(Processes, NothingAGameOrTheLobbyStartedOutlivesTheHost) {
  const auto helpers = dir_.path() / "helpers";
  // The helper tells its pid once SIGTERM is ignored.
  const std::string spinner = "sh -c 'trap \"\" TERM; echo $$ >> \"$0\"; while :; do :; done' '" + helpers.string() + "' &";
  ASSERT_TRUE(start({.games = {{.id = "lobby", .script = "hello\nhang", .command = run_script(dir_.path(), "lobby.sh", spinner)},
                               {.id = "alpha", .script = "autoready\nhello\nhang", .command = run_script(dir_.path(), "alpha.sh")}},
                     .lobby = "lobby"}));
  ASSERT_TRUE(daemon().await_log("game connected game=lobby"));
  ASSERT_TRUE(daemon().await_log("game connected game=alpha"));
  std::vector<pid_t> helper;
  ASSERT_TRUE(eventually([&] { return (helper = pids_in(helpers)).size() == 1; }));
  ASSERT_TRUE(process_runs(helper[0]));
  daemon().stop();  // fails the test for any fake_game still running
  EXPECT_FALSE(process_runs(helper[0])) << "the lobby's helper outlived the daemon";
}

// The game the night stops when the party asks for another goes with what
// its script started, while the host runs on.
TEST_P(Processes, AGameTheNightNoLongerNeedsEndsWhole) {
  // Neither game gets ready, so the warm one never becomes the game played.
  ASSERT_TRUE(start({.games = {{.id = "alpha", .script = "hello\nhang", .command = run_script(dir_.path(), "alpha.sh")},
                               {.id = "beta", .script = "hello\nhang", .command = run_script(dir_.path(), "beta.sh")}}}));
  auto party = overlay();
  ASSERT_TRUE(party);
  std::string warm;
  ASSERT_TRUE(eventually([&] {
    for (const char* game : {"alpha", "beta"}) {
      if (daemon().log().find(std::string("game connected game=") + game) != std::string::npos) warm = game;
    }
    return !warm.empty();
  }));
  const std::string other = warm == "alpha" ? "beta" : "alpha";
  const pid_t warm_pid = fake_game_pid(daemon(), warm);
  ASSERT_GT(warm_pid, 0);
  join(*party, "Ann");
  party->send(R"({"type":"play_next","game":")" + other + R"("})");
  EXPECT_TRUE(daemon().await_log("stopping a game the night no longer needs game=" + warm));
  EXPECT_TRUE(eventually([&] { return !process_runs(warm_pid); })) << warm << "'s fake_game runs on";
}

}  // namespace
}  // namespace e2e
