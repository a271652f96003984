// The lobby: watched, relaunched when lost, ending the host when closed;
// and the restart hand-over of a desktop host.
#include <sys/stat.h>

#include <fstream>

#include "scenario.hpp"

namespace e2e {
namespace {

using Lobby = DaemonTest;
E2E_FRAMINGS(Lobby);

const std::string kLobbyReady = R"(send {"type":"lobby_ready"})";

// A lobby that speaks the protocol and keeps dying is relaunched three
// times with the party kept, then the room view opens for recovery; the
// party retries it, and once that lobby closes normally the host ends.
TEST_P(Lobby, ALostLobbyIsRelaunchedAndItsCloseEndsTheHost) {
  // The first lobby dies once the party changed (Ann's join), the next three
  // at once, the fifth closes normally.
  ASSERT_TRUE(start({.games = {{.id = "lobby",
                                .script = "hello lobby\nwait welcome\n" + kLobbyReady + "\nexit 1",
                                .env = {{"JOVIAD_LOBBY_API", "1"},
                                        {"FAKE_GAME_SCRIPT_1", "hello lobby\nwait welcome\nwait party_state\nexit 1"},
                                        {"FAKE_GAME_SCRIPT_5", "hello lobby\nwait welcome\nexit 0"}}},
                               {.id = "alpha", .script = "autoready\nhello\nhang"}},
                     .lobby = "lobby"}));
  auto party = overlay();
  ASSERT_TRUE(party);
  // The first lobby waits for a party change after its welcome: join once it
  // is connected, or the change may come before it is there to see it.
  ASSERT_TRUE(daemon().await_log("game connected game=lobby"));
  auto ann = join(*party, "Ann");

  for (const char* attempt : {"attempt=1", "attempt=2", "attempt=3"}) {
    EXPECT_TRUE(daemon().await_log(std::string("restarting replacement lobby; party retained ") + attempt));
  }
  auto recovering = await_party(*party, [](const json::Value& p) { return at(p, {"overlay_open"}) == json::Value(true); });
  EXPECT_EQ(player_id(recovering, "Ann"), ann);
  EXPECT_EQ(daemon().starts("lobby").size(), 4u);

  party->send(R"({"type":"retry_lobby"})");
  EXPECT_TRUE(party->next_of("party_state"));
  EXPECT_TRUE(daemon().await_log("lobby closed; quitting Tavelo lobby=lobby"));
  auto status = daemon().exited_within();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->display(), "exit status: 0");
  EXPECT_TRUE(party->closed_within());
  EXPECT_EQ(daemon().starts("lobby").size(), 5u);
}

// In desktop mode the lobby applies a waiting update: the host saves the
// party to the resume file and ends; the next host restores it.
TEST_P(Lobby, AnUpdateRestartHandsThePartyToTheNextHost) {
  const auto ready = dir_.path() / "update-ready.json";
  const auto splash = dir_.path() / "update-splash";
  const auto resume = dir_.path() / "resume.json";
  std::ofstream(ready) << R"({"version":"9.9.9"})";
  std::ofstream(splash) << "updating";
  // The first lobby hands its connection over to the test (see below).
  DaemonOptions options{
      .games = {{.id = "lobby",
                 .script = "hello lobby\nwait welcome\n" + kLobbyReady + "\nclose\nhang",
                 .env = {{"JOVIAD_LOBBY_API", "1"}, {"FAKE_GAME_SCRIPT_2", "hello lobby\nwait welcome\nhang"}}}},
      .lobby = "lobby",
      .env = {{"JOVIAD_EXIT_WITH_LOBBY", ""},
              {"JOVIAD_UPDATE_READY_FILE", ready.string()},
              {"JOVIAD_RESUME_FILE", resume.string()},
              {"JOVIAD_UPDATE_SPLASH_FILE", splash.string()}}};
  ASSERT_TRUE(start(options));
  auto party = overlay();
  ASSERT_TRUE(party);
  join(*party, "Ann");
  join(*party, "Bob");
  await_party(*party, [](const json::Value& p) { return text_at(p, {"update_ready"}) == "9.9.9"; });
  // The lobby said it is ready (the splash goes) and let its connection go;
  // it may come back with the token of its last hello. Until the host has
  // seen the first connection go, a hello is refused: try again on each
  // refusal.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(splash); }));
  auto token = text_at(daemon().starts("lobby").at(0), {"env", "JOVIAD_TOKEN"});
  std::unique_ptr<Client> lobby;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!lobby && std::chrono::steady_clock::now() < deadline) {
    auto attempt = daemon().connect(framing());
    ASSERT_TRUE(attempt);
    attempt->send_json(json::Object{{"type", "hello"}, {"role", "lobby"}, {"game", "lobby"}, {"token", token}});
    auto answer = attempt->next();
    ASSERT_TRUE(answer);
    if (type_of(*answer) == "welcome") {
      lobby = std::move(attempt);
    } else {
      ASSERT_EQ(text_at(*answer, {"message"}), "a process for game 'lobby' is already connected");
    }
  }
  ASSERT_TRUE(lobby);

  lobby->send(R"({"type":"apply_update"})");
  EXPECT_TRUE(daemon().await_log("restarting into a host update; party saved"));
  auto status = daemon().exited_within();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->display(), "exit status: 0");
  struct stat info {};
  ASSERT_EQ(::stat(resume.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto saved = await_json_file(resume, [](const json::Value& v) { return v.find("party") != nullptr; });
  ASSERT_TRUE(saved);
  EXPECT_TRUE(at(*saved, {"web"}).is_null());

  ASSERT_TRUE(start(options));
  EXPECT_TRUE(daemon().await_log("party restored after update players=2"));
  std::optional<json::Value> welcome;
  auto after = overlay(&welcome);
  ASSERT_TRUE(after && welcome);
  EXPECT_FALSE(player_id(at(*welcome, {"party"}), "Ann").empty());
  EXPECT_FALSE(player_id(at(*welcome, {"party"}), "Bob").empty());
  EXPECT_FALSE(std::filesystem::exists(resume));
}

}  // namespace
}  // namespace e2e
