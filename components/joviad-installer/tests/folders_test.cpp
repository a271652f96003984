/*
 * Checks how builds are laid out, recognised, cleaned up and launched on disk, plus the acceptance
 * rules for a published catalog. The helpers make a catalog entry with a "mac" download and a
 * finished build of it: a version folder holding a file to run, a marker and, optionally, a saved
 * copy of the entry. The folder tests then damage or re-date those pieces in a temporary folder
 * and ask which build is still found. The launch tests touch no disk and compare the resulting
 * specs with literal ones.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <string>

#include "test_support/https_server.hpp"
#include "test_support/temp_dir.hpp"
#include "joviad/installer/catalog_refresh.hpp"
#include "joviad/installer/folders.hpp"

using namespace std::string_view_literals;

using namespace joviad::installer;
using joviad::catalog::CatalogEntry;
using joviad::catalog::Download;
using joviad::catalog::RuntimeArgument;

namespace {

const std::string kSha(64, 'a');

// The id is fixed to "g", so builds made from these entries share the folder games/g and differ by
// digest. The title tells their saved entries apart.
CatalogEntry entry_with(const std::string& sha, const std::string& title = "Game") {
  CatalogEntry e;
  e.id = "g";
  e.title = title;
  e.players = {.min = 2, .max = 4};
  e.downloads["mac"] = Download{.url = "https://h/g.tgz", .sha256 = sha, .entrypoint = "bin/run"};
  return e;
}

// A finished build of `e` in its version folder.
fs::path install(const fs::path& games, const CatalogEntry& e, bool with_entry = true) {
  const Download& d = *e.auto_download_here();
  fs::path dir = version_dir(games, e, d);
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin/run") << "#!";
  std::ofstream(dir / kMarkerFile) << write_marker({d.sha256, d.url});
  // Skipping this gives a build that is complete except for its saved entry, which
  // available_installed needs in order to offer it.
  if (with_entry) remember_entry(dir, e);
  return dir;
}

// Takes whole seconds since the epoch. ASSERT_EQ needs a function returning void, and a failure
// here leaves this helper, not the calling test.
void set_mtime(const fs::path& path, time_t when) {
  struct utimbuf times {when, when};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

}  // namespace

TEST(InstallFolders, NamesAndMarkers) {
  EXPECT_EQ(plain_file_name("https://h/a/run.bin?x=1"), "run.bin?x=1");
  // The sv suffix keeps the embedded NULs. As plain C strings these would end early, and
  // "run\0.sh" would turn into the usable name "run".
  const std::initializer_list<std::string_view> unusable = {
      "https://h/", "https://h/.", "https://h/..", "https://h/..\0"sv, "https://h/run\0.sh"sv, "https://h/run\r"};
  for (std::string_view url : unusable)
    EXPECT_EQ(plain_file_name(url), "game") << testing::PrintToString(std::string(url));
  EXPECT_EQ(plain_file_name("no-slash"), "no-slash");

  EXPECT_EQ(write_marker({"AB", "https://h/\"x\""}), R"({"sha256":"AB","url":"https://h/\"x\""})");
  EXPECT_TRUE(read_marker(R"({"url":"u","extra":1,"sha256":"s"})"));
  // The array form goes by position, digest then url, so it must have exactly those two items,
  // while the object form accepts unknown keys.
  EXPECT_TRUE(read_marker(R"(["s","u"])"));
  EXPECT_FALSE(read_marker(R"({"sha256":"s"})"));
  EXPECT_FALSE(read_marker(R"({"sha256":"s","sha256":"s","url":"u"})"));
  EXPECT_FALSE(read_marker(R"(["s","u","x"])"));

  EXPECT_EQ(install_dir(std::nullopt, std::nullopt), fs::path("./joviad/games"));
  EXPECT_EQ(install_dir(std::nullopt, "/h"), fs::path("/h/Library/Application Support/joviad/games"));
  EXPECT_EQ(install_dir("/mine", "/h"), fs::path("/mine"));
  // An empty folder that is set still counts as set: it wins over the home folder instead of
  // falling back to it.
  EXPECT_EQ(install_dir("", "/h"), fs::path(""));
}

TEST(InstallFolders, InstallCheckAndNewestUsableBuild) {
  test_support::TempDir temp;
  const fs::path& games = temp.path();
  // The digest is given in upper case and the folder comes out in lower case, so both spellings
  // lead to the same build.
  CatalogEntry current = entry_with(std::string(64, 'C'));
  fs::path dir = install(games, current);
  EXPECT_EQ(dir, games / "g" / std::string(64, 'c'));
  auto installed = already_installed(current, games);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->executable, dir / "bin/run");

  // The entry file is never rewritten.
  remember_entry(dir, entry_with(std::string(64, 'C'), "Other"));
  EXPECT_EQ(test_support::read_all(dir / kEntryFile), joviad::catalog::write_entry(current));

  // A marker of another digest, or a file to run that is a folder: not installed.
  std::ofstream(dir / kMarkerFile) << write_marker({kSha, "u"});
  EXPECT_FALSE(cached_artifact(dir, *current.auto_download_here()));
  // Puts a matching marker back first, so that the folder at bin/run is what causes the next
  // refusal.
  std::ofstream(dir / kMarkerFile) << write_marker({std::string(64, 'c'), "u"});
  fs::remove(dir / "bin/run");
  fs::create_directory(dir / "bin/run");
  EXPECT_FALSE(cached_artifact(dir, *current.auto_download_here()));

  // Older builds: the newest entry file is tried first; one without an entry file never.
  fs::path a = install(games, entry_with(std::string(64, 'a'), "A"));
  fs::path b = install(games, entry_with(std::string(64, 'b'), "B"));
  install(games, entry_with(std::string(64, 'd'), "D"), false);
  // Explicit times make the order certain, as files written moments apart could tie. The entry
  // file of the "c" build is newer than both, but its bin/run is now a folder, so the search has
  // to pass over it.
  set_mtime(a / kEntryFile, 1000);
  set_mtime(b / kEntryFile, 2000);
  auto newest = available_installed(current, games);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->dir, b);
  // Without its file to run, b stops being usable although its entry file is still the newer one,
  // and the search goes on to a.
  fs::remove(b / "bin/run");
  newest = available_installed(current, games);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->dir, a);
}

// An install killed while unpacking leaves a ".staging-" folder holding the
// archive's own entry file, newer than any build's: it is never taken for a
// build, and start-up removes it (but not the staging of an install of this
// run).
TEST(InstallFolders, InterruptedInstallLeftovers) {
  test_support::TempDir temp;
  const fs::path& games = temp.path();
  CatalogEntry current = entry_with(std::string(64, 'c'));
  fs::path newer = install(games, entry_with(std::string(64, 'b'), "B"));
  fs::path older = install(games, entry_with(std::string(64, 'a'), "A"));
  set_mtime(older / kEntryFile, 1000);
  set_mtime(newer / kEntryFile, 2000);
  fs::path leftover = games / "g" / ".staging-0f6b1c52-7d0e-4c4e-9a55-8d1f3bb1c0aa";
  fs::create_directories(leftover / "bin");
  // Written just now, so by date alone this entry file would beat the builds dated 1000 and 2000.
  std::ofstream(leftover / kEntryFile) << joviad::catalog::write_entry(entry_with(std::string(64, 'a'), "A"));
  fs::path download = games / "g" / ".download-5d7f1b2e-0000-4000-8000-000000000000";
  std::ofstream(download) << "partial";
  fs::path runtime_leftover = games / ".runtimes" / "lua" / ".staging-1";
  fs::create_directories(runtime_leftover);
  fs::path this_run = games / "g" / ".staging-2";  // an install under way now
  fs::create_directories(this_run);

  auto chosen = available_installed(current, games);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->dir, newer);

  // Dates the leftovers long before this process started, while this_run keeps its fresh time;
  // that difference decides what is removed. It has to come after the folders are filled, because
  // adding a file to a folder updates the folder's own time.
  for (const auto& path : {leftover, download, runtime_leftover}) set_mtime(path, 3000);
  remove_install_leftovers(games);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(download));
  EXPECT_FALSE(fs::exists(runtime_leftover));
  EXPECT_TRUE(fs::exists(this_run));
  EXPECT_TRUE(fs::exists(newer / "bin/run"));
  EXPECT_TRUE(fs::exists(older / "bin/run"));
}

TEST(InstallFolders, ShelfEntryAndLaunchSpecs) {
  CatalogEntry e = entry_with(kSha);
  e.players.best = 3;
  e.players.play_with = joviad::catalog::PlayWith::ControllerOrPhone;
  InstalledGame plain{.dir = "/g/v", .executable = "/g/v/run", .runtime = std::nullopt};
  auto meta = game_meta(e, plain);
  EXPECT_EQ(meta.players, "2\u20134 (3)");
  EXPECT_EQ(meta.best_players, 3);
  EXPECT_EQ(meta.play_with, joviad::protocol::PlayWith::ControllerOrPhone);
  EXPECT_EQ(meta.launch, (joviad::protocol::LaunchSpec{"/g/v/run", {}, "/g/v", {}}));
  e.players.best.reset();
  EXPECT_EQ(game_meta(e, plain).players, "2\u20134");

  // With a runtime, the runtime becomes the command and the script its argument. The working
  // folder is the one holding the script, /g/v/bin, not the version folder /g/v.
  InstalledGame nested{.dir = "/g/v", .executable = "/g/v/bin/main.js",
                       .runtime = InstalledGame::Runtime{"/r/node", RuntimeArgument::EntryPoint}};
  EXPECT_EQ(nested.launch_spec(), (joviad::protocol::LaunchSpec{"/r/node", {"/g/v/bin/main.js"}, "/g/v/bin", {}}));
  nested.runtime->argument = RuntimeArgument::GameDirectory;
  EXPECT_EQ(nested.launch_spec(), (joviad::protocol::LaunchSpec{"/r/node", {"/g/v/bin"}, "/g/v/bin", {}}));
  InstalledGame bad_bytes{.dir = "/g/\xff", .executable = "/g/\xff/run", .runtime = std::nullopt};
  EXPECT_EQ(bad_bytes.launch_spec().cwd, "/g/\xEF\xBF\xBD");
  // One U+FFFD per ill-formed sequence (its maximal subpart), not per byte.
  InstalledGame cut{.dir = "/g/\xE2\x82", .executable = "/g/\xE2\x82/\xF0\x9F\x8E-\xC0\xAF", .runtime = std::nullopt};
  EXPECT_EQ(cut.launch_spec().cwd, "/g/\xEF\xBF\xBD");
  // E2 82 and F0 9F 8E are each the cut-off start of a longer sequence and give one U+FFFD apiece.
  // C0 cannot start a valid sequence and AF cannot stand alone, so that pair gives two.
  EXPECT_EQ(cut.launch_spec().command, "/g/\xEF\xBF\xBD/\xEF\xBF\xBD-\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(CatalogRefresh, PublishedCatalogCheck) {
  joviad::catalog::PublishedCatalog published{1, std::string(64, 'F'), {entry_with(kSha)}};
  EXPECT_TRUE(catalog_refresh::validate(published));
  published.revision = std::string(63, 'f');
  EXPECT_EQ(catalog_refresh::validate(published).error().display(), "Invalid catalog revision");
  // The revision is still 63 characters long here, so this message shows that the schema is
  // checked first.
  published.schema = 2;
  EXPECT_EQ(catalog_refresh::validate(published).error().display(), "Unsupported catalog schema");
  published.schema = 1;
  // The bad revision stays in place, so the entries are evidently checked before it. The new entry
  // repeats the id "g" and has a malformed digest, and both problems are joined in one message.
  published.games.push_back(entry_with("xyz"));
  EXPECT_EQ(catalog_refresh::validate(published).error().display(),
            "mac sha256 must be 64 hex chars; g: duplicate or protected hosted entry");
}
