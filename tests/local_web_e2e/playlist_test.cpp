// The playlist routes over real HTTP against the real daemon: the view, and
// moves and removals checked against the playlist the phone last saw.
#include "json/write.hpp"
#include "web_client.hpp"

namespace e2e {
namespace {

class PlaylistRoutes : public WebTest {
 protected:
  // The daemon with three games, its playlist set to all three.
  void SetUp() override {
    DaemonOptions options;
    for (const char* id : {"a", "b", "c"}) options.games.push_back({.id = id, .script = "hang"});
    ASSERT_TRUE(start_web(std::move(options)));
    overlay_ = overlay();
    ASSERT_TRUE(overlay_);
    ASSERT_TRUE(overlay_->send(R"({"type":"set_playlist","entries":[{"game":"a","title":"A"},)"
                               R"({"game":"b","title":"B"},{"game":"c","title":"C"}]})"));
    // The night's own playlist (the library, titled by id) already has three
    // entries: wait for the one set here, told apart by its titles.
    auto party = await_party(*overlay_, [](const json::Value& p) {
      const json::Value& entries = at(p, {"playlist", "entries"});
      if (!entries.is_array()) return false;
      std::string titles;
      for (const auto& entry : entries.as_array()) titles += text_at(entry, {"title"});
      return titles == "ABC";
    });
    ASSERT_FALSE(party.is_null());
  }
  std::string playlist() { return json::to_compact(at(json_of(get("/api/playlist")), {"playlist"})); }
  std::string games() {
    std::string order;
    auto view = json_of(get("/api/playlist"));
    for (const auto& entry : at(view, {"playlist", "entries"}).as_array()) {
      order += text_at(entry, {"game"});
    }
    return order;
  }

  std::unique_ptr<Client> overlay_;
};
INSTANTIATE_TEST_SUITE_P(Framings, PlaylistRoutes, ::testing::Values(Framing::websocket), framing_name);

TEST_P(PlaylistRoutes, ShowsThePlaylistWithNullsForWhatIsNotThere) {
  auto response = get("/api/playlist");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("content-type"), "application/json");
  // The first entry warms up; nothing is playing.
  EXPECT_EQ(response.body, R"({"playlist":{"entries":[{"game":"a","title":"A"},{"game":"b","title":"B"},)"
                           R"({"game":"c","title":"C"}],"queued":3},"playing":null,"next":"a"})");
}

TEST_P(PlaylistRoutes, MovesAndRemovesAgainstThePlaylistLastSeen) {
  const std::string seen = playlist();
  struct Case {
    std::string edit;  // the members after "expected"
    int status;
    std::string order;  // the games afterwards
  };
  const Case cases[] = {
      {R"("from":0,"to":1,"remove":true)", 400, "abc"},
      {R"("from":0)", 400, "abc"},
      {R"("from":3,"to":0)", 400, "abc"},
      {R"("from":0,"to":3)", 400, "abc"},
      {R"("from":1,"to":1)", 200, "abc"},
      {R"("from":0,"to":2)", 200, "bca"},
  };
  for (const auto& c : cases) {
    auto current = playlist();
    auto response = post("/api/playlist", R"({"expected":)" + current + "," + c.edit + "}");
    EXPECT_EQ(response.status, c.status) << c.edit << ": " << response.body;
    EXPECT_EQ(games(), c.order) << c.edit;
    if (c.status == 200) {
      EXPECT_EQ(json::to_compact(at(json_of(response), {"playlist"})), playlist()) << c.edit;
    } else {
      EXPECT_EQ(response.body, "") << c.edit;
    }
  }
  // The playlist as first seen is stale now: refused before its indexes are judged.
  for (const char* edit : {R"("from":0,"to":1)", R"("from":7,"to":1)"}) {
    auto stale = post("/api/playlist", R"({"expected":)" + seen + "," + edit + "}");
    EXPECT_EQ(stale.status, 409) << edit;
    EXPECT_EQ(stale.body, "");
  }
  // The same entries with another count of picks is another playlist.
  auto other_queued = playlist();
  other_queued.replace(other_queued.find(R"("queued":)"), 10, R"("queued":1)");
  EXPECT_EQ(post("/api/playlist", R"({"expected":)" + other_queued + R"(,"from":0,"to":1})").status, 409);

  // Array form: expected, from, to, remove.
  auto removed = post("/api/playlist", "[" + playlist() + ",1,null,true]");
  EXPECT_EQ(removed.status, 200) << removed.body;
  // Confirmed by the first playlist that begins as predicted; the daemon may
  // have filled in more behind it.
  EXPECT_TRUE(json::to_compact(at(json_of(removed), {"playlist", "entries"}))
                  .starts_with(R"([{"game":"b","title":"B"},{"game":"a","title":"A"})"))
      << removed.body;
  EXPECT_TRUE(games().starts_with("ba"));
}

TEST_P(PlaylistRoutes, RefusesBodiesBeforeAskingTheDaemon) {
  auto wrong_type = call(http::Method::post, "/api/playlist", "{}", "text/plain");
  EXPECT_EQ(wrong_type.status, 415);
  EXPECT_EQ(wrong_type.body, "Expected request with `Content-Type: application/json`");
  auto no_expected = post("/api/playlist", R"({"from":0,"to":1})");
  EXPECT_EQ(no_expected.status, 422);
  EXPECT_TRUE(no_expected.body.starts_with(
      "Failed to deserialize the JSON body into the target type: missing field `expected`"))
      << no_expected.body;
  EXPECT_EQ(games(), "abc");
}

}  // namespace
}  // namespace e2e
