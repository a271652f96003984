// docs/usage.md followed as a new user would: the daemon started from the
// checkout's top folder with the page's one-game library plays its game.
#include <filesystem>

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
  // The library's command is relative to the daemon's working folder.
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

}  // namespace
}  // namespace e2e
