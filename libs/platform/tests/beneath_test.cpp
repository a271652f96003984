#include "platform/beneath.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test_support::read_all;
using test_support::TempDir;

// Every entry below `top` with its content, so any change anywhere shows.
std::set<std::string> tree(const fs::path& top) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(top))
    entries.insert(entry.path().lexically_relative(top).string() + "=" +
                   (entry.is_regular_file() ? read_all(entry.path()) : "(folder)"));
  return entries;
}

// Names that would leave the folder, or name another entry than they show,
// once the kernel reads them up to their first NUL.
const std::string kHostile[] = {
    "..\0"s, ".\0"s, "a\0b"s, "\x01"s, "x\x1f"s, "..\n"s, "..\0/..\0/victim"s, ".\0/..\0/victim"s,
    "."s,    ".."s,  "../victim"s,
};

// The root sits four folders deep, so an escape lands inside the test's
// own folder, where it is seen, and never above it.
struct Beneath : ::testing::Test {
  TempDir dir;
  const fs::path root = dir / "w/x/y/z/root";
  void SetUp() override {
    dir.write("w/x/y/z/victim", "keep");
    dir.write("w/x/victim", "keep");
    dir.write("w/x/y/z/root/file", "inside");
  }
};

TEST_F(Beneath, AHostileNameIsRefusedAndTouchesNothing) {
  EXPECT_FALSE(is_plain_name(""));
  auto folder = BeneathFolder::open(root, {}, false);
  ASSERT_TRUE(folder) << folder.error().message;
  const auto before = tree(dir.path());
  for (const auto& name : kHostile) {
    SCOPED_TRACE(testing::PrintToString(name));
    EXPECT_FALSE(is_plain_name(name));
    for (bool create : {true, false}) {
      auto opened = BeneathFolder::open(root, fs::path(name) / "made", create);
      ASSERT_FALSE(opened);
      EXPECT_NE(opened.error().message.find("is not a plain folder name"), std::string::npos)
          << opened.error().message;
      EXPECT_EQ(opened.error().message.find('\0'), std::string::npos);
      EXPECT_FALSE(folder->sub(fs::path(name) / "made", create));
    }
    auto replaced = folder->replace(name, ".tmp", "x");
    ASSERT_FALSE(replaced);
    EXPECT_NE(replaced.error().message.find("is not a plain file name"), std::string::npos)
        << replaced.error().message;
    EXPECT_FALSE(folder->replace("file", name, "x"));
    EXPECT_FALSE(folder->remove(name));
    EXPECT_EQ(tree(dir.path()), before);
  }
}

TEST_F(Beneath, APlainNameStaysInside) {
  for (const std::string name : {"..%00", "...", "a b", "\xff.md", ".hidden"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_plain_name(name));
    auto made = BeneathFolder::open(root, fs::path(name) / "made", true);
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_TRUE(made->replace(name, ".tmp", "x"));
    EXPECT_EQ(read_all(root / name / "made" / name), "x");
    ASSERT_TRUE(made->remove(name));
    EXPECT_FALSE(fs::exists(root / name / "made" / name));
  }
  EXPECT_EQ(read_all(dir / "w/x/victim"), "keep");
  EXPECT_EQ(read_all(dir / "w/x/y/z/victim"), "keep");
}

// A replace writes only below the folder and leaves nothing behind when it
// fails: a link at the name is replaced, a link at the temporary is refused,
// and a folder in the way keeps the old entry with no temporary beside it.
TEST_F(Beneath, AReplaceNeverWritesThroughALinkAndLeavesNoTemporary) {
  fs::create_directories(root / "save");
  dir.write("w/x/y/z/root/save/slot", "old");
  fs::create_symlink("../victim", root / "link");
  fs::create_symlink("../victim", root / ".tmp");
  auto folder = BeneathFolder::open(root, {}, false);
  ASSERT_TRUE(folder) << folder.error().message;

  ASSERT_TRUE(folder->replace("link", ".new", "replaced")) << "a link at the name";
  EXPECT_FALSE(fs::is_symlink(root / "link"));
  EXPECT_EQ(read_all(root / "link"), "replaced");

  EXPECT_FALSE(folder->replace("file", ".tmp", "x")) << "a link at the temporary";
  EXPECT_EQ(read_all(root / "file"), "inside");

  auto blocked = folder->replace("save", ".new", "x");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message.find((root / "save").string()), std::string::npos) << blocked.error().message;
  EXPECT_EQ(read_all(root / "save/slot"), "old");

  EXPECT_EQ(read_all(dir / "w/x/y/z/victim"), "keep");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{".tmp", "file", "link", "save"}));
}

TEST_F(Beneath, ARootHoldingANulIsRefused) {
  auto opened = BeneathFolder::open(fs::path((root / "..").string() + "\0/x"s), {}, true);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message.find("holds a NUL byte"), std::string::npos) << opened.error().message;
}

}  // namespace
}  // namespace platform
