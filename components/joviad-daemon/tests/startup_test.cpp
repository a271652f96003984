/*
 * Checks what start-up makes of its start byte and its StartupConfig. The Prepare cases build a
 * config over a fresh TempDir, call prepare() and read the outcome from the returned value. What
 * prepare() only logs is read through a CaptureSink, which has to exist before the call. prepare()
 * also acts beyond its result, by removing the resume file and starting background work, so the
 * order of steps inside a case matters.
 */
#include "joviad/daemon/startup.hpp"

#include <algorithm>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "joviad/catalog/catalog.hpp"
#include "joviad/installer/folders.hpp"
#include "log/capture.hpp"
#include "temp_dir.hpp"
#include "test_support/eventually.hpp"
#include "test_support/threads.hpp"

namespace joviad::daemon {
namespace {

// Feeds the bytes through a real pipe. The write end is closed before the read, so an empty input
// reaches await_start_signal as end of file instead of blocking it forever.
std::expected<void, Error> signal_of(std::string_view bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  auto result = await_start_signal(fds[0]);
  ::close(fds[0]);
  return result;
}

TEST(StartSignal, OnlyTheByteOneStarts) {
  EXPECT_TRUE(signal_of("\x01"));
  // The length is spelled out because a string_view made from the bare literal stops at the zero
  // byte: it would be empty and test the closed pipe instead.
  EXPECT_EQ(signal_of(std::string_view("\0", 1)).error().message, "Invalid startup signal");
  // The character '1' is byte 0x31, not 0x01, so it is refused like any other wrong byte.
  EXPECT_EQ(signal_of("1").error().message, "Invalid startup signal");
  // A pipe closed without a byte is told apart from a wrong byte by its error kind.
  auto closed = signal_of("");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, ErrorKind::io);
}

TEST(Prepare, LibraryLobbyAndFallbackNote) {
  testing::TempDir dir;
  auto library = dir.write("library.json", R"([{"id":"quiz","title":"Quiz"}])");
  StartupConfig config;
  config.library = library.string();
  config.no_prewarm = true;
  config.lobby = "lobby";
  config.lobby_fallback = "broken build";
  logging::CaptureSink capture;
  auto prepared = prepare(config);
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->library.size(), 1u);
  EXPECT_EQ(prepared->lobby, "lobby");
  EXPECT_FALSE(prepared->prewarm);
  auto notes = capture.find("saved lobby (or its local build) cannot run; running the packaged lobby");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].field("reason"), "broken build");
  // A library that is named but not there fails the whole call, whereas a config naming no library
  // still prepares, as the next test shows.
  config.library = (dir / "missing.json").string();
  EXPECT_FALSE(prepare(config));
}

// Start-up says once, at info, when nothing can be played (no library: the
// demo game, not built here, has no launch) and when the lobby it waits for
// is not in the library; a library that runs its lobby and a game says neither.
TEST(Prepare, SaysWhenNothingCanBePlayedOrTheLobbyIsMissing) {
  testing::TempDir dir;
  struct Case {
    std::optional<std::string> library;
    std::optional<std::string> lobby;
    std::size_t nothing_to_play;
    std::size_t lobby_missing;
  } cases[] = {
      {std::nullopt, std::nullopt, 1, 0},
      {R"([{"id":"quiz","title":"Quiz","launch":{"command":"./quiz"}}])", "lobby", 0, 1},
      {R"([{"id":"lobby","title":"Lobby","launch":{"command":"./lobby"}},)"
       R"({"id":"quiz","title":"Quiz","launch":{"command":"./quiz"}}])",
       "lobby", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library.value_or("no library"));
    StartupConfig config;
    if (c.library) config.library = dir.write("library.json", *c.library).string();
    config.no_prewarm = true;
    config.lobby = c.lobby;
    logging::CaptureSink capture;
    ASSERT_TRUE(prepare(config));
    // Compares only the start of each message, so the wording after the colon can change without
    // breaking the test.
    auto starting = [&](std::string_view text) {
      std::vector<logging::CapturedLine> found;
      for (auto& line : capture.lines()) {
        if (line.message.starts_with(text)) found.push_back(std::move(line));
      }
      return found;
    };
    auto nothing = starting("nothing to play: ");
    auto missing = starting("the night waits for a lobby that is not in the library: ");
    ASSERT_EQ(nothing.size(), c.nothing_to_play);
    ASSERT_EQ(missing.size(), c.lobby_missing);
    for (const auto& line : nothing) EXPECT_EQ(line.level, logging::Level::info);
    for (const auto& line : missing) {
      EXPECT_EQ(line.level, logging::Level::info);
      EXPECT_EQ(line.field("lobby"), c.lobby);
    }
  }
}

// The hand-over is taken only when its party reads as a carried party; a
// party that does not read drops the web server's part with it.
TEST(Prepare, TheResumeFileIsTakenWhole) {
  testing::TempDir dir;
  StartupConfig config;
  config.host_update = HostUpdate{dir / "ready.json", dir / "resume.json", dir / "splash"};
  config.library = dir.write("library.json", "[]").string();
  config.no_prewarm = true;
  struct Case {
    std::string party;
    bool taken;
  };
  // Both parties are valid JSON. The second has a string where the first has a list of players, so
  // only the shape of the party decides.
  for (const auto& c : {Case{R"({"players":[],"seats":[]})", true}, Case{R"({"players":"nobody"})", false}}) {
    // The web part is the same in both rounds, so its absence from the second result can only come
    // from the party beside it.
    dir.write("resume.json", R"({"party":)" + c.party + R"(,"web":{"room_code":"ABCD"}})");
    auto prepared = prepare(config);
    ASSERT_TRUE(prepared);
    EXPECT_TRUE(prepared->host_update);
    EXPECT_EQ(prepared->party.has_value(), c.taken) << c.party;
    EXPECT_EQ(prepared->web.has_value(), c.taken) << c.party;
    // The file is gone even when its party was refused, so a later start cannot pick it up again.
    EXPECT_FALSE(std::filesystem::exists(dir / "resume.json"));
  }
}

TEST(Prepare, InstallQueueAndCatalogRefreshNeedTheCatalogFolder) {
  testing::TempDir dir;
  StartupConfig config;
  // The catalog folder is only named here, not created; the first prepare() runs without it and
  // the second, with the same config, after it is made.
  config.host.catalog = {dir / "catalog", dir / "published.json"};
  config.host.install_dir = dir / "games";
  config.catalog_feed = "http://127.0.0.1:9/feed";  // refused before any request
  logging::CaptureSink capture;
  auto without = prepare(config);
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->prewarm);
  EXPECT_FALSE(without->install_status);
  EXPECT_TRUE(without->playtests);  // the queue takes playtest builds all the same

  std::filesystem::create_directories(dir / "catalog");
  auto with = prepare(config);
  ASSERT_TRUE(with);
  EXPECT_TRUE(with->prewarm);
  EXPECT_TRUE(with->install_status);
  // The refresh reports from its own thread, so the line may come after prepare() has returned.
  test_support::eventually([&] { return !capture.find("Keeping the offline game catalog").empty(); });
  auto kept = capture.find("Keeping the offline game catalog");
  // The capture spans both calls, so a count of one also shows that the call without the folder
  // logged no refresh.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].field("error"), "Catalog feeds require HTTPS without credentials");

  // What was prepared takes its threads with it: none outlives the night.
  with = std::unexpected(Error::other("gone"));
  // Both results have to go before the count, since threads are listed for the whole process and
  // either result could still own one.
  without = std::unexpected(Error::other("gone"));
  auto theirs = [] {
    auto names = test_support::thread_names();
    return std::count(names.begin(), names.end(), "install-queue") +
           std::count(names.begin(), names.end(), "catalog-refresh");
  };
  EXPECT_EQ(test_support::settled_at(theirs, 0), 0);
}

// The catalog's current build joins the shelf even when an older build's
// entry file is newer.
TEST(Prepare, InstalledCurrentBuildJoinsTheShelf) {
  testing::TempDir dir;
  auto entry_of = [](char digest) {
    catalog::CatalogEntry e;
    e.id = "racer";
    e.title = "Racer";
    e.players = {.min = 1, .max = 4};
    e.downloads["mac"] = catalog::Download{.url = std::string("https://h/") + digest + ".tgz",
                                           .sha256 = std::string(64, digest), .entrypoint = "run"};
    return e;
  };
  // Lays out a finished install by hand, with the program, the marker and the remembered entry in
  // the build's own folder. The folder comes first because ofstream does not create one.
  auto install = [&](const catalog::CatalogEntry& e) {
    const catalog::Download& d = *e.auto_download_here();
    std::filesystem::path folder = installer::version_dir(dir / "games", e, d);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "run") << "#!";
    std::ofstream(folder / installer::kMarkerFile) << installer::write_marker({d.sha256, d.url});
    installer::remember_entry(folder, e);
    return folder;
  };
  const catalog::CatalogEntry current = entry_of('c');
  std::filesystem::path current_dir = install(current);
  install(entry_of('b'));  // its entry file is the newer one
  // Set back two hours so the order is certain; two installs made moments apart could otherwise
  // carry equal file times.
  std::filesystem::last_write_time(current_dir / installer::kEntryFile,
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  dir.write("catalog/racer.json", catalog::write_entry(current));

  StartupConfig config;
  config.host.catalog.dir = dir / "catalog";
  config.host.install_dir = dir / "games";
  // The library is empty, so the one game found below can only come from the installed builds.
  config.library = dir.write("library.json", "[]").string();
  auto prepared = prepare(config);
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->library.size(), 1u);
  ASSERT_TRUE(prepared->library[0].launch);
  // The folder in the command tells which of the two builds was chosen, as both have the same id
  // and entrypoint.
  EXPECT_EQ(prepared->library[0].launch->command, (current_dir / "run").string());
}

}  // namespace
}  // namespace joviad::daemon
