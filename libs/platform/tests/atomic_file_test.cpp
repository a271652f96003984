/*
 * Tests replace_file against real files in a temporary folder: content and mode of the result, a
 * leftover temporary, failures, and two writers at once. names_in lists the folder afterwards, so
 * a temporary left behind fails the test.
 */
#include "platform/atomic_file.hpp"

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support/temp_dir.hpp"

namespace platform {
namespace {

using test_support::TempDir;

using test_support::read_all;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Drops the file type and keeps the permission, set-id and sticky bits.
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // Directory order is unspecified; sorting lets the lists be compared.
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the umask for the test's duration.
struct Umask {
  // umask returns the former mask, which the destructor puts back even if a test returns early or
  // sets another mask.
  explicit Umask(mode_t mask) : old(::umask(mask)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST(ReplaceFile, WritesContentWithTheAskedModeExactly) {
  TempDir dir;
  auto target = dir.path() / "agent.secret";
  // This mask alone would turn 0644 into 0600.
  Umask mask(077);
  ASSERT_TRUE(replace_file(target, "old", {.mode = 0644}).has_value());
  EXPECT_EQ(mode_of(target), 0644u);  // exact, despite the umask

  // The length keeps the NUL, at which a plain literal would end.
  std::string binary("a\0b\nc", 5);
  ASSERT_TRUE(replace_file(target, binary, {.mode = 0600}).has_value());
  EXPECT_EQ(read_all(target), binary);
  EXPECT_EQ(mode_of(target), 0600u);

  ::umask(022);
  auto plain = dir.path() / "players.json";
  ASSERT_TRUE(replace_file(plain, "").has_value());
  EXPECT_EQ(read_all(plain), "");
  EXPECT_EQ(mode_of(plain), 0644u);  // 0666 less the umask
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"agent.secret", "players.json"}));
}

TEST(ReplaceFile, ANamedTemporaryIsTruncatedAndTakesTheMode) {
  TempDir dir;
  auto target = dir.path() / "resume.json";
  auto temporary = dir.path() / "resume.tmp";
  // Longer than the new content, so a missing truncation would leave a tail; the stream closes at
  // the end of the statement.
  std::ofstream(temporary) << "a longer leftover of an earlier failed write";
  ::chmod(temporary.c_str(), 0644);
  Umask mask(022);
  ASSERT_TRUE(replace_file(target, "new", {.mode = 0600, .temporary = temporary}).has_value());
  EXPECT_EQ(read_all(target), "new");
  // The leftover had 0644, so this shows the mode is set on an existing temporary too.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"resume.json"});
}

TEST(ReplaceFile, FailureLeavesTargetAndNoTemporary) {
  TempDir dir;
  // A folder in the way makes the final rename fail after the temporary was written.
  auto blocked = dir.path() / "resume.json";
  std::filesystem::create_directory(blocked);
  auto result = replace_file(blocked, "new content");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::os);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"resume.json"});
  EXPECT_TRUE(std::filesystem::is_directory(blocked));

  auto missing = replace_file(dir.path() / "nowhere" / "x.json", "x");
  ASSERT_FALSE(missing.has_value());
  // Parent folders are not created.
  EXPECT_EQ(missing.error().os_code, ENOENT);

  // The path ends in a separator and so names no file.
  EXPECT_EQ(replace_file(dir.path() / "", "x").error().kind, ErrorKind::invalid_input);
}

TEST(ReplaceFile, ConcurrentWritersNeverMixContent) {
  TempDir dir;
  auto target = dir.path() / "settings.json";
  // One letter per writer, so any mix shows.
  const std::string a(64 * 1024, 'a');
  const std::string b(64 * 1024, 'b');
  auto writer = [&](const std::string& content) {
    // ASSERT_TRUE leaves only this lambda, so the other writer still finishes.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(replace_file(target, content).has_value());
  };
  std::thread ta(writer, std::cref(a));
  std::thread tb(writer, std::cref(b));
  ta.join();
  tb.join();
  std::string final_content = read_all(target);
  EXPECT_TRUE(final_content == a || final_content == b);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace platform
