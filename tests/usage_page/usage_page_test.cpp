// docs/usage.md followed as a new user would: the daemon started from the
// checkout's top folder with the page's one-game library plays its game.
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "scenario.hpp"

namespace e2e {
namespace {

std::string read_doc(const char* name) {
  return test_support::read_all(std::filesystem::path(JOVIAD_SOURCE_DIR) / "docs" / name);
}

// The page shows the library file the test below plays, as it stands.
TEST(UsagePage, ShowsTheLibraryFileItShips) {
  auto library = read_doc("hello-library.json");
  ASSERT_FALSE(library.empty());
  EXPECT_NE(read_doc("usage.md").find(library), std::string::npos);
}

// The page's command: no lobby, the page's library file by its relative
// path. The game plays at once; a player joins and asks for the next game,
// and the game is prepared for her and started again.
TEST(UsagePage, TheOneGameLibraryIsPlayed) {
  test_support::TempDir dir;
  // The library is named relative to the daemon's working folder.
  std::filesystem::current_path(JOVIAD_SOURCE_DIR);
  Daemon daemon({.env = {{"JOVIAD_LIBRARY", "docs/hello-library.json"}}}, dir.path());
  ASSERT_FALSE(daemon.addr().empty());
  ASSERT_TRUE(daemon.await_log("game connected game=hello-game launched=true"));
  auto overlay = daemon.overlay(Framing::lines);
  ASSERT_TRUE(overlay);
  auto first = await_party(*overlay, [](const json::Value& p) {
    return text_at(p, {"active_session", "game"}) == "hello-game" &&
           text_at(p, {"active_session", "phase"}) == "running";
  });
  ASSERT_FALSE(first.is_null());
  EXPECT_TRUE(daemon.await_log("hello-game: playing " + text_at(first, {"active_session", "id"})));

  join(*overlay, "Ann");
  overlay->send(R"({"type":"next"})");
  auto second = await_party(*overlay, [&](const json::Value& p) {
    return text_at(p, {"active_session", "phase"}) == "running" &&
           text_at(p, {"active_session", "id"}) != text_at(first, {"active_session", "id"});
  });
  ASSERT_FALSE(second.is_null());
  const auto session = text_at(second, {"active_session", "id"});
  EXPECT_TRUE(daemon.await_log("hello-game: preparing " + session + " for Ann"));
  EXPECT_TRUE(daemon.await_log("hello-game: playing " + session));

  overlay->send(R"({"type":"pause"})");
  EXPECT_TRUE(daemon.await_log("hello-game: paused " + session));
}

// "A game of your own is one more entry of the library file": the sample
// library copied into a folder of one's own. Copied alone, its lobby cannot
// start there, and the daemon says so in one ERROR line naming the command
// and the folder it ran in; copied with its lobby, the lobby is found
// wherever the daemon was started.
TEST(UsagePage, ACopiedSampleLibraryFindsItsLobbyOrSaysWhichCommandFailed) {
  namespace fs = std::filesystem;
  const fs::path docs = fs::path(JOVIAD_SOURCE_DIR) / "docs";
  for (bool with_lobby : {false, true}) {
    SCOPED_TRACE(with_lobby ? "copied with its lobby" : "copied alone");
    test_support::TempDir dir;
    const fs::path mine = fs::canonical(dir.path()) / "my-game";
    fs::create_directories(mine);
    fs::copy_file(docs / "sample-library.json", mine / "library.json");
    if (with_lobby) fs::copy_file(docs / "sample-lobby.py", mine / "sample-lobby.py");
    // Started somewhere else than the library's folder.
    struct InFolder {
      fs::path was = fs::current_path();
      explicit InFolder(const fs::path& folder) { fs::current_path(folder); }
      ~InFolder() { fs::current_path(was); }
    } started_in(dir.path());
    Daemon daemon({.lobby = "lobby", .env = {{"JOVIAD_LIBRARY", "my-game/library.json"}}}, dir.path() / "night");
    ASSERT_FALSE(daemon.addr().empty());
    if (with_lobby) {
      EXPECT_TRUE(daemon.await_log("sample-lobby: ready"));
      EXPECT_EQ(daemon.log().find("is given up"), std::string::npos) << daemon.log();
      continue;
    }
    ASSERT_TRUE(daemon.await_log("the lobby stopped 4 times and is given up"));
    // Given up once: a later tick says nothing more.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string log = daemon.log();
    std::size_t lines = 0;
    std::string line;
    for (std::istringstream in(log); std::getline(in, line);) {
      if (line.find("is given up") == std::string::npos) continue;
      ++lines;
      EXPECT_NE(line.find("ERROR"), std::string::npos) << line;
      EXPECT_NE(line.find(R"(command="python3 sample-lobby.py")"), std::string::npos) << line;
      EXPECT_NE(line.find("cwd=" + mine.string()), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 1u) << log;
  }
}

}  // namespace
}  // namespace e2e
