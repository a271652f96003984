// The developer catalog's room over real HTTP against the real daemon: the
// room as a seated phone sees it, and its choice of the next game.
#include "json/write.hpp"
#include "web_client.hpp"

namespace e2e {
namespace {

class DevCatalogRoom : public WebTest {
 protected:
  // Three games; p1 and p2 joined (and so seated), p3 known but unbound.
  bool start_room(bool catalog_folder) {
    DaemonOptions options;
    // Games a phone player can play: the join seats each phone a moment later.
    for (const char* id : {"a", "b", "c"})
      options.games.push_back({.id = id, .script = "hang", .play_with = "controller_or_phone"});
    if (catalog_folder) options.env["JOVIAD_DEV_CATALOG_DIR"] = (dir_.path() / "dev-catalog").string();
    if (!start_web(std::move(options))) return false;
    for (const char* id : {"p1", "p2", "p3"}) {
      auto made = post("/api/profiles", std::string(R"({"id":")") + id + R"(","username":"U)" + id + R"(","avatar":"[\"#00000f\"]"})");
      if (made.status != 200) return false;
    }
    return post("/api/profiles/p1/join", "{}").status == 200 && post("/api/profiles/p2/join", "{}").status == 200;
  }
};
INSTANTIATE_TEST_SUITE_P(Framings, DevCatalogRoom, ::testing::Values(Framing::websocket), framing_name);

TEST_P(DevCatalogRoom, ShowsASeatedPhoneItsRoomAndTakesItsChoice) {
  ASSERT_TRUE(start_room(true));
  auto room = get("/api/dev-catalog/room?profile=p1");
  ASSERT_EQ(room.status, 200);
  EXPECT_EQ(room.header("content-type"), "application/json");
  EXPECT_TRUE(room.body.starts_with(R"({"discovery":{)")) << room.body;
  EXPECT_TRUE(room.body.ends_with(R"(},"fresh":true,"players":2,"room_code":"Local","status":"connected"})")) << room.body;
  EXPECT_EQ(at(json_of(room), {"discovery", "games"}).as_array().size(), 3u) << room.body;

  // No seat, or no profile at all: no room.
  for (const char* path : {"/api/dev-catalog/room?profile=p3", "/api/dev-catalog/room"}) {
    auto none = get(path);
    EXPECT_EQ(none.status, 200) << path;
    EXPECT_EQ(none.body, R"({"status":"none"})") << path;
  }
  EXPECT_EQ(get("/api/dev-catalog/room?profile=p1&profile=p2").status, 400);

  auto chosen = post("/api/dev-catalog/next", R"({"profile":"p1","game":"c","request_id":"r1"})");
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(chosen.body, R"({"selection":null})");
  EXPECT_EQ(text_at(json_of(get("/api/dev-catalog/room?profile=p2")), {"discovery", "next"}), "c");

  const std::pair<const char*, int> refused[] = {
      {R"({"profile":"p1","game":"zzz"})", 409},  // not a game the room could play
      {R"({"profile":"p3","game":"b"})", 403},
      {R"({"game":"b"})", 403},
  };
  for (const auto& [body, status] : refused) {
    auto answer = post("/api/dev-catalog/next", body);
    EXPECT_EQ(answer.status, status) << body;
    EXPECT_EQ(answer.body, "") << body;
  }
}

TEST_P(DevCatalogRoom, IsNotThereOutsideDeveloperMode) {
  ASSERT_TRUE(start_room(false));
  auto room = get("/api/dev-catalog/room?profile=p1");
  EXPECT_EQ(room.status, 404);
  EXPECT_EQ(room.body, "");
  auto next = post("/api/dev-catalog/next", R"({"profile":"p1","game":"b"})");
  EXPECT_EQ(next.status, 404);
  EXPECT_EQ(next.body, "");
}

}  // namespace
}  // namespace e2e
