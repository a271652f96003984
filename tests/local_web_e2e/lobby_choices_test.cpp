// The lobby choice as the party sees it: a desktop host lists the lobbies
// the launcher offers, and a lobby's switch is saved for the next start.
#include "web_client.hpp"

namespace e2e {
namespace {

std::string lobby(std::string_view id, std::string_view title) {
  return R"({"id":")" + std::string(id) + R"(","title":")" + std::string(title) +
         R"(","launch":{"command":"/bin/sh","env":{"JOVIAD_LOBBY_API":"1"}}})";
}

using LobbyChoices = DaemonTest;
INSTANTIATE_TEST_SUITE_P(Framings, LobbyChoices, ::testing::Values(Framing::websocket), framing_name);

TEST_P(LobbyChoices, ThePartyListsTheLobbiesAndASwitchIsSaved) {
  dir_.write("bundled.json", "[" + lobby("neon", "Neon") + "," + lobby("arcade", "Arcade") + "]");
  dir_.write("local.json", "[]");
  const auto config = dir_ / "lobby.json";
  ASSERT_TRUE(start({.games = {{.id = "neon",
                                .script = "hello lobby\nwait welcome\n" R"(send {"type":"lobby_ready"})"
                                          "\n" R"(send {"type":"switch_lobby","lobby":"arcade"})" "\nhang",
                                .env = {{"JOVIAD_LOBBY_API", "1"}}}},
                     .lobby = "neon",
                     .env = {{"JOVIAD_EXIT_WITH_LOBBY", ""},
                             {"JOVIAD_LOBBY_CONFIG", config.string()},
                             {"JOVIAD_LOCAL_GAMES", (dir_ / "local.json").string()},
                             {"JOVIAD_BUNDLED_LOBBIES", (dir_ / "bundled.json").string()}}}));
  auto party = overlay();
  ASSERT_TRUE(party);
  auto listed = await_party(*party, [](const json::Value& p) {
    return at(p, {"lobbies"}).is_array() && at(p, {"lobbies"}).as_array().size() == 2;
  });
  ASSERT_FALSE(listed.is_null());
  EXPECT_EQ(text_at(listed, {"lobbies", "0", "id"}), "neon");
  EXPECT_EQ(at(listed, {"lobbies", "0", "current"}), json::Value(true));
  EXPECT_EQ(text_at(listed, {"lobbies", "1", "id"}), "arcade");
  EXPECT_NE(at(listed, {"lobbies", "1", "current"}), json::Value(true));

  // Without an update to restart into, the choice waits for the next start.
  auto refused = daemon().await_in_transcript("neon", "error");
  ASSERT_TRUE(refused);
  EXPECT_EQ(text_at(*refused, {"message"}), "Arcade opens the next time you start Tavelo");
  auto saved = await_json_file(config, [](const json::Value& v) { return text_at(v, {"id"}) == "arcade"; });
  EXPECT_TRUE(saved);
}

}  // namespace
}  // namespace e2e
