// Nothing a game or the lobby starts outlives the night: games run through
// scripts that do not exec them, and helpers that ignore SIGTERM, end with
// the game the host stops and with the host itself.
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iostream>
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

// Three helpers that leave the game's process group, as local servers and
// bus launchers do: one in a group of its own, one in a session of its own
// and one daemonised (double fork and a session of its own). Each writes
// its pid into a file of `folder`.
std::string escaping_helpers(const fs::path& folder) {
  fs::create_directories(folder);
  const std::string quiet = " </dev/null >/dev/null 2>&1";
  return "perl -e 'setpgrp(0, 0); open(my $f, \">\", $ARGV[0]); print $f \"$$\\n\"; close($f); exec \"sleep\", \"600\"' '" +
         (folder / "group").string() + "'" + quiet + " &\n" +
         "setsid sh -c 'echo $$ > \"$0\"; exec sleep 600' '" + (folder / "session").string() + "'" + quiet + " &\n" +
         "(setsid -f sh -c 'echo $$ > \"$0\"; exec sleep 600' '" + (folder / "daemon").string() + "'" + quiet + " &)\n";
}

// The helpers' pids, once all three have written theirs.
std::vector<pid_t> helper_pids(const fs::path& folder) {
  std::vector<pid_t> pids;
  eventually([&] {
    pids.clear();
    for (const char* kind : {"group", "session", "daemon"}) {
      auto written = pids_in(folder / kind);
      if (written.empty()) return false;
      pids.push_back(written[0]);
    }
    return true;
  });
  return pids;
}

bool any_runs(const std::vector<pid_t>& pids) {
  return std::any_of(pids.begin(), pids.end(), [](pid_t pid) { return process_runs(pid); });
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

// What a game starts outside its group ends when the game ends (here it
// crashes), while the night and the lobby's helpers go on; what the lobby
// started that way ends with the night.
TEST_P(Processes, WhatLeavesTheGroupEndsWithTheGameAndWithTheNight) {
  const auto game_helpers = dir_.path() / "game-helpers";
  const auto lobby_helpers = dir_.path() / "lobby-helpers";
  ASSERT_TRUE(start({.games = {{.id = "lobby", .script = "hello\nhang",
                                .command = run_script(dir_.path(), "lobby.sh", escaping_helpers(lobby_helpers))},
                               {.id = "alpha", .script = "autoready\nhello\nsleep 1500\nexit 3",
                                .command = run_script(dir_.path(), "alpha.sh", escaping_helpers(game_helpers), "exit 3")}},
                     .lobby = "lobby"}));
  const auto of_game = helper_pids(game_helpers);
  const auto of_lobby = helper_pids(lobby_helpers);
  ASSERT_EQ(of_game.size(), 3u);
  ASSERT_EQ(of_lobby.size(), 3u);
  ASSERT_TRUE(daemon().await_log("game process exited game=alpha"));
  EXPECT_TRUE(eventually([&] { return !any_runs(of_game); })) << "the crashed game's helpers run on";
  for (pid_t pid : of_lobby) EXPECT_TRUE(process_runs(pid)) << "a lobby helper ended with the game";
  daemon().stop();
  EXPECT_FALSE(any_runs(of_lobby)) << "the lobby's helpers outlived the night";
}

// The first signal's stop waits the grace out for a helper that ignores
// SIGTERM; a second signal ends the daemon at once.
TEST_P(Processes, ASecondSignalEndsTheDaemonAtOnce) {
  const auto helpers = dir_.path() / "helpers";
  const std::string stubborn = "sh -c 'trap \"\" TERM; echo $$ >> \"$0\"; while :; do sleep 1; done' '" +
                               helpers.string() + "' &";
  ASSERT_TRUE(start({.games = {{.id = "lobby", .script = "hello\nhang",
                                .command = run_script(dir_.path(), "lobby.sh", stubborn)}},
                     .lobby = "lobby"}));
  ASSERT_TRUE(daemon().await_log("game connected game=lobby"));
  const pid_t lobby = fake_game_pid(daemon(), "lobby");
  std::vector<pid_t> helper;
  ASSERT_TRUE(eventually([&] { return (helper = pids_in(helpers)).size() == 1; }));
  ::kill(daemon().pid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return !process_runs(lobby); }));
  ASSERT_TRUE(process_runs(helper[0]));
  const auto start = std::chrono::steady_clock::now();
  ::kill(daemon().pid(), SIGTERM);
  auto status = daemon().exited_within(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(status->signal(), SIGTERM);
  ::kill(helper[0], SIGKILL);
}

// A daemon killed with SIGKILL takes its games' leaders along (their
// parent-death signal); what they started runs on until the next daemon
// starts in the same place, which ends it and says so once.
TEST_P(Processes, TheNextStartEndsWhatAKilledDaemonLeftRunning) {
  std::vector<FakeGameEntry> games = {
      {.id = "lobby", .script = "hello\nhang", .command = run_script(dir_.path(), "lobby.sh")},
      {.id = "alpha", .script = "autoready\nhello\nhang", .command = run_script(dir_.path(), "alpha.sh")}};
  for (auto& game : games) game.framing = framing();
  ASSERT_TRUE(start({.games = games, .lobby = "lobby"}));
  ASSERT_TRUE(daemon().await_log("game connected game=lobby"));
  ASSERT_TRUE(daemon().await_log("game connected game=alpha"));
  const pid_t lobby = fake_game_pid(daemon(), "lobby");
  const pid_t alpha = fake_game_pid(daemon(), "alpha");
  ASSERT_GT(lobby, 0);
  ASSERT_GT(alpha, 0);
  ::kill(daemon().pid(), SIGKILL);
  ASSERT_TRUE(daemon().exited_within(kPatience));
  EXPECT_TRUE(process_runs(lobby) && process_runs(alpha)) << "the games' own processes outlive a killed daemon";

  Daemon next({.games = games, .lobby = "lobby"}, dir_.path());
  ASSERT_FALSE(next.addr().empty());
  EXPECT_TRUE(eventually([&] { return !process_runs(lobby) && !process_runs(alpha); }))
      << "the killed daemon's lobby and game run beside the new ones";
  EXPECT_TRUE(next.await_log("ended what a daemon that was killed left running"));
  ASSERT_TRUE(next.await_log("game connected game=lobby"));
  const std::string log = next.log();
  const auto said = log.find("ended what a daemon that was killed left running");
  EXPECT_EQ(log.find("ended what a daemon that was killed left running", said + 1), std::string::npos);
  // A clean end leaves nothing for the start after it.
  next.stop();
  Daemon after({.games = games, .lobby = "lobby"}, dir_.path());
  ASSERT_TRUE(after.await_log("game connected game=lobby"));
  EXPECT_EQ(after.log().find("left running"), std::string::npos);
}

// A game's helper that left the group, leaving behind a zombie in it that
// nobody collects: the group can never be emptied, yet the stop does not
// wait on it.
TEST_P(Processes, AGroupThatCannotBeEmptiedDoesNotHoldTheStop) {
  const auto parent = dir_.path() / "zombie-parent";
  // Its environment cleared, the zombie's parent carries no mark: it runs
  // on, and keeps its zombie, until this test ends it.
  const std::string zombie = "sh -c '(exit 0) & echo $$ > \"$0\"; exec env -i setsid sleep 600' '" + parent.string() +
                             "' </dev/null >/dev/null 2>&1 &";
  ASSERT_TRUE(start({.games = {{.id = "alpha", .script = "autoready\nhello\nhang",
                                .command = run_script(dir_.path(), "alpha.sh", zombie)}}}));
  ASSERT_TRUE(daemon().await_log("game connected game=alpha"));
  std::vector<pid_t> keeper;
  ASSERT_TRUE(eventually([&] { return (keeper = pids_in(parent)).size() == 1; }));
  const auto took = daemon().time_to_stop(std::chrono::seconds(30));
  std::cout << "stop with a group that cannot be emptied: " << took.count() << " ms\n";
  EXPECT_LT(took, std::chrono::seconds(5));
  ::kill(keeper[0], SIGKILL);
}

}  // namespace
}  // namespace e2e
