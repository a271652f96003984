#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "joviad/daemon/host/posix_launcher.hpp"
#include "platform/process.hpp"
#include "temp_dir.hpp"
#include "test_support/eventually.hpp"

namespace joviad::daemon {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

bool process_exists(int pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// Reaping happens on another thread: wait (boundedly) until it did.
bool gone_soon(int pid) {
  return test_support::eventually([&] { return !process_exists(pid); });
}

// The shell's own pid, written where the test can read it.
SpawnSpec shell(const fs::path& dir, std::string script) {
  return {"/bin/sh", {"-c", "echo $$ > pid; " + script}, dir.string(), {{"PATH", "/usr/bin:/bin"}}};
}

// The pid the child writes to `dir`/`name`, once it is there; 0 if it never is.
int pid_in(const fs::path& dir, const char* name = "pid") {
  int pid = 0;
  test_support::eventually([&] {
    std::ifstream in(dir / name);
    if (in >> pid) return true;
    pid = 0;
    return false;
  });
  return pid;
}

TEST(PosixLauncher, DroppedChildrenAreKilledAndReapedChildrenEndByThemselves) {
  TempDir dropped_dir;
  TempDir reaped_dir;
  auto launcher = posix_launcher();

  auto dropped = launcher->spawn(shell(dropped_dir.path(), "exec sleep 30"));
  ASSERT_TRUE(dropped) << dropped.error().message;
  int dropped_pid = pid_in(dropped_dir.path());
  EXPECT_EQ((*dropped)->try_wait().value(), std::nullopt);
  dropped->reset();
  EXPECT_TRUE(gone_soon(dropped_pid));

  auto reaped = launcher->spawn(shell(reaped_dir.path(), "sleep 0.2; echo finished > done"));
  ASSERT_TRUE(reaped) << reaped.error().message;
  int reaped_pid = pid_in(reaped_dir.path());
  launcher->reap(std::move(*reaped));
  EXPECT_TRUE(gone_soon(reaped_pid));
  EXPECT_TRUE(fs::exists(reaped_dir.path() / "done"));
}

TEST(PosixLauncher, LettingTheLauncherGoKillsWhatItStillReaps) {
  TempDir dir;
  auto launcher = posix_launcher();
  auto child = launcher->spawn(shell(dir.path(), "exec sleep 30"));
  ASSERT_TRUE(child) << child.error().message;
  int pid = pid_in(dir.path());
  launcher->reap(std::move(*child));
  EXPECT_TRUE(process_exists(pid));
  launcher.reset();
  EXPECT_FALSE(process_exists(pid));
}

// A process that runs (a zombie has ended; one reparented to init may wait
// there a while).
bool runs(int pid) {
  std::string stat = test_support::read_all("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat[close + 2] != 'Z';
}

bool stops_soon(int pid) {
  return test_support::eventually([&] { return !runs(pid); });
}

// A game run through a script that does not exec it: stopping the script
// stops the game too; and finishing stops what was left to end by itself.
TEST(PosixLauncher, StoppingAChildStopsWhatItStarted) {
  // As the daemon does: what a stopped script leaves comes to this process,
  // which collects it with the group.
  ASSERT_TRUE(platform::become_child_subreaper());
  TempDir stopped_dir;
  TempDir left_dir;
  auto launcher = posix_launcher();
  auto stopped = launcher->spawn(shell(stopped_dir.path(), "sleep 30 & echo $! > inner; wait"));
  auto left = launcher->spawn(shell(left_dir.path(), "sleep 30 & echo $! > inner; wait"));
  ASSERT_TRUE(stopped && left);
  ASSERT_GT(pid_in(stopped_dir.path()), 0);
  ASSERT_GT(pid_in(left_dir.path()), 0);
  const int stopped_inner = pid_in(stopped_dir.path(), "inner");
  const int left_inner = pid_in(left_dir.path(), "inner");
  ASSERT_TRUE(stopped_inner > 0 && left_inner > 0);

  (*stopped)->kill();
  launcher->reap(std::move(*stopped));
  EXPECT_TRUE(stops_soon(stopped_inner));
  launcher->reap(std::move(*left));
  EXPECT_TRUE(runs(left_inner));
  launcher->finish();
  EXPECT_FALSE(runs(left_inner));
}

TEST(PosixLauncher, ExitStatusAndStartFailure) {
  TempDir dir;
  auto launcher = posix_launcher();
  auto child = launcher->spawn(shell(dir.path(), "exit 7"));
  ASSERT_TRUE(child) << child.error().message;
  std::optional<ExitStatus> status;
  while (!status) status = (*child)->try_wait().value();
  EXPECT_EQ(status->display(), "exit status: 7");
  EXPECT_FALSE(status->success());

  auto missing = launcher->spawn({"/nonexistent/game", {}, std::nullopt, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "could not start /nonexistent/game: No such file or directory");
}

}  // namespace
}  // namespace joviad::daemon
