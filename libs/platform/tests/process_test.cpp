#include "platform/process.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"

namespace platform {
namespace {

using test_support::TempDir;

namespace fs = std::filesystem;

// Whether a process with this pid exists (a zombie counts).
bool process_exists(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

SpawnOptions command(std::string name, std::vector<std::string> args = {},
                     std::optional<fs::path> cwd = std::nullopt, std::map<std::string, std::string> env = {}) {
  return {std::move(name), std::move(args), std::move(cwd), std::move(env)};
}

SpawnOptions shell(std::string script) { return command("/bin/sh", {"-c", std::move(script)}); }

using test_support::read_all;

Child spawn_ok(const SpawnOptions& options) {
  auto child = Child::spawn(options);
  EXPECT_TRUE(child) << (child ? "" : child.error().message);
  return std::move(*child);
}

// Ignored and blocked signals of the parent must not reach the child: the
// SIGTERM case would exit 0 if they did.
TEST(Child, ReportsExitCodesAndSignalsWithDefaultSignalHandling) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
    std::string display;
  } cases[] = {
      {"exit 0", 0, std::nullopt, "exit status: 0"},
      {"exit 3", 3, std::nullopt, "exit status: 3"},
      {"exit 255", 255, std::nullopt, "exit status: 255"},
      {"kill -TERM $$; exit 0", std::nullopt, SIGTERM, "signal: 15"},
      {"kill -KILL $$", std::nullopt, SIGKILL, "signal: 9"},
  };
  auto old_handler = std::signal(SIGTERM, SIG_IGN);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = spawn_ok(shell(c.script));
    auto status = child.wait();
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->code(), c.code);
    EXPECT_EQ(status->signal(), c.signal);
    EXPECT_EQ(status->success(), c.code == 0);
    EXPECT_EQ(status->display(), c.display);
    // The status is kept: later questions get the same answer.
    auto again = child.try_wait();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->raw, status->raw);
    EXPECT_EQ(child.wait()->raw, status->raw);
    EXPECT_FALSE(process_exists(child.pid()));
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::signal(SIGTERM, old_handler);
}

// A bare name is found on the PATH of the given environment, and the child
// sees that environment and nothing of ours (the shell itself adds PWD).
TEST(Child, PassesExactlyTheGivenEnvironmentAndFindsCommandsOnItsPath) {
  TempDir dir;
  auto script = dir.path() / "dump-env";
  std::ofstream(script) << "#!/bin/sh\nenv > \"$1\"\n";
  fs::permissions(script, fs::perms::owner_all);
  ::setenv("PLATFORM_TEST_PARENT_ONLY", "leaked", 1);

  auto out = dir.path() / "env.txt";
  std::map<std::string, std::string> env{
      {"PATH", dir.path().string() + ":/usr/bin:/bin"}, {"A", "1"}, {"SPACED", "two words"}, {"EMPTY", ""}};
  auto child = spawn_ok(command("dump-env", {out.string()}, std::nullopt, env));
  ASSERT_TRUE(child.wait()->success());
  ::unsetenv("PLATFORM_TEST_PARENT_ONLY");

  std::set<std::string> seen;
  std::istringstream lines(read_all(out));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("PWD=")) seen.insert(line);
  }
  std::set<std::string> expected;
  for (const auto& [name, value] : env) expected.insert(name + "=" + value);
  EXPECT_EQ(seen, expected);
}

TEST(Child, RunsInTheGivenWorkingFolderWithOnlyStandardDescriptors) {
  TempDir dir;
  int stray = ::open(dir.path().c_str(), O_RDONLY);  // not close-on-exec
  ASSERT_GE(stray, 3);
  auto probe = "pwd > where; exec 2>/dev/null; /bin/true >&" + std::to_string(stray) + " && exit 1; exit 0";
  auto options = shell(probe);
  options.cwd = dir.path();
  auto child = spawn_ok(options);
  EXPECT_EQ(child.wait()->display(), "exit status: 0");
  ::close(stray);
  EXPECT_EQ(read_all(dir.path() / "where"), fs::canonical(dir.path()).string() + "\n");
}

TEST(Child, StartFailuresNameTheCommandAndTheReason) {
  TempDir dir;
  auto plain = dir.path() / "not-executable";
  std::ofstream(plain) << "exit 0\n";
  struct Case {
    SpawnOptions options;
    std::string message;
  } cases[] = {
      {command("/nonexistent/game"), "could not start /nonexistent/game: No such file or directory"},
      {command("no-such-program-here", {}, std::nullopt, {{"PATH", "/usr/bin:/bin"}}),
       "could not start no-such-program-here: not found on PATH"},
      {command(plain.string()), "could not start " + plain.string() + ": Permission denied"},
      {command("/bin/sh", {}, dir.path() / "gone"),
       "could not start /bin/sh: working folder " + (dir.path() / "gone").string() + ": No such file or directory"},
      {command(""), "could not start '': empty command"},
  };
  for (const auto& c : cases) {
    auto child = Child::spawn(c.options);
    ASSERT_FALSE(child) << c.message;
    EXPECT_EQ(child.error().message, c.message);
  }
}

// A waiting thread and a polling one share one status: whoever collects it
// first keeps it for the other.
TEST(Child, KillEndsAWaitOnAnotherThreadAndBothSeeOneStatus) {
  auto child = spawn_ok(shell("exec sleep 30"));
  auto running = child.try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);

  std::optional<WaitStatus> waited;
  std::thread waiter([&] { waited = child.wait().value(); });
  child.kill();
  std::optional<WaitStatus> polled;
  while (!polled) {
    polled = child.try_wait().value();
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(polled->display(), "signal: 9");
  EXPECT_EQ(waited->raw, polled->raw);
  child.kill();  // after the end: nothing to do, nothing goes wrong
  EXPECT_FALSE(process_exists(child.pid()));
}

TEST(Child, DroppingARunningChildKillsAndReapsIt) {
  pid_t pid = 0;
  {
    auto child = spawn_ok(shell("exec sleep 30"));
    pid = child.pid();
    Child moved = std::move(child);
    ASSERT_TRUE(process_exists(pid));
  }
  EXPECT_FALSE(process_exists(pid));
}

// A released child is neither killed nor reaped: it runs on until this
// test ends it (a waitpid shows it was still ours to collect).
TEST(Child, AReleasedChildRunsOn) {
  auto child = spawn_ok(shell("exec sleep 30"));
  pid_t pid = child.pid();
  std::move(child).release();
  ASSERT_TRUE(process_exists(pid));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(Reaper, ReapsEndedChildrenAndKillsTheRestWhenDestroyed) {
  pid_t quick = 0;
  pid_t slow = 0;
  {
    Reaper reaper;
    auto first = spawn_ok(shell("exit 0"));
    auto second = spawn_ok(shell("exec sleep 30"));
    quick = first.pid();
    slow = second.pid();
    reaper.adopt(std::move(first));
    reaper.adopt(std::move(second));
    EXPECT_TRUE(test_support::eventually([&] { return !process_exists(quick); }));
    EXPECT_EQ(reaper.pending(), 1u);
    EXPECT_TRUE(process_exists(slow));
  }
  EXPECT_FALSE(process_exists(slow));
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// A test that leaves orphans behind collects them itself, as the daemon does.
struct Subreaper : ::testing::Test {
  static void SetUpTestSuite() { ASSERT_TRUE(become_child_subreaper()); }
};

// Whether a process runs (a zombie has ended).
bool runs(pid_t pid) {
  auto stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat[close + 2] != 'Z';
}

pid_t pid_from(const fs::path& file) {
  pid_t pid = 0;
  test_support::eventually([&] { return (std::ifstream(file) >> pid) && pid > 0; });
  return pid;
}

// A program started through a script that does not exec it, and a helper
// that ignores SIGTERM: stopping the script's group ends both, the helper
// once the grace has passed, and the reaper lets the group go only then.
TEST_F(Subreaper, StoppingAGroupEndsWhatItsLeaderStarted) {
  TempDir dir;
  const auto game = dir.path() / "game";
  const auto helper = dir.path() / "helper";
  // The helper tells its pid once SIGTERM is ignored.
  auto options = shell("sleep 30 & echo $! > '" + game.string() + "'; "
                       "sh -c 'trap \"\" TERM; echo $$ > \"$0\"; exec sleep 30' '" + helper.string() + "' & wait");
  options.own_group = true;
  auto leader = spawn_ok(options);
  const pid_t game_pid = pid_from(game);
  const pid_t helper_pid = pid_from(helper);
  ASSERT_TRUE(game_pid > 0 && helper_pid > 0);

  Reaper reaper(std::chrono::milliseconds(300));
  std::optional<WaitStatus> reaped;
  std::mutex mutex;
  leader.terminate(std::chrono::milliseconds(300));
  reaper.adopt(std::move(leader), [&](const WaitStatus& status) {
    std::lock_guard lock(mutex);
    reaped = status;
  });
  EXPECT_TRUE(test_support::eventually([&] { return !runs(game_pid); }));
  EXPECT_TRUE(runs(helper_pid)) << "SIGTERM is ignored: only SIGKILL, after the grace, ends it";
  EXPECT_TRUE(test_support::eventually([&] { return reaper.pending() == 0; }));
  EXPECT_FALSE(process_exists(helper_pid)) << "an orphan of the group is collected with it";
  std::lock_guard lock(mutex);
  ASSERT_TRUE(reaped);
  EXPECT_EQ(reaped->display(), "signal: 15");
}

// A leader that ends by itself leaves no group behind in the reaper; and a
// reaper that finishes stops a group nobody asked to end.
TEST_F(Subreaper, WhatALeaderLeavesAndWhatAFinishingReaperHoldsIsStopped) {
  TempDir dir;
  const auto left = dir.path() / "left";
  const auto held = dir.path() / "held";
  auto leaves = shell("sleep 30 & echo $! > '" + left.string() + "'; exit 0");
  leaves.own_group = true;
  auto runs_on = shell("echo $$ > '" + held.string() + "'; exec sleep 30");
  runs_on.own_group = true;

  Reaper reaper(std::chrono::milliseconds(300));
  reaper.adopt(spawn_ok(leaves));
  reaper.adopt(spawn_ok(runs_on));
  const pid_t left_pid = pid_from(left);
  const pid_t held_pid = pid_from(held);
  EXPECT_TRUE(test_support::eventually([&] { return !process_exists(left_pid); }));
  EXPECT_EQ(reaper.pending(), 1u);
  EXPECT_TRUE(runs(held_pid));
  reaper.finish(std::chrono::seconds(20));
  EXPECT_EQ(reaper.pending(), 0u);
  EXPECT_FALSE(process_exists(held_pid));
}

// Orphans handed over as subreaper are collected; a child that a `Child`
// owns keeps its status for its owner.
TEST_F(Subreaper, OrphansAreCollectedAndOwnedChildrenKeepTheirStatus) {
  TempDir dir;
  const auto orphan = dir.path() / "orphan";
  auto parent = spawn_ok(shell("sleep 0.3 & echo $! > '" + orphan.string() + "'; exit 4"));
  auto owned = spawn_ok(shell("exit 5"));
  EXPECT_EQ(parent.wait()->display(), "exit status: 4");
  const pid_t orphan_pid = pid_from(orphan);
  ASSERT_TRUE(test_support::eventually([&] { return !runs(orphan_pid); }));
  ASSERT_TRUE(test_support::eventually([&] { return !runs(owned.pid()); }));
  ASSERT_TRUE(process_exists(orphan_pid)) << "an ended orphan waits as a zombie until it is collected";
  reap_orphans();
  EXPECT_FALSE(process_exists(orphan_pid));
  EXPECT_EQ(owned.wait()->display(), "exit status: 5");
}

// Helpers that leave the group in each way a program can: a group of its
// own, a session of its own, and daemonised (double fork and a session of
// its own). Each carries the child's mark, so stopping the child, or its
// ending by itself, ends them too; a process of this test's own that does
// not carry the mark runs on.
TEST_F(Subreaper, WhatLeftTheGroupEndsWithItByItsMark) {
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "the child is stopped" : "the child ends by itself");
    TempDir dir;
    const auto group = dir.path() / "group";
    const auto session = dir.path() / "session";
    const auto daemon = dir.path() / "daemon";
    auto options = shell(
        "perl -e 'setpgrp(0, 0); open(my $f, \">\", $ARGV[0]); print $f \"$$\"; close($f); exec \"sleep\", \"30\"' '" +
        group.string() + "' & setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' '" + session.string() +
        "' & (setsid -f sh -c 'echo $$ > \"$0\"; exec sleep 30' '" + daemon.string() + "' &); " +
        (stopped ? "exec sleep 30" : "sleep 0.5; exit 0"));
    const std::string mark = "PLATFORM_TEST_MARK=" + std::to_string(::getpid()) + (stopped ? "-stopped" : "-ended");
    options.env = {{"PLATFORM_TEST_MARK", mark.substr(mark.find('=') + 1)}};
    options.own_group = true;
    options.mark = mark;
    auto bystander = spawn_ok(shell("exec sleep 30"));
    auto leader = spawn_ok(options);
    const pid_t helpers[] = {pid_from(group), pid_from(session), pid_from(daemon)};
    for (pid_t helper : helpers) {
      ASSERT_GT(helper, 0);
      ASSERT_TRUE(runs(helper));
      ASSERT_NE(process_stat(helper)->group, leader.pid()) << "the helper left the group";
    }
    Reaper reaper(std::chrono::milliseconds(300));
    if (stopped) leader.terminate(std::chrono::milliseconds(300));
    reaper.adopt(std::move(leader));
    EXPECT_TRUE(test_support::eventually([&] { return reaper.pending() == 0; }));
    for (pid_t helper : helpers) EXPECT_FALSE(runs(helper)) << helper;
    EXPECT_TRUE(runs(bystander.pid()));
  }
}

// How often the thread of this name has gone to sleep and woken so far.
long wakes_of_thread(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (read_all(task.path() / "comm") != name + "\n") continue;
    std::istringstream status(read_all(task.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
    }
  }
  return -1;
}

// While what is left of a group runs out its grace, the reaper looks at it
// less and less often, not every few milliseconds.
TEST_F(Subreaper, ALingeringGroupIsLookedAtLessAndLessOften) {
  TempDir dir;
  const auto stubborn = dir.path() / "stubborn";
  auto options = shell("sh -c 'trap \"\" TERM; echo $$ > \"$0\"; while :; do sleep 0.1; done' '" + stubborn.string() +
                       "' & sleep 0.2; exit 0");
  options.own_group = true;
  Reaper reaper(std::chrono::seconds(4));
  reaper.adopt(spawn_ok(options));
  const pid_t left = pid_from(stubborn);
  ASSERT_GT(left, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the leader has ended
  const long before = wakes_of_thread("reaper");
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(wakes_of_thread("reaper") - before, 25) << "looks in two seconds";
  EXPECT_TRUE(runs(left));
  reaper.finish(std::chrono::seconds(20));
  EXPECT_FALSE(runs(left));
}

// A group whose last member is a zombie of a process that left it (and
// never collects it) cannot be emptied, but nothing of it runs: the reaper
// lets it go instead of watching it for ever.
TEST_F(Subreaper, AGroupLeftWithOnlyAZombieIsLetGo) {
  TempDir dir;
  const auto parent = dir.path() / "parent";
  // Perl forks a child that ends at once, then leaves for a session of its
  // own and never collects it: the zombie stays in the group. (A shell may
  // collect its ended background job before it execs, leaving no zombie.)
  auto options = shell(
      "perl -MPOSIX -e 'exit 0 if fork() == 0; POSIX::setsid(); open(my $f, \">\", $ARGV[0]); print $f \"$$\"; "
      "close($f); sleep 30' '" +
      parent.string() + "' & sleep 0.3; exit 0");
  options.own_group = true;
  auto leader = spawn_ok(options);
  const pid_t group = leader.pid();
  Reaper reaper(std::chrono::milliseconds(300));
  reaper.adopt(std::move(leader));
  const pid_t zombie_parent = pid_from(parent);
  ASSERT_GT(zombie_parent, 0);
  EXPECT_TRUE(test_support::eventually([&] { return reaper.pending() == 0; }, std::chrono::seconds(5)));
  EXPECT_EQ(::kill(-group, 0), 0) << "the zombie keeps the group";
  const auto start = std::chrono::steady_clock::now();
  reaper.finish(std::chrono::seconds(20));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ::kill(zombie_parent, SIGKILL);
  EXPECT_TRUE(test_support::eventually([&] {
    reap_orphans();
    return !process_exists(zombie_parent);
  }));
}

}  // namespace
}  // namespace platform
