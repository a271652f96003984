/*
 * Exercises a store of per-game setting declarations kept in a JSON file. Each test opens the
 * store on a path in a temporary folder, hands it declarations through remember, and checks what
 * reached the disk. A write may still be waiting when remember returns, so remembered settings are
 * looked for only after flush or after the store is destroyed.
 */
#include "joviad/daemon/host/known_settings.hpp"

#include <gtest/gtest.h>

#include "joviad/protocol/codecs/json.hpp"
#include "log/capture.hpp"
#include "temp_dir.hpp"

namespace joviad::daemon {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::TempDir;

std::vector<protocol::SettingSpec> specs(std::string key, std::int64_t default_value = 3) {
  protocol::SettingSpec spec;
  spec.key = std::move(key);
  spec.label = "Laps";
  spec.kind.variant = protocol::SettingKind::Number{default_value, 1, 9};
  return {spec};
}

TEST(KnownSettings, RemembersAndForgetsThroughTheFile) {
  TempDir dir;
  auto path = dir / "deep/joviad/game-settings.json";  // folders made on the first write
  auto known = KnownSettings::open(path);
  EXPECT_TRUE(known.games().empty());
  EXPECT_TRUE(known.remember("rally", specs("laps")));
  EXPECT_FALSE(known.remember("rally", specs("laps")));  // unchanged: no second write
  EXPECT_TRUE(known.remember("quiz", specs("rounds")));
  known.flush();
  auto read = protocol::read_declarations(read_all(path));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 2u);
  EXPECT_EQ(read->at("rally"), specs("laps"));
  // The game remembered second stands first, so the file is ordered by name and not by arrival.
  EXPECT_TRUE(read_all(path).starts_with("{\n  \"quiz\": [\n    {\n      \"key\": \"rounds\""));  // two-space pretty
  EXPECT_FALSE(read_all(path).ends_with("\n"));
  EXPECT_FALSE(fs::exists(dir / "deep/joviad/game-settings.json.tmp"));

  // An empty list forgets the game: it counts as a change, and after reopening the key is gone
  // rather than left with no settings.
  EXPECT_TRUE(known.remember("rally", {}));
  known.flush();
  auto reopened = KnownSettings::open(path);
  EXPECT_EQ(reopened.games().size(), 1u);
  EXPECT_TRUE(reopened.games().contains("quiz"));
}

TEST(KnownSettings, MalformedFilesStartEmptyAndAreReplaced) {
  TempDir dir;
  for (const char* content : {"[]", R"({"a":[]} trailing)", "{"}) {
    auto path = dir.write("game-settings.json", content);
    auto known = KnownSettings::open(path);
    EXPECT_TRUE(known.games().empty()) << content;
    // Opening leaves the bad file as it was; only the write after remember replaces it.
    EXPECT_EQ(read_all(path), content);
    known.remember("g", specs("k"));
    known.flush();
    EXPECT_TRUE(protocol::read_declarations(read_all(path))) << content;
  }
}

// A failed write is logged; the next successful one brings the file up to
// date with everything remembered meanwhile.
TEST(KnownSettings, AFailedWriteIsLoggedAndMadeUpForLater) {
  TempDir dir;
  auto path = dir / "game-settings.json";
  // A folder of that name cannot be opened for writing, so the write fails before the real file is
  // made.
  std::filesystem::create_directory(dir / "game-settings.json.tmp");  // in the way of the temporary
  auto known = KnownSettings::open(path);
  logging::CaptureSink capture;
  known.remember("rally", specs("laps"));
  known.flush();
  auto warned = capture.find("could not remember game settings");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].field("error"));
  EXPECT_NE(warned[0].field("path")->find("game-settings.json"), std::string::npos);
  EXPECT_FALSE(fs::exists(path));
  fs::remove(dir / "game-settings.json.tmp");
  // Only quiz is new here, yet rally must be in the file too: a write carries the whole store, not
  // just the latest change.
  known.remember("quiz", specs("rounds"));
  known.flush();
  auto read = protocol::read_declarations(read_all(path));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 2u);
}

TEST(KnownSettings, TheLatestOfManyQuickDeclarationsWins) {
  TempDir dir;
  auto path = dir / "game-settings.json";
  {
    auto known = KnownSettings::open(path);
    for (int i = 1; i <= 200; ++i) known.remember("g", specs("k", i));
  }  // closing writes what is still waiting
  auto read = protocol::read_declarations(read_all(path));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at("g"), specs("k", 200));
}

}  // namespace
}  // namespace joviad::daemon
