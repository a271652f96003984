// Player settings saved from phones over real HTTP, across a clean stop of
// the real daemon: one phone changing its setting flat out neither loses
// its own last value nor holds back another player's.
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "json/write.hpp"
#include "test_support/small_filesystem.hpp"
#include "web_client.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string kDeclare =
    R"(declare [{"key":"score","label":"Score","kind":"number","default":0,"min":0,"max":1000000,"scope":"player"}])";

class PlayerSaves : public WebTest {
 protected:
  // alpha declares a player setting once it runs; Ann (p1) and Bo (p2) have
  // joined and sit on seats.
  // `env`: more daemon environment.
  bool start_night(std::map<std::string, std::string> env = {}) {
    DaemonOptions options;
    options.env = std::move(env);
    options.games.push_back({.id = "alpha", .script = "autoready\nhello\n" + kDeclare + "\nhang"});
    if (!start_web(std::move(options))) return false;
    for (const char* profile : {R"({"id":"p1","username":"Ann","avatar":"[\"#000001\"]"})",
                                R"({"id":"p2","username":"Bo","avatar":"[\"#000002\"]"})"})
      if (post("/api/profiles", profile).status != 200) return false;
    return post("/api/profiles/p1/join", "{}").status == 200 && post("/api/profiles/p2/join", "{}").status == 200;
  }

  // The profile's score as the daemon shows it once alpha's settings are
  // known; null when they never are.
  json::Value score(std::string_view profile) {
    json::Value shown(nullptr);
    eventually([&] {
      auto response = get("/api/player-settings?profile=" + std::string(profile));
      if (response.status != 200 || response.body == "null") return false;
      shown = at(json_of(response), {"settings", "score", "value"});
      return !shown.is_null();
    });
    return shown;
  }
};
INSTANTIATE_TEST_SUITE_P(Framings, PlayerSaves, ::testing::Values(Framing::websocket), framing_name);

std::string score_body(std::string_view profile, long value) {
  return R"({"profile":")" + std::string(profile) + R"(","game":"alpha","key":"score","value":)" +
         std::to_string(value) + "}";
}

// Bo changes his score as fast as the daemon answers; Ann sets hers twice in
// the middle of it, and the daemon is stopped while Bo goes on. The next
// night Ann finds her second value and Bo at least the last value the daemon
// acknowledged to him.
TEST_P(PlayerSaves, AFloodOfAnotherPhoneLosesNoAcknowledgedSetting) {
  ASSERT_TRUE(start_night());
  ASSERT_EQ(score("p1"), json::Value(0));
  std::atomic<long> acknowledged = 0;
  std::atomic<bool> flooding = true;
  std::jthread bo([&] {
    const http::Client client;
    for (long n = 1; flooding; ++n) {
      http::Request request{.method = http::Method::post, .url = std::string(kWebOrigin) + "/api/player-settings"};
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = score_body("p2", n);
      auto answer = client.perform(request);
      if (answer && answer->status == 200) acknowledged = n;
    }
  });
  ASSERT_TRUE(eventually([&] { return acknowledged >= 2000; }, 60s));
  for (long value : {1, 2}) {
    auto set = post("/api/player-settings", score_body("p1", value));
    ASSERT_EQ(set.status, 200) << set.body;
  }
  const long after_ann = acknowledged;
  ASSERT_TRUE(eventually([&] { return acknowledged >= after_ann + 2000; }, 60s));
  const auto asked = std::chrono::steady_clock::now();
  daemon().stop();
  const auto stopping = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  flooding = false;
  bo.join();
  EXPECT_FALSE(daemon().await_log("the player store did not finish its writes in time", 0ms));
  const long last = acknowledged;
  std::cout << "SIGTERM after " << last << " acknowledged settings of one phone: stopped in " << stopping.count()
            << " ms\n";

  ASSERT_TRUE(start_night());
  EXPECT_EQ(score("p1"), json::Value(2));
  auto bos = score("p2");
  ASSERT_TRUE(bos.is_number()) << json::to_compact(bos);
  EXPECT_GE(static_cast<long>(bos.as_number().as_u64()), last);
}

// A night that starts on a full disk: the web server starts and phones
// join all the same; a setting a phone saves is answered and waits, and once
// there is room again it reaches the player store, so the next night finds
// it. Saving that keeps failing is said once, not once per save.
TEST_P(PlayerSaves, ANightThatStartsOnAFullDiskSavesOnceThereIsRoom) {
  test_support::SmallFilesystem disk(dir_ / "disk", 32 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const std::map<std::string, std::string> on_disk{
      {"JOVIAD_STORE", (disk.path() / "store").string()},
      {"JOVIAD_PLAYER_MEMORY", (disk.path() / "players.json").string()}};
  disk.fill();
  ASSERT_TRUE(start_night(on_disk)) << "no web server, or phones could not join";
  EXPECT_EQ(score("p1"), json::Value(0));
  for (long value = 1; value <= 42; ++value) ASSERT_EQ(post("/api/player-settings", score_body("p1", value)).status, 200);
  EXPECT_TRUE(daemon().await_log("player store unavailable for now", 0ms));
  disk.free();
  EXPECT_TRUE(daemon().await_log("player store open"));
  daemon().stop();
  EXPECT_FALSE(daemon().await_log("the player store stopped with saves it could not write", 0ms));
  const auto log = daemon().log();
  for (std::string_view line : {"could not save the remembered players", "could not save to the player store"}) {
    std::size_t count = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    EXPECT_LE(count, 1u) << line;
  }

  ASSERT_TRUE(start_night(on_disk));
  EXPECT_EQ(score("p1"), json::Value(42));
}

}  // namespace
}  // namespace e2e
