/*
 * Exercises the loading of a game library from a JSON file, from text to finished entries. The
 * tests write small libraries into a temporary folder, load them, and check the order of games,
 * the error kinds and texts, the artwork turned into data URIs, and the launch paths resolved
 * against the library's folder. Artwork that cannot be used costs a game only its picture and a
 * warning, while malformed JSON or a missing id fails the whole load. The built-in demo library,
 * the filling in of catalog art and the relative path check are called directly.
 */
#include "joviad/daemon/library.hpp"

#include <gtest/gtest.h>

#include "encoding/base64.hpp"
#include "log/capture.hpp"
#include "temp_dir.hpp"

namespace joviad::daemon {
namespace {

using testing::TempDir;

// The smallest PNG the artwork check takes: signature and IHDR, padded.
std::string png(std::uint32_t width, std::uint32_t height, std::size_t size = 33) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  // The explicit length keeps the zero bytes, at which a plain literal would end. The 0x0d is the
  // chunk's length of 13: four bytes each for width and height, and the five that follow them.
  bytes += std::string("\0\0\0\x0dIHDR", 8);
  for (std::uint32_t v : {width, height}) {
    // PNG stores numbers with the highest byte first, so a width of 200 becomes 00 00 00 c8.
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  bytes += std::string("\x08\x06\0\0\0", 5);
  // Zeros stand in the checksum's place, so this header passes only while the artwork check does
  // not verify it. With them the header comes to 8 + 8 + 8 + 5 + 4 = 33 bytes.
  bytes += std::string(4, '\0');
  // Taking the larger size means a small request can pad the header but never cut it.
  bytes.resize(std::max(size, bytes.size()), '\0');
  return bytes;
}

TEST(Library, ByteOrderMarkIsSkippedAndOrderKept) {
  TempDir dir;
  std::string body = R"([{"id":"a","title":"A"},{"id":"b","title":"B","launch":{"command":"./b"}}])";
  auto plain = load_library((dir.write("plain.json", body)).string());
  auto marked = load_library((dir.write("marked.json", "\xEF\xBB\xBF" + body)).string());
  ASSERT_TRUE(plain && marked);
  EXPECT_EQ(*plain, *marked);
  ASSERT_EQ(plain->size(), 2u);
  EXPECT_EQ((*plain)[1].launch->command, (dir / "b").string());
  auto empty = load_library(dir.write("empty.json", "[]").string());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Library, BadFilesFailWithTheirPath) {
  TempDir dir;
  auto path = dir.write("bad.json", R"([{"title":"no id"}])").string();
  auto bad = load_library(path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::invalid_data);
  EXPECT_TRUE(bad.error().message.starts_with("bad library file " + path + ": ")) << bad.error().message;
  auto trailing = load_library(dir.write("trailing.json", "[] x").string());
  EXPECT_FALSE(trailing);
  // The byte ff occurs nowhere in UTF-8, so this file is refused as text, with a different message
  // from that for bad JSON.
  auto binary = dir.write("binary.json", "[\"\xff\"]").string();
  auto not_text = load_library(binary);
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().kind, ErrorKind::invalid_data);
  EXPECT_EQ(not_text.error().message,
            "cannot read the library file " + binary + " (JOVIAD_LIBRARY): it is not UTF-8 text");
  auto missing = load_library((dir / "missing.json").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::io);
  EXPECT_EQ(missing.error().debug_string(),
            "cannot read the library file " + (dir / "missing.json").string() +
                " (JOVIAD_LIBRARY): No such file or directory. Name an existing library file (a relative path is "
                "taken from the folder the daemon starts in, " +
                std::filesystem::current_path().string() +
                "), such as docs/sample-library.json, or unset JOVIAD_LIBRARY");
}

// A file that is no library is refused in plain words: where, what stands
// there, and what the file must be; shown as it is after "Error: ".
TEST(Library, RefusalsSayWhatTheFileMustBeWithLineAndColumn) {
  TempDir dir;
  struct Case {
    const char* body;
    const char* said;
  };
  const Case cases[] = {
      {R"({"id":"a","title":"A"})", "line 1, column 0: an object {…} stands where a list […] belongs"},
      {"[\n  {\"title\":\"no id\"}]", "line 2, column 19: a game has no \"id\""},
      {R"([{"id":5,"title":"A"}])", "line 1, column 8: a number stands where a text in quotes belongs"},
      {"[\n{\"id\":\"a\",", "line 2, column 10: the file ends before the list is closed"},
  };
  for (const auto& c : cases) {
    auto path = dir.write("bad.json", c.body).string();
    auto bad = load_library(path);
    ASSERT_FALSE(bad) << c.body;
    std::string shown = bad.error().debug_string();
    EXPECT_TRUE(shown.starts_with("bad library file " + path + ": ")) << shown;
    EXPECT_NE(shown.find(c.said), std::string::npos) << shown;
    EXPECT_NE(shown.find("A library file is a JSON list of games"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Custom"), std::string::npos) << shown;
  }
  auto empty = load_library("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().debug_string().rfind("JOVIAD_LIBRARY is set but empty", 0), 0u);
}

TEST(Library, ArtworkBecomesDataUrisOrIsDropped) {
  TempDir dir;
  std::string cover = png(200, 200, 500);
  dir.write("art/cover.png", cover);
  dir.write("art/photo.jpg", "\xFF\xD8\xFF\xE0 not a png");
  // The header is as valid as the cover's; only the padding to 300 KiB makes this one too large.
  dir.write("art/huge.png", png(100, 100, 300 * 1024));
  auto path = dir.write("library.json", R"([
    {"id":"kept","title":"K","cover":"https://example.com/c.png","icon":"data:x","screenshot":"./art/cover.png"},
    {"id":"up","title":"U","cover":"../art/cover.png"},
    {"id":"abs","title":"A","cover":"/etc/passwd"},
    {"id":"jpeg","title":"J","cover":"art/photo.jpg"},
    {"id":"huge","title":"H","cover":"art/huge.png"},
    {"id":"missing","title":"M","cover":"art/none.png"},
    {"id":"cut","title":"C","cover":"art/cover.png\u0000.txt"},
    {"id":"icons","title":"I","icon":"art/none.png","screenshot":"art/photo.jpg"}])");
  logging::CaptureSink capture;
  auto games = load_library(path.string());
  ASSERT_TRUE(games);
  const auto& kept = (*games)[0];
  EXPECT_EQ(kept.cover, "https://example.com/c.png");
  EXPECT_EQ(kept.icon, "data:x");
  std::vector<std::uint8_t> bytes(cover.begin(), cover.end());
  EXPECT_EQ(kept.screenshot, "data:image/png;base64," + encoding::encode_base64(bytes));
  // The last game never had a cover; its icon and screenshot are checked below.
  for (std::size_t i = 1; i < games->size(); ++i) EXPECT_FALSE((*games)[i].cover) << (*games)[i].id;
  EXPECT_FALSE(games->back().icon);
  EXPECT_FALSE(games->back().screenshot);
  // One text for every kind of artwork.
  auto warnings = capture.find("cover unavailable; using title/color fallback");
  // Six games lose a cover and the last loses both an icon and a screenshot, which makes 8
  // warnings, in library order.
  ASSERT_EQ(warnings.size(), 8u);
  EXPECT_EQ(warnings[7].field("game"), "GameId(\"icons\")");
  EXPECT_EQ(warnings[0].field("game"), "GameId(\"up\")");
}

TEST(Library, DemoLibraryHasOneGame) {
  auto demo = demo_library();
  ASSERT_EQ(demo.size(), 1u);
  EXPECT_EQ(demo[0].id, "demo-game");
  // The literal is split because the hex escape would otherwise take the 4 as one more digit.
  EXPECT_EQ(demo[0].players, "1\xE2\x80\x93" "4");
  EXPECT_EQ(demo[0].best_players, 2);
}

TEST(Library, CatalogArtFillsOnlyMissingArtwork) {
  std::vector<protocol::GameMeta> library(2);
  library[0].id = "a";
  library[0].cover = "mine";
  library[0].icon = "";
  library[1].id = "b";
  // Only the first game has an entry, so the second shows that art is matched by id.
  std::vector<catalog::CatalogEntry> entries(1);
  entries[0].id = "a";
  entries[0].cover = "theirs";
  entries[0].screenshot = "shot";
  add_catalog_art(library, entries);
  EXPECT_EQ(library[0].cover, "mine");
  EXPECT_FALSE(library[0].icon);  // empty text replaced by the entry's absent icon
  EXPECT_EQ(library[0].screenshot, "shot");
  EXPECT_FALSE(library[1].cover);
}

// A library's relative command and working folder are taken from the
// library file's folder, however the daemon was started and the file named,
// so a library moved with its games still starts them.
TEST(Library, LaunchPathsAreTakenFromTheLibrarysFolder) {
  TempDir dir;
  // Links are resolved because the working folder, once changed to, is reported without them, and
  // the expected paths must match it.
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  struct Case {
    const char* launch;
    std::string command;
    std::string cwd;
  };
  // A bare command name stays as written, while one with a slash is joined to the folder and
  // tidied. The test makes no bin folder, so bin/../game is folded without one on disk. With no
  // cwd the game starts in the library's folder.
  const Case cases[] = {
      {R"({"command":"python3","args":["lobby.py"]})", "python3", folder},
      {R"({"command":"./game"})", folder + "/game", folder},
      {R"({"command":"bin/../game","cwd":"work"})", folder + "/game", folder + "/work"},
      {R"({"command":"/usr/bin/env","cwd":"/srv/x"})", "/usr/bin/env", "/srv/x"},
      {R"({"command":"game","cwd":"./"})", "game", folder},
  };
  std::string body = "[";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    body += (i ? "," : "") + std::string(R"({"id":"g)") + std::to_string(i) + R"(","title":"G","launch":)" +
            cases[i].launch + "}";
  }
  dir.write("library.json", body + "]");
  // Named relative to the folder the daemon starts in, as JOVIAD_LIBRARY=docs/… is.
  const auto started_in = std::filesystem::current_path();
  std::filesystem::current_path(std::filesystem::path(folder).parent_path());
  auto games = load_library((std::filesystem::path(folder).filename() / "library.json").string());
  // Restored before the assertions, since a failing ASSERT leaves the test at once and later tests
  // would run in the wrong folder.
  std::filesystem::current_path(started_in);
  ASSERT_TRUE(games) << games.error().message;
  ASSERT_EQ(games->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].launch);
    EXPECT_EQ((*games)[i].launch->command, cases[i].command);
    EXPECT_EQ((*games)[i].launch->cwd, cases[i].cwd);
  }
}

TEST(Library, RelativePaths) {
  for (const char* safe : {"a/b.html", "./a", "a//b", ".../x", "a\\b"}) EXPECT_TRUE(relative_path(safe)) << safe;
  // A backslash counts as a separator too. A .. segment is refused even where the path would stay
  // inside, as in a/../b, whereas .../x above is an ordinary name.
  for (const char* unsafe : {"", "/a", "\\a", "a/../b", "a\\..\\b", "..", "c:x", "https://x"}) {
    EXPECT_FALSE(relative_path(unsafe)) << unsafe;
  }
}

}  // namespace
}  // namespace joviad::daemon
