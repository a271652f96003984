/*
 * Exercises the catalog rules on entries built in memory, and folder loading on real files in
 * temporary directories. The rule tests start from a minimal valid entry, break chosen fields and
 * mostly compare the complete list of messages, so wording, order and number are all fixed by
 * them. The folder tests write JSON files and call load_dir, first on a folder with several kinds
 * of fault, then on a clean one with a published catalog laid over it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "joviad/catalog/catalog.hpp"
#include "test_support/temp_dir.hpp"

using namespace std::string_view_literals;

using namespace joviad::catalog;
namespace fs = std::filesystem;

namespace {

const std::string kSha(64, 'a');

// Passes every rule as long as the id is well formed and the file name handed to validate matches
// it, so any message in a test comes from what that test changed.
CatalogEntry valid_entry(std::string id) {
  CatalogEntry e;
  e.id = std::move(id);
  e.title = "Game";
  e.players = Players{.min = 1, .max = 4};
  e.integration.level = IntegrationLevel::Planned;
  return e;
}

using test_support::TempDir;

}  // namespace

TEST(CatalogRules, EveryRowInOrder) {
  CatalogEntry e = valid_entry("Bad_Id");
  // U+3000 is the ideographic space; trimming only ASCII blanks would leave the title non-empty
  // and lose one expected message.
  e.title = " \u3000 ";
  e.players = Players{.min = 3, .max = 2, .best = 9, .play_with = PlayWith::Controller, .min_phones = 0};
  e.integration = Integration{.level = IntegrationLevel::Certified};
  // The upper-case ".ZIP" must still count as an archive, and the empty entrypoint must give both
  // the archive message and the path message.
  e.downloads["Mac"] = Download{.url = "http://x/a.ZIP", .sha256 = "abc", .entrypoint = "",
                                .runtime = RuntimeDownload{.id = "R", .url = "ftp://r", .sha256 = "x",
                                                           .entrypoint = "./run"}};
  // This build is meant to add no message: upper-case hex is valid, and the query after ".zip"
  // makes it a plain file that needs no entrypoint.
  e.downloads["linux"] = Download{.url = "https://x/b.zip?x=1", .sha256 = std::string(64, 'F')};
  // The map sorts by key, so the valid link "a" is visited before "b" despite the order written
  // here.
  e.links = {{"b", "http://b"}, {"a", "https://a"}};
  // The bare prefix is enough for the artwork rule, so the expected list has a message for the
  // icon but none for the cover.
  e.cover = "https://";
  e.icon = "http://icon";
  const std::vector<std::string> expected = {
      "id must be lowercase kebab-case",
      "filename must be Bad_Id.json",
      "title must not be empty",
      "players.max must be >= players.min",
      "players.best must be within min..=max",
      "players.min_phones must be within 1..=max",
      "players.min_phones needs a play_with that uses phones",
      "certified entries must state integration.protocol",
      "certified entries must state integration.certified_with",
      "unknown download platform 'Mac' (use linux/windows/mac)",
      "Mac download url must be https",
      "Mac sha256 must be 64 hex chars",
      "Mac download is an archive — entrypoint required (which file inside it to run)",
      "runtime id must be lowercase kebab-case",
      "runtime url must be https",
      "runtime sha256 must be 64 hex chars",
      "runtime entrypoint must be a relative path within the archive",
      "Mac entrypoint must be a relative path within the archive",
      "link 'http://b' must be https",
      "icon must be an https URL or PNG data URI (up to 256 KiB and 1024×1024)",
  };
  EXPECT_EQ(validate(e, "x.json"), expected);

  // Leading and doubled dashes are accepted in an id, so only the players and integration messages
  // are expected.
  CatalogEntry f = valid_entry("-a--b");
  f.players.min = 0;
  f.integration = Integration{.level = IntegrationLevel::Adapter, .certified_with = "v1"};
  EXPECT_EQ(validate(f, "-a--b.json"),
            (std::vector<std::string>{"players.min must be >= 1", "only certified entries may claim certified_with"}));
  // Pins that an integrated entry which also names certified_with gives no message.
  f = valid_entry("g");
  f.integration = Integration{.level = IntegrationLevel::Integrated, .protocol = 1, .certified_with = "v"};
  EXPECT_TRUE(validate(f, "g.json").empty());
}

TEST(CatalogRules, SafeEntrypointsAndArchives) {
  for (const char* ok : {"game", "bin/game.app/run", "a..b/c"}) EXPECT_TRUE(safe_entrypoint(ok)) << ok;
  // The `sv` suffix keeps the bytes after an embedded null. As a plain literal, "game\0.sh" would
  // be cut to "game", which is a valid path, and the check would fail.
  const std::initializer_list<std::string_view> bad_entrypoints = {
      "", "./game", "/game", "a/../b", "a/", "a//b", "C:game", "a\\b", "..", "..\0/game"sv, "game\0.sh"sv, "bin/\x01",
      "game\n"};
  for (std::string_view bad : bad_entrypoints)
    EXPECT_FALSE(safe_entrypoint(bad)) << testing::PrintToString(std::string(bad));
  EXPECT_TRUE(Download{.url = "https://h/x.TAR.GZ"}.is_archive());
  EXPECT_TRUE(Download{.url = "https://h/x.tgz"}.is_archive());
  EXPECT_FALSE(Download{.url = "https://h/x.zip?v=1"}.is_archive());
}

TEST(CatalogRules, HostedEntries) {
  auto lobby = valid_entry("lobby");
  auto bundled = valid_entry("b");
  bundled.bundled = "yes";
  auto a = valid_entry("a");
  auto again = valid_entry("a");
  EXPECT_TRUE(validate_published({a, valid_entry("b")}));
  // Five games give three messages. The bundled "b" is refused without claiming its id, so the
  // ordinary "b" after it passes, while the second "a" is a duplicate.
  auto refused = validate_published({lobby, bundled, valid_entry("b"), a, again});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (std::vector<std::string>{"lobby: duplicate or protected hosted entry",
                                                       "b: duplicate or protected hosted entry",
                                                       "a: duplicate or protected hosted entry"}));
}

TEST(CatalogFolder, ProblemsInOrderForABadFolder) {
  TempDir dir;
  // Written before a.json but reported after it, which shows that files are taken in sorted order.
  // The id is "a", so the file name does not match.
  dir.write("b.json", R"({"id":"a","title":"A","players":{"min":1,"max":2},"price":"free","integration":{"level":"planned"}})");
  // The number 3 stands where an object belongs. It is the 33rd character of the line, the column
  // the message has to give.
  dir.write("a.json", R"({"id":"a","title":"A","players":3})");
  dir.write("c.json", R"({"id":"a","title":"A","players":{"min":1,"max":2},"price":"free","integration":{"level":"planned"}})");
  dir.write("d.JSON", "not read");
  dir.write("notes.txt", "not read");
  // A directory whose name passes the extension filter, so that it is the read that fails.
  fs::create_directory(dir.path() / "e.json");
  auto loaded = load_dir(dir.path());
  ASSERT_FALSE(loaded);
  // The id "a" is reported as a duplicate once, from b.json and c.json; a.json never became an
  // entry and does not count. The duplicate message comes last because that check runs after all
  // files are read.
  EXPECT_EQ(loaded.error(),
            (std::vector<std::string>{"a.json: invalid type: integer `3`, expected struct Players at line 1 column 33",
                                      "b.json: filename must be a.json", "c.json: filename must be a.json",
                                      "e.json: unreadable: Is a directory", "duplicate id 'a'"}));

  auto missing = load_dir(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (std::vector<std::string>{
                                 "cannot read " + (dir.path() / "missing").string() + ": No such file or directory"}));
}

TEST(CatalogFolder, PublishedCatalogLaidOverACleanFolder) {
  TempDir dir;
  // Has both a cover and an icon, while the published game of the same id has only an icon: one
  // field for the fallback, one for the override.
  dir.write("z.json", R"({"id":"z","title":"Local","players":{"min":1,"max":2},"price":"free","integration":{"level":"planned"},"cover":"https://c","icon":"https://old"})");
  TempDir pub;
  const std::string game_z = R"({"id":"z","title":"Hosted","players":{"min":1,"max":2},"price":"free","integration":{"level":"planned"},"icon":"https://new"})";
  const std::string game_b = R"({"id":"b","title":"B","players":{"min":1,"max":2},"price":"free","integration":{"level":"planned"}})";
  pub.write("ok.json", R"({"schema":1,"revision":"r","games":[)" + game_z + "," + game_b + "]}");
  // Differs from a usable catalog in the schema number alone, so that number must be what gets it
  // passed over.
  pub.write("schema2.json", R"({"schema":2,"revision":"r","games":[)" + game_b + "]}");
  {
    auto loaded = load_dir(dir.path(), pub.path() / "ok.json");
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 2u);
    // "b" is new and is appended after "z" by the merge; finding it first shows that sorting
    // happens afterwards.
    EXPECT_EQ((*loaded)[0].id, "b");
    EXPECT_EQ((*loaded)[1].title, "Hosted");
    EXPECT_EQ((*loaded)[1].cover, "https://c");
    EXPECT_EQ((*loaded)[1].icon, "https://new");
  }
  // An unusable or absent published file must leave the local entries as they were, with no error
  // reported.
  for (const char* unusable : {"schema2.json", "missing.json"}) {
    auto loaded = load_dir(dir.path(), pub.path() / unusable);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].title, "Local");
  }
}
