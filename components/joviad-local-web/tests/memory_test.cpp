#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "joviad/local_web/memory/memory.hpp"
#include "json/read.hpp"
#include "test_support/temp_dir.hpp"

namespace joviad::local_web::memory {
namespace {

Profile profile(std::string id) { return Profile{.id = id, .username = "name-" + id, .avatar = "face"}; }

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(PlayersFile, PathFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::string path;
  };
  const Case cases[] = {
      {{{"JOVIAD_PLAYER_MEMORY", "rel/p.json"}, {"HOME", "/h"}}, "rel/p.json"},
      {{{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/l/joviad/players.json"},
      {{{"LOCALAPPDATA", ""}, {"HOME", "/h"}}, "/h/.local/share/joviad/players.json"},  // empty counts as unset
      {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/joviad/players.json"},
      {{{"HOME", "/h"}}, "/h/.local/share/joviad/players.json"},
  };
  for (const auto& c : cases) {
    auto found = path([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    ASSERT_TRUE(found) << c.path;
    EXPECT_EQ(found->string(), c.path);
  }
}

TEST(PlayersFile, FirstLoadWritesANewDeviceWithMode0600) {
  test_support::TempDir dir;
  auto file = dir / "deep/folder/players.json";
  auto memory = Memory::load(file);
  ASSERT_TRUE(memory) << memory.error().text;
  auto text = test_support::read_all(file);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{"device":"[0-9a-f]{64}","profiles":\{\},)"
                                                R"("main_profile":null,"main_initialized":false\})")))
      << text;
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_FALSE(std::filesystem::exists(dir / "deep/folder/players.tmp"));
  // Loaded again, nothing changes.
  auto again = Memory::load(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->device, memory->device);
  EXPECT_EQ(test_support::read_all(file), text);
}

TEST(PlayersFile, ReadsTheFileForm) {
  test_support::TempDir dir;
  struct Case {
    std::string text;
    bool reads;
    bool rewritten = false;
  };
  const Case cases[] = {
      {R"({"device":"","profiles":{}})", true, true},  // a new device, saved at once
      {R"({"device":"ab","profiles":{"p":{"id":"p","username":"A","avatar":"x"}},"extra":1})", true},
      {R"({"device":"ab"})", false},
      {R"({"device":"ab","profiles":{},"device":"cd"})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    auto file = dir.write("players.json", c.text);
    auto memory = Memory::load(file);
    EXPECT_EQ(memory.has_value(), c.reads) << c.text;
    EXPECT_EQ(test_support::read_all(file) != c.text, c.rewritten) << c.text;
    if (memory) {
      EXPECT_FALSE(memory->main_initialized);
      EXPECT_FALSE(memory->main_profile);
    }
  }
  auto read = Memory::load(dir.write("players.json", R"({"device":"ab","profiles":{"p":{"id":"p","username":"A","avatar":"x"}}})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->profiles.at("p").skin_color, "#f5e9be");
  // A folder in the file's place is an error, not an empty memory.
  EXPECT_FALSE(Memory::load(dir.path()));
}

TEST(PlayersFile, ChangesFollowTheMainPlayerRules) {
  test_support::TempDir dir;
  auto memory = *Memory::load(dir / "players.json");
  const auto a = profile("a");
  const auto b = profile("b");

  // The first linked profile becomes the main player and is remembered.
  ASSERT_TRUE(memory.linked(a, std::nullopt));
  EXPECT_EQ(memory.main_profile, "a");
  EXPECT_TRUE(memory.main_initialized);
  EXPECT_TRUE(memory.profiles.contains("a"));
  // Afterwards no choice changes nothing; a choice remembers or forgets.
  ASSERT_TRUE(memory.linked(b, std::nullopt));
  EXPECT_FALSE(memory.profiles.contains("b"));
  ASSERT_TRUE(memory.linked(b, true));
  EXPECT_TRUE(memory.profiles.contains("b"));
  // Not the main player: main false changes nothing.
  ASSERT_TRUE(memory.main_player(b, false));
  EXPECT_EQ(memory.main_profile, "a");
  EXPECT_TRUE(memory.profiles.contains("b"));
  // Forgetting the main player clears it, still decided.
  ASSERT_TRUE(memory.set(a, false));
  EXPECT_FALSE(memory.main_profile);
  EXPECT_FALSE(memory.profiles.contains("a"));
  EXPECT_TRUE(memory.main_initialized);
  ASSERT_TRUE(memory.main_player(b, true));
  EXPECT_EQ(memory.main_profile, "b");
  // The file holds what the record holds.
  EXPECT_EQ(*Memory::load(dir / "players.json"), memory);

  // Declining on a fresh host settles the question without remembering.
  test_support::TempDir other;
  auto fresh = *Memory::load(other / "players.json");
  ASSERT_TRUE(fresh.linked(a, false));
  EXPECT_TRUE(fresh.main_initialized);
  EXPECT_FALSE(fresh.main_profile);
  EXPECT_TRUE(fresh.profiles.empty());
}

// Past kRemembered the least recently seen profile is forgotten, never the
// main player nor the one being remembered; a file holding more (from a
// flood before there was a bound) is cut down at load.
TEST(PlayersFile, RemembersABoundedNumberLeastRecentlySeenFirst) {
  test_support::TempDir dir;
  auto memory = *Memory::load(dir / "players.json");
  ASSERT_TRUE(memory.main_player(profile("main"), true));
  for (std::size_t i = 1; i < kRemembered; ++i) ASSERT_TRUE(memory.set(profile("p" + std::to_string(i)), true));
  ASSERT_EQ(memory.profiles.size(), kRemembered);
  memory.seen["main"] = 1;  // seen longest ago of all
  memory.seen["p7"] = 2;
  memory.seen["p9"] = 3;
  ASSERT_TRUE(memory.set(profile("new"), true));
  EXPECT_EQ(memory.profiles.size(), kRemembered);
  EXPECT_FALSE(memory.profiles.contains("p7"));
  EXPECT_TRUE(memory.profiles.contains("main"));
  EXPECT_TRUE(memory.profiles.contains("new"));
  EXPECT_FALSE(memory.seen.contains("p7"));
  // Posting p9 again makes it recent: the next one forgotten is another.
  ASSERT_TRUE(memory.set(profile("p9"), true));
  ASSERT_TRUE(memory.set(profile("newer"), true));
  EXPECT_TRUE(memory.profiles.contains("p9"));
  EXPECT_EQ(memory.profiles.size(), kRemembered);
  EXPECT_EQ(*Memory::load(dir / "players.json"), memory);

  std::string flood = R"({"device":"ab","profiles":{)";
  for (int i = 0; i < 500; ++i) {
    flood += (i ? "," : "") + std::string(R"("f)") + std::to_string(i) + R"(":{"id":"f)" + std::to_string(i) +
             R"(","username":"F","avatar":"x"})";
  }
  flood += R"(},"main_profile":"f3","main_initialized":true,"seen":{"f499":100}})";
  auto file = dir.write("flood.json", flood);
  auto cut = Memory::load(file);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->profiles.size(), kRemembered);
  EXPECT_TRUE(cut->profiles.contains("f3"));
  EXPECT_TRUE(cut->profiles.contains("f499"));
  EXPECT_EQ(Memory::load(file)->profiles.size(), kRemembered) << "the cut is saved";
}

TEST(PlayersFile, AFailedSaveChangesNeitherFileNorRecord) {
  test_support::TempDir dir;
  auto memory = *Memory::load(dir / "players.json");
  const auto before = memory;
  const auto text = test_support::read_all(dir / "players.json");
  // The temporary cannot be written: a folder holds its name.
  std::filesystem::create_directory(dir / "players.tmp");
  EXPECT_FALSE(memory.set(profile("a"), true));
  EXPECT_FALSE(memory.main_player(profile("a"), true));
  EXPECT_EQ(memory, before);
  EXPECT_EQ(test_support::read_all(dir / "players.json"), text);
}

}  // namespace
}  // namespace joviad::local_web::memory
