// Room controls while a game plays and another waits next, over real HTTP
// against the real daemon: choosing the game that plays now as the next one,
// changing the waiting game's settings as the phone app does (by the session
// it read, without naming the game), and moving an entry that was played.
#include "json/write.hpp"
#include "web_client.hpp"

namespace e2e {
namespace {

const std::string kDeclare =
    R"(declare [{"key":"rounds","label":"Rounds","kind":"number","default":3,"min":1,"max":9}])";

class RunningGame : public WebTest {
 protected:
  // alpha and beta answer every prepare and declare a party setting; p1
  // joined, so one of them plays and the other waits next. Both take phone
  // players: p1's phone seat comes a moment after the join, and a game for
  // controllers only would stop fitting the party when it does (a launch
  // still under way is then stopped and nothing warms). The developer
  // catalog room and the catalog-request watcher are on.
  void SetUp() override {
    DaemonOptions options;
    for (const char* id : {"alpha", "beta"}) {
      options.games.push_back(
          {.id = id, .script = "autoready\nhello\n" + kDeclare + "\nhang", .play_with = "controller_or_phone"});
    }
    dir_.write("onboarding.json", R"({"complete":true})");
    options.env["JOVIAD_DEV_CATALOG_DIR"] = (dir_.path() / "dev-catalog").string();
    options.env["JOVIAD_ONBOARDING_FILE"] = (dir_.path() / "onboarding.json").string();
    options.env["JOVIAD_BROWSER_REQUEST"] = (dir_.path() / "browser-request").string();
    ASSERT_TRUE(start_web(std::move(options)));
    ASSERT_EQ(post("/api/profiles", R"({"id":"p1","username":"Ada","avatar":"[\"#000001\"]"})").status, 200);
    ASSERT_EQ(post("/api/profiles/p1/join", "{}").status, 200);
    overlay_ = overlay();
    ASSERT_TRUE(overlay_);
    auto party = await_party(*overlay_, [](const json::Value& p) {
      return text_at(p, {"active_session", "phase"}) == "running" && text_at(p, {"warm_session", "phase"}) == "ready";
    });
    playing_ = text_at(party, {"active_session", "game"});
    waiting_ = text_at(party, {"warm_session", "game"});
    ASSERT_FALSE(playing_.empty());
    ASSERT_FALSE(waiting_.empty());
  }

  // Whether the playlist's first pick after the entry playing now is `game`.
  static bool picked_next(const json::Value& playlist, const std::string& game) {
    const json::Value& current = at(playlist, {"current"});
    if (!current.is_number() || at(playlist, {"queued"}) == json::Value(0)) return false;
    return text_at(playlist, {"entries", std::to_string(current.as_number().as_u64() + 1), "game"}) == game;
  }

  std::unique_ptr<Client> overlay_;
  std::string playing_;
  std::string waiting_;
};
INSTANTIATE_TEST_SUITE_P(Framings, RunningGame, ::testing::Values(Framing::websocket), framing_name);

// The daemon carries the choice out by putting the playing game first among
// the picks (it is never warmed while it plays): every way of choosing takes
// that as the success it is.
TEST_P(RunningGame, ChoosingTheGameThatPlaysAsNextIsASuccess) {
  auto next = post("/api/playlist/next", R"({"profile":"p1","game":")" + playing_ + R"("})");
  ASSERT_EQ(next.status, 200) << next.body;
  auto view = json_of(next);
  EXPECT_TRUE(picked_next(at(view, {"playlist"}), playing_)) << next.body;
  EXPECT_EQ(text_at(view, {"playing"}), playing_) << next.body;

  auto room = post("/api/dev-catalog/next", R"({"profile":"p1","game":")" + playing_ + R"(","request_id":"r1"})");
  EXPECT_EQ(room.status, 200) << room.body;
  EXPECT_EQ(room.body, R"({"selection":null})");

  // A choice handed over as a catalog request queues it as well: the status
  // file says it is ready, with no error.
  dir_.write("catalog-request.json", R"({"game":")" + playing_ + R"("})");
  auto status = await_json_file(dir_.path() / "onboarding.json", [&](const json::Value& file) {
    return text_at(file, {"game"}) == playing_ &&
           (at(file, {"complete"}) == json::Value(true) || file.find("error") != nullptr);
  });
  ASSERT_TRUE(status);
  EXPECT_EQ(json::to_compact(*status), R"({"complete":true,"game":")" + playing_ + R"("})");
  EXPECT_TRUE(picked_next(at(json_of(get("/api/playlist")), {"playlist"}), playing_));
}

// The phone app reads the waiting game's controls with ?game= and sends the
// command without "game": the session it read decides the game.
TEST_P(RunningGame, ASettingsCommandWithoutAGameIsForTheSessionItNames) {
  json::Value controls;
  ASSERT_TRUE(eventually([&] {
    auto shown = get("/api/settings?profile=p1&game=" + waiting_);
    controls = shown.body == "null" ? json::Value(nullptr) : json_of(shown);
    return !controls.is_null();
  }));
  ASSERT_EQ(text_at(controls, {"game"}), waiting_);
  const std::string instance = text_at(controls, {"instance"});
  auto command = [](const std::string& session, std::uint64_t revision, int rounds) {
    return R"({"profile":"p1","command":{"instance":")" + session + R"(","action":"set","expected_revision":)" +
           std::to_string(revision) + R"(,"values":{"rounds":)" + std::to_string(rounds) + "}}}";
  };
  auto set = post("/api/settings", command(instance, 0, 7));
  ASSERT_EQ(set.status, 200) << set.body;
  // The answer shows the controls the phone is looking at: the waiting game's.
  auto changed = json_of(set);
  EXPECT_EQ(text_at(changed, {"game"}), waiting_) << set.body;
  EXPECT_EQ(at(changed, {"settings", "rounds", "value"}), json::Value(7)) << set.body;
  EXPECT_EQ(at(changed, {"revision"}), json::Value(1)) << set.body;

  // A session that is not the playing or the waiting one, and the nil one
  // of controls that wait for their game, name no game.
  for (const char* session : {"00000000-0000-0000-0000-000000000000", "0f0e0d0c-0b0a-4908-8706-050403020100"}) {
    auto refused = post("/api/settings", command(session, 1, 8));
    EXPECT_EQ(refused.status, 409) << session;
    EXPECT_EQ(refused.body, R"({"error":"That game is no longer running"})") << session;
  }
}

// An entry that was played, moved behind the picks, is answered with what
// the daemon made of it, at once, not with a time-out.
TEST_P(RunningGame, MovingAPlayedEntryAnswersWhatTheDaemonDid) {
  ASSERT_TRUE(overlay_->send(R"({"type":"next"})"));
  auto moved_on = await_party(*overlay_, [&](const json::Value& p) {
    return text_at(p, {"active_session", "game"}) == waiting_ && at(p, {"playlist", "current"}).is_number() &&
           at(p, {"playlist", "current"}).as_number().as_u64() > 0;
  });
  ASSERT_FALSE(moved_on.is_null());
  const json::Value playlist = at(json_of(get("/api/playlist")), {"playlist"});
  const std::uint64_t current = at(playlist, {"current"}).as_number().as_u64();
  const std::uint64_t last = at(playlist, {"entries"}).as_array().size() - 1;
  ASSERT_GT(last, current) << json::to_compact(playlist);
  const std::string body =
      R"({"expected":)" + json::to_compact(playlist) + R"(,"from":)" + std::to_string(current - 1) +
      R"(,"to":)" + std::to_string(last) + "}";
  auto moved = post("/api/playlist", body);
  ASSERT_EQ(moved.status, 200) << moved.body << " after " << json::to_compact(playlist);
  // The answer is the playlist the daemon holds now.
  EXPECT_EQ(json::to_compact(at(json_of(moved), {"playlist"})), json::to_compact(at(json_of(get("/api/playlist")), {"playlist"})));
  EXPECT_NE(json::to_compact(at(json_of(moved), {"playlist"})), json::to_compact(playlist));
}

}  // namespace
}  // namespace e2e
