/*
 * Checks that a build stamp follows both the executable's file and the launch command, and that
 * there is none when the file cannot be found.
 */
#include "joviad/daemon/host/build_stamp.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace joviad::daemon {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(BuildStamp, ChangesWithTheFileOrTheLaunchCommand) {
  TempDir dir;
  auto exe = dir.write("game", "binary");
  protocol::LaunchSpec spec{.command = exe.string()};
  auto before = BuildStamp::of(spec);
  ASSERT_TRUE(before);
  EXPECT_EQ(BuildStamp::of(spec), before);

  // The time is moved by hand, so the test need not wait for the file clock to tick.
  fs::last_write_time(exe, fs::last_write_time(exe) + std::chrono::seconds(1));  // touched
  EXPECT_NE(BuildStamp::of(spec), before);

  // A fresh baseline, so that only the added argument can explain the next difference.
  auto touched = BuildStamp::of(spec);
  auto with_args = spec;
  with_args.args = {"--fast"};
  EXPECT_NE(BuildStamp::of(with_args), touched);

  fs::remove(exe);
  EXPECT_FALSE(BuildStamp::of(spec));
}

TEST(BuildStamp, RelativeCommandsAreFoundInTheWorkingFolder) {
  TempDir dir;
  dir.write("bin/game", "x");
  protocol::LaunchSpec spec{.command = "bin/game", .cwd = dir.path().string()};
  auto stamp = BuildStamp::of(spec);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->size, 1u);
  spec.cwd = (dir / "elsewhere").string();
  EXPECT_FALSE(BuildStamp::of(spec));  // falls back to the command itself, which is not here
}

}  // namespace
}  // namespace joviad::daemon
