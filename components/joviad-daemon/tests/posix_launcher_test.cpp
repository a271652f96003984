#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "joviad/daemon/posix_launcher.hpp"
#include "temp_dir.hpp"

namespace joviad::daemon {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

bool process_exists(int pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// Reaping happens on another thread: wait (boundedly) until it did.
bool gone_soon(int pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (process_exists(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !process_exists(pid);
}

// The shell's own pid, written where the test can read it.
SpawnSpec shell(const fs::path& dir, std::string script) {
  return {"/bin/sh", {"-c", "echo $$ > pid; " + script}, dir.string(), {{"PATH", "/usr/bin:/bin"}}};
}

int pid_in(const fs::path& dir) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int pid = 0;
  while (pid == 0 && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(dir / "pid");
    if (!(in >> pid)) {
      pid = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return pid;
}

TEST(PosixLauncher, DroppedChildrenAreKilledAndReapedChildrenEndByThemselves) {
  TempDir dropped_dir;
  TempDir reaped_dir;
  auto launcher = posix_launcher();

  auto dropped = launcher->spawn(shell(dropped_dir.path(), "exec sleep 30"));
  ASSERT_TRUE(dropped) << dropped.error();
  int dropped_pid = pid_in(dropped_dir.path());
  EXPECT_EQ((*dropped)->try_wait().value(), std::nullopt);
  dropped->reset();
  EXPECT_TRUE(gone_soon(dropped_pid));

  auto reaped = launcher->spawn(shell(reaped_dir.path(), "sleep 0.2; echo finished > done"));
  ASSERT_TRUE(reaped) << reaped.error();
  int reaped_pid = pid_in(reaped_dir.path());
  launcher->reap(std::move(*reaped));
  EXPECT_TRUE(gone_soon(reaped_pid));
  EXPECT_TRUE(fs::exists(reaped_dir.path() / "done"));
}

TEST(PosixLauncher, LettingTheLauncherGoKillsWhatItStillReaps) {
  TempDir dir;
  auto launcher = posix_launcher();
  auto child = launcher->spawn(shell(dir.path(), "exec sleep 30"));
  ASSERT_TRUE(child) << child.error();
  int pid = pid_in(dir.path());
  launcher->reap(std::move(*child));
  EXPECT_TRUE(process_exists(pid));
  launcher.reset();
  EXPECT_FALSE(process_exists(pid));
}

TEST(PosixLauncher, ExitStatusAndStartFailure) {
  TempDir dir;
  auto launcher = posix_launcher();
  auto child = launcher->spawn(shell(dir.path(), "exit 7"));
  ASSERT_TRUE(child) << child.error();
  std::optional<ExitStatus> status;
  while (!status) status = (*child)->try_wait().value();
  EXPECT_EQ(status->display(), "exit status: 7");
  EXPECT_FALSE(status->success());

  auto missing = launcher->spawn({"/nonexistent/game", {}, std::nullopt, {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not start /nonexistent/game: No such file or directory");
}

}  // namespace
}  // namespace joviad::daemon
