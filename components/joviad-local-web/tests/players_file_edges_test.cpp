// The remembered players at the edges of a night: a disk that is full when
// the web server starts, a file an old host let grow past what is read
// whole, and saves that keep failing.
#include <algorithm>
#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "joviad/local_web/memory/memory.hpp"
#include "log/capture.hpp"
#include "test_support/small_filesystem.hpp"
#include "test_support/temp_dir.hpp"

namespace joviad::local_web::memory {
namespace {

const std::string kCouldNotSave = "could not save the remembered players; they are saved with the next change";
const std::string kWriterCouldNot = "could not save the remembered players; changes are refused until a save lands";

std::string profile_json(const std::string& id, std::size_t face_bytes = 1) {
  return R"(")" + id + R"(":{"id":")" + id + R"(","username":"N","avatar":")" + std::string(face_bytes, 'x') + R"("})";
}

// A players.json of `count` profiles p0, p1, ... seen at 1000 + their
// number, the main player p5 never seen.
std::string players_json(int count, std::size_t face_bytes = 1, std::string device = std::string(64, 'a')) {
  std::string text = R"({"device":")" + device + R"(","profiles":{)";
  for (int i = 0; i < count; ++i) text += std::string(i ? "," : "") + profile_json("p" + std::to_string(i), face_bytes);
  text += R"(},"main_profile":"p5","main_initialized":true,"seen":{)";
  for (int i = 0; i < count; ++i) {
    if (i == 5) continue;
    text += std::string(i ? "," : "") + R"("p)" + std::to_string(i) + R"(":)" + std::to_string(1000 + i);
  }
  return text + "}}";
}

// What the bound keeps of players_json(count): the main player and the
// most recently seen.
void expect_cut(const Memory& memory, int count) {
  ASSERT_EQ(memory.profiles.size(), kRemembered);
  EXPECT_TRUE(memory.profiles.contains("p5"));
  for (int i = count - static_cast<int>(kRemembered) + 1; i < count; ++i)
    EXPECT_TRUE(memory.profiles.contains("p" + std::to_string(i))) << i;
  EXPECT_EQ(memory.main_profile, "p5");
  EXPECT_EQ(memory.seen.size(), kRemembered - 1);
}

// A load that has to save (a new device identity, a record cut down to the
// bound) on a full disk still gives the whole record, says once that it
// could not save, and leaves the file as it was; with room again, the next
// change saves the record it gave.
TEST(PlayersFileEdges, AFullDiskAtTheStartStillGivesTheWholeRecord) {
  test_support::TempDir dir;
  test_support::SmallFilesystem disk(dir / "disk", 4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file yet
    std::size_t profiles;
  };
  const Case cases[] = {
      {"no file yet", std::nullopt, 0},
      {"no device id", players_json(3, 1, ""), 3},
      {"70 remembered players", players_json(70), kRemembered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = disk.path() / "players.json";
    std::filesystem::remove(file);
    if (c.file) std::ofstream(file) << *c.file;
    disk.fill();
    logging::CaptureSink capture;
    auto memory = Memory::load(file);
    ASSERT_TRUE(memory) << memory.error().text;
    EXPECT_EQ(memory->device.size(), 64u);
    EXPECT_EQ(memory->profiles.size(), c.profiles);
    EXPECT_EQ(capture.find(kCouldNotSave).size(), 1u);
    EXPECT_EQ(c.file ? test_support::read_all(file) : "", c.file ? *c.file : "");
    EXPECT_EQ(std::filesystem::exists(file), c.file.has_value());
    // Saving in the background, it goes on failing without a word more,
    // and says once that it works again.
    memory->write_in_background();
    const Profile added{.id = "new", .username = "N", .avatar = "x"};
    ASSERT_TRUE(memory->set(added, true));
    memory->writer->flush();
    EXPECT_EQ(capture.find(kCouldNotSave).size() + capture.find(kWriterCouldNot).size(), 1u);
    disk.free();
    ASSERT_TRUE(memory->set(added, true));
    memory->writer->flush();
    EXPECT_EQ(capture.find("the remembered players are saved again").size(), 1u);
    auto again = Memory::load(file);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->device, memory->device);
    EXPECT_EQ(again->profiles.size(), std::min(c.profiles + 1, kRemembered));
  }
}

// 3,000 remembered players with 24 KB faces (about 72 MB, past what is
// read whole): cut down to the bound as it is read, and the cut saved.
TEST(PlayersFileEdges, AFileLargerThanIsReadWholeIsCutDownToTheBound) {
  test_support::TempDir dir;
  constexpr int kCount = 3000;
  const auto file = dir.write("players.json", players_json(kCount, 24 << 10));
  ASSERT_GT(std::filesystem::file_size(file), std::uintmax_t{64} << 20);
  auto memory = Memory::load(file);
  ASSERT_TRUE(memory) << memory.error().text;
  expect_cut(*memory, kCount);
  EXPECT_EQ(memory->profiles.at("p2999").avatar.size(), std::size_t{24} << 10);
  EXPECT_LT(std::filesystem::file_size(file), std::uintmax_t{2} << 20) << "the cut is saved";
  EXPECT_EQ(*Memory::load(file), *memory);
}

// Saves that keep failing are said once, and once more with their count
// when a save lands again.
TEST(PlayersFileEdges, SavesThatKeepFailingAreToldOnceAndOnceMoreWhenTheyLandAgain) {
  test_support::TempDir dir;
  auto memory = Memory::load(dir / "players.json");
  ASSERT_TRUE(memory);
  std::atomic<bool> full = true;
  memory->write_in_background([&](std::string_view) -> std::expected<void, platform::Error> {
    if (full) return std::unexpected(platform::Error{platform::ErrorKind::os, 28, "No space left on device"});
    return {};
  });
  logging::CaptureSink capture;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(memory->set(Profile{.id = "p" + std::to_string(i), .username = "N", .avatar = "x"}, true));
    memory->writer->flush();
  }
  full = false;
  ASSERT_TRUE(memory->set(Profile{.id = "last", .username = "N", .avatar = "x"}, true));
  memory->writer->flush();
  ASSERT_TRUE(memory->set(Profile{.id = "later", .username = "N", .avatar = "x"}, true));
  memory->writer->flush();
  auto failing = capture.find(kWriterCouldNot);
  ASSERT_EQ(failing.size(), 1u);
  EXPECT_EQ(failing[0].field("error"), "No space left on device");
  auto again = capture.find("the remembered players are saved again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].field("failed"), "20");
}

}  // namespace
}  // namespace joviad::local_web::memory
