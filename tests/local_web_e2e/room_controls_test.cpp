// The room controls over real HTTP against the real daemon: only a phone
// whose profile holds a seat may use them.
#include "json/write.hpp"
#include "web_client.hpp"

namespace e2e {
namespace {

class RoomControls : public WebTest {
 protected:
  // Three games; profile p1 joined (and so seated), p2 known but unbound.
  void SetUp() override {
    DaemonOptions options;
    // p1 is seated from a phone a moment after its join: the games must suit
    // a phone player, or the night marks them unavailable and stops them.
    for (const char* id : {"a", "b", "c"})
      options.games.push_back({.id = id, .script = "hang", .play_with = "controller_or_phone"});
    ASSERT_TRUE(start_web(std::move(options)));
    ASSERT_EQ(post("/api/profiles", R"({"id":"p1","username":"Ada","avatar":"[\"#000001\"]"})").status, 200);
    ASSERT_EQ(post("/api/profiles", R"({"id":"p2","username":"Bo","avatar":"[\"#000002\"]"})").status, 200);
    auto joined = post("/api/profiles/p1/join", "{}");
    ASSERT_EQ(joined.status, 200) << joined.body;
  }
};
INSTANTIATE_TEST_SUITE_P(Framings, RoomControls, ::testing::Values(Framing::websocket), framing_name);

TEST_P(RoomControls, OnlyASeatedProfileMayUseThem) {
  for (const char* path : {"/api/games", "/api/activity", "/api/actions", "/api/settings", "/api/player-settings"}) {
    auto unbound = get(std::string(path) + "?profile=p2");
    EXPECT_EQ(unbound.status, 403) << path;
    EXPECT_EQ(unbound.body, "") << path;
    auto unknown = get(std::string(path) + "?profile=nobody&game=a");
    EXPECT_EQ(unknown.status, 403) << path;
    auto no_profile = get(std::string(path) + "?game=a");
    EXPECT_EQ(no_profile.status, 400) << path;
    EXPECT_TRUE(no_profile.body.starts_with("Failed to deserialize query string: ")) << path << ": " << no_profile.body;
  }
  for (const char* path : {"/api/playlist/queue", "/api/playlist/next", "/api/actions"}) {
    auto unbound = post(path, R"({"profile":"p2","game":"a","key":"k"})");
    EXPECT_EQ(unbound.status, 403) << path;
    EXPECT_EQ(unbound.body, "") << path;
    EXPECT_EQ(post(path, R"({"game":"a","key":"k"})").status, 422) << path;
  }
}

TEST_P(RoomControls, ListsTheGamesAndTheRoomLog) {
  auto games = get("/api/games?profile=p1");
  ASSERT_EQ(games.status, 200);
  EXPECT_EQ(games.header("content-type"), "application/json");
  auto list = json_of(games);
  std::string ids;
  for (const auto& game : at(list, {"games"}).as_array()) {
    ids += text_at(game, {"id"});
    EXPECT_EQ(at(game, {"selectable"}), json::Value(true)) << games.body;
    EXPECT_TRUE(at(game, {"title"}).is_string()) << games.body;
    EXPECT_TRUE(at(game, {"state"}).is_string()) << games.body;
  }
  EXPECT_EQ(ids, "abc");
  EXPECT_TRUE(games.body.starts_with(R"({"games":[{"id":"a","selectable":true,"state":)")) << games.body;

  auto log = json_of(get("/api/activity?profile=p1"));
  ASSERT_TRUE(at(log, {"entries"}).is_array());
  EXPECT_FALSE(at(log, {"entries"}).as_array().empty()) << json::to_compact(log);  // Ada joined

  // Nothing runs: no buttons, no settings.
  for (const char* path : {"/api/actions?profile=p1", "/api/settings?profile=p1", "/api/player-settings?profile=p1&game=a"}) {
    auto none = get(path);
    EXPECT_EQ(none.status, 200) << path;
    EXPECT_EQ(none.body, "null") << path;
  }
}

TEST_P(RoomControls, QueuesAndChoosesTheNextGame) {
  EXPECT_EQ(post("/api/playlist/queue", R"({"profile":"p1","game":"zzz"})").status, 409);
  auto queued = post("/api/playlist/queue", R"({"profile":"p1","game":"b"})");
  ASSERT_EQ(queued.status, 200) << queued.body;
  EXPECT_NE(queued.body.find(R"({"game":"b",)"), std::string::npos) << queued.body;

  EXPECT_EQ(post("/api/playlist/next", R"({"profile":"p1","game":"zzz"})").status, 409);
  auto next = post("/api/playlist/next", R"({"profile":"p1","game":"c"})");
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_TRUE(next.body.starts_with(R"({"playlist":)")) << next.body;

  // A press the daemon refuses comes back with its words.
  auto press = post("/api/actions", R"({"profile":"p1","game":"a","key":"nope"})");
  EXPECT_EQ(press.status, 409) << press.body;
  EXPECT_TRUE(at(json_of(press), {"error"}).is_string()) << press.body;
}

}  // namespace
}  // namespace e2e
