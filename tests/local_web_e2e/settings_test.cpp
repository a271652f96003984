// Match settings and player settings over real HTTP against the real
// daemon: a seated phone reads and changes them, the daemon's refusals come
// back in its words.
#include <chrono>
#include <thread>

#include "json/write.hpp"
#include "web_client.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string kDeclare =
    R"(declare [{"key":"rounds","label":"Rounds","kind":"number","default":3,"min":1,"max":9},)"
    R"({"key":"hat","label":"Hat","kind":"toggle","default":false,"scope":"player"}])";

class SettingsRoutes : public WebTest {
 protected:
  // alpha declares a party setting and a player one once it runs; p1 joined
  // (and so sits on a seat), p2 is known but unbound.
  void SetUp() override {
    DaemonOptions options;
    options.games.push_back({.id = "alpha", .script = "autoready\nhello\n" + kDeclare + "\nhang"});
    ASSERT_TRUE(start_web(std::move(options)));
    ASSERT_EQ(post("/api/profiles", R"({"id":"p1","username":"Ada","avatar":"[\"#000001\"]"})").status, 200);
    ASSERT_EQ(post("/api/profiles", R"({"id":"p2","username":"Bo","avatar":"[\"#000002\"]"})").status, 200);
    auto joined = post("/api/profiles/p1/join", "{}");
    ASSERT_EQ(joined.status, 200) << joined.body;
  }

  // The answer of GET `path` once it is not null; null when it stays so.
  json::Value shown(const std::string& path) {
    json::Value value(nullptr);
    eventually(
        [&] {
          auto response = get(path);
          if (response.status != 200 || response.body == "null") return false;
          value = json_of(response);
          return true;
        },
        20s, 100ms);
    return value;
  }
};
INSTANTIATE_TEST_SUITE_P(Framings, SettingsRoutes, ::testing::Values(Framing::websocket), framing_name);

TEST_P(SettingsRoutes, ChangesThePartySettingsAgainstTheRevisionSeen) {
  auto controls = shown("/api/settings?profile=p1");
  ASSERT_FALSE(controls.is_null());
  EXPECT_EQ(text_at(controls, {"game"}), "alpha");
  EXPECT_EQ(at(controls, {"revision"}), json::Value(0));
  EXPECT_EQ(at(controls, {"settings", "rounds", "value"}), json::Value(3));
  EXPECT_EQ(at(controls, {"settings", "hat"}), json::Value(nullptr));  // a player's own
  const std::string instance = text_at(controls, {"instance"});
  auto command = [&](std::string rest) {
    return R"({"profile":"p1","command":{"instance":")" + instance + R"(",)" + rest + "}}";
  };

  auto set = post("/api/settings", command(R"("action":"set","expected_revision":0,"values":{"rounds":5})"));
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.header("content-type"), "application/json");
  auto changed = json_of(set);
  EXPECT_EQ(at(changed, {"settings", "rounds", "value"}), json::Value(5)) << set.body;
  EXPECT_EQ(at(changed, {"revision"}), json::Value(1)) << set.body;
  EXPECT_EQ(at(changed, {"can_undo"}), json::Value(true)) << set.body;

  // Refused by the daemon: a stale revision, a value out of range.
  for (const char* rest : {R"("action":"set","expected_revision":0,"values":{"rounds":6})",
                           R"("action":"set","expected_revision":1,"values":{"rounds":12})"}) {
    auto refused = post("/api/settings", command(rest));
    EXPECT_EQ(refused.status, 409) << rest;
    EXPECT_EQ(refused.header("content-type"), "application/json") << rest;
    EXPECT_FALSE(text_at(json_of(refused), {"error"}).empty()) << refused.body;
  }
  EXPECT_EQ(at(shown("/api/settings?profile=p1"), {"settings", "rounds", "value"}), json::Value(5));

  auto undone = post("/api/settings", command(R"("action":"undo","expected_revision":1)"));
  ASSERT_EQ(undone.status, 200) << undone.body;
  EXPECT_EQ(at(json_of(undone), {"settings", "rounds", "value"}), json::Value(3)) << undone.body;

  // Refused before the daemon is asked.
  auto unknown = post("/api/settings", command(R"("action":"keep","expected_revision":2,"extra":1)"));
  EXPECT_EQ(unknown.status, 422) << unknown.body;
  auto unseated = post("/api/settings", R"({"profile":"p2","command":{"instance":")" + instance +
                                            R"(","action":"keep","expected_revision":2}})");
  EXPECT_EQ(unseated.status, 403);
  EXPECT_EQ(unseated.body, "");
}

TEST_P(SettingsRoutes, ChangesOnlyTheCallersOwnPlayerSetting) {
  auto own = shown("/api/player-settings?profile=p1");
  ASSERT_FALSE(own.is_null());
  EXPECT_EQ(text_at(own, {"game"}), "alpha");
  EXPECT_EQ(at(own, {"settings", "hat", "value"}), json::Value(false));
  EXPECT_EQ(at(own, {"settings", "rounds"}), json::Value(nullptr));  // the party's

  auto set = post("/api/player-settings", R"({"profile":"p1","game":"alpha","key":"hat","value":true})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(at(json_of(set), {"settings", "hat", "value"}), json::Value(true)) << set.body;

  // A value of another kind and an unknown key are the daemon's to refuse.
  for (const char* body : {R"({"profile":"p1","game":"alpha","key":"hat","value":"1"})",
                           R"({"profile":"p1","game":"alpha","key":"lives","value":2})"}) {
    auto refused = post("/api/player-settings", body);
    EXPECT_EQ(refused.status, 409) << body;
    EXPECT_FALSE(text_at(json_of(refused), {"error"}).empty()) << refused.body;
  }
  EXPECT_EQ(at(shown("/api/player-settings?profile=p1"), {"settings", "hat", "value"}), json::Value(true));

  auto unseated = post("/api/player-settings", R"({"profile":"p2","game":"alpha","key":"hat","value":true})");
  EXPECT_EQ(unseated.status, 403);
  EXPECT_EQ(unseated.body, "");
  EXPECT_EQ(post("/api/player-settings", R"({"profile":"p1","game":"alpha","key":"hat"})").status, 422);
}

}  // namespace
}  // namespace e2e
