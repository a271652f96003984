/*
 * Checks that a FileLock shuts out a second holder of the same path, within one process and across
 * a fork, for as long as the object owning it lives. A lock held elsewhere is reported as
 * ErrorKind::locked, while a failing system call gives ErrorKind::os with its errno value.
 */
#include "platform/file_lock.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support/temp_dir.hpp"

namespace platform {
namespace {

using test_support::TempDir;

TEST(FileLock, ConflictsWithinOneProcessUntilReleased) {
  TempDir dir;
  auto path = dir.path() / "store.lock";
  auto first = FileLock::try_lock(path);
  ASSERT_TRUE(first.has_value()) << first.error().message;

  auto second = FileLock::try_lock(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, ErrorKind::locked);
  EXPECT_EQ(second.error().message, path.string() + " is locked by another user of the file");

  // Moving keeps the one lock; destroying the holder frees it.
  FileLock moved = std::move(*first);
  EXPECT_FALSE(FileLock::try_lock(path).has_value());
  { FileLock gone = std::move(moved); }
  // The moved-from first and moved still exist here, so success shows that neither keeps the lock.
  EXPECT_TRUE(FileLock::try_lock(path).has_value());
}

// The child's exit status: 0 when its own try_lock gave `locked`, 1 when it
// got the lock, 2 on any other outcome.
int child_try_lock(const std::filesystem::path& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Leaving through _exit runs no destructors or exit handlers the child inherited from the test
    // process.
    auto lock = FileLock::try_lock(path);
    ::_exit(lock ? 1 : lock.error().kind == ErrorKind::locked ? 0 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which matches no expected status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FileLock, ConflictsWithAForkedChild) {
  TempDir dir;
  auto path = dir.path() / "store.lock";
  {
    auto held = FileLock::try_lock(path);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(child_try_lock(path), 0);
  }
  EXPECT_EQ(child_try_lock(path), 1);
}

TEST(FileLock, UnusableFolderIsAnOsError) {
  TempDir dir;
  // The parent folder is absent and try_lock does not create it.
  auto lock = FileLock::try_lock(dir.path() / "missing" / "store.lock");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind, ErrorKind::os);
  EXPECT_EQ(lock.error().os_code, ENOENT);
}

}  // namespace
}  // namespace platform
