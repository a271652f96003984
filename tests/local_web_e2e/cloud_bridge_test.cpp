// The cloud bridge of the real daemon against a loopback HTTPS stand-in for
// the cloud service: registration, polling, the waiting status and pairing
// links, and a cloud that never answers while the night goes on.
#include <chrono>
#include <future>
#include <iostream>
#include <regex>
#include <thread>

#include "json/read.hpp"
#include "json/write.hpp"
#include "test_support/https_server.hpp"
#include "web_client.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

class CloudBridge : public WebTest {
 protected:
  void SetUp() override {
    ca_ = std::make_unique<test_support::TestAuthority>();
    cloud_ = std::make_unique<test_support::HttpsServer>(*ca_);
  }
  void TearDown() override {
    release_.set_value();
    WebTest::TearDown();
    cloud_.reset();
    ca_.reset();
  }

  // The daemon with its web server and its cloud at the stand-in; Ada seated.
  void start_with_cloud() {
    DaemonOptions options;
    options.env["JOVIAD_CLOUD_URL"] = cloud_->url("/");
    options.env["SSL_CERT_FILE"] = ca_->ca_file().string();
    options.unset.push_back("JOVIAD_OFFLINE");
    ASSERT_TRUE(start_web(std::move(options)));
    ASSERT_EQ(post("/api/profiles", R"({"id":"p1","username":"Ada","avatar":"[\"#000001\"]"})").status, 200);
    auto joined = post("/api/profiles/p1/join", "{}");
    ASSERT_EQ(joined.status, 200) << joined.body;
  }

  // Waits (generously) until `path` has had `count` requests; the times at
  // which each new one was seen.
  std::vector<Clock::time_point> await_requests(const std::string& path, int count) {
    std::vector<Clock::time_point> seen;
    int known = cloud_->requests(path);
    eventually(
        [&] {
          const int now = cloud_->requests(path);
          for (; known < now; ++known) seen.push_back(Clock::now());
          return known >= count;
        },
        std::chrono::seconds(60));
    EXPECT_GE(known, count) << path;
    return seen;
  }

  // Top-level member names of a JSON text, in document order.
  static std::vector<std::string> keys(const std::string& text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value && value->is_object()) << text;
    std::vector<std::string> names;
    if (value && value->is_object()) {
      for (const auto& [name, member] : value->as_object()) names.push_back(name);
    }
    return names;
  }

  std::unique_ptr<test_support::TestAuthority> ca_;
  std::unique_ptr<test_support::HttpsServer> cloud_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};
INSTANTIATE_TEST_SUITE_P(Framings, CloudBridge, ::testing::Values(Framing::websocket), framing_name);

TEST_P(CloudBridge, RegistersThenPollsEveryThreeSeconds) {
  cloud_->serve("/v1/lobbies/register", {.body = R"({"token":"tok-5ecret"})"});
  // A console command from a seat the cloud does not report: answered at
  // once, in the room view of every later poll.
  cloud_->serve("/v1/lobbies/poll",
                {.body = R"({"updates":[],"room_code":"ROOM42","pending":[{"id":"x"}],"selection":{"id":"s1",)"
                         R"("game":"g","seat":{"index":9,"player":"nobody","revision":0},"expires":99999999999,)"
                         R"("game_command":{"text":"hi"}}})"});
  cloud_->serve("/v1/lobbies/ticket", {.body = R"({"ticket":"T-9"})"});
  start_with_cloud();
  await_requests("/v1/lobbies/poll", 1);
  auto times = await_requests("/v1/lobbies/poll", 4);

  auto registrations = cloud_->received("/v1/lobbies/register");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_TRUE(std::regex_match(registrations[0].body, std::regex(R"(\{"device":"[0-9a-f]{64}"\})")))
      << registrations[0].body;
  EXPECT_EQ(registrations[0].header("Authorization"), std::nullopt);

  auto polls = cloud_->received("/v1/lobbies/poll");
  ASSERT_GE(polls.size(), 4u);
  for (const auto& poll : polls) {
    EXPECT_EQ(poll.header("Authorization"), "Bearer tok-5ecret");
    EXPECT_EQ(poll.header("Content-Type"), "application/json");
    auto names = keys(poll.body);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << poll.body;
  }
  // The first poll carries the room log; all carry the seats and the room view.
  EXPECT_EQ(keys(polls[0].body), (std::vector<std::string>{"activity", "discovery", "quillet_agent", "seats"}))
      << polls[0].body;
  auto first = *json::parse(polls[0].body);
  EXPECT_EQ(json::to_compact(*first.find("discovery")->find("agent_receipt")), "null");
  const auto& seats = first.find("seats")->as_array();
  ASSERT_EQ(seats.size(), 1u) << polls[0].body;
  EXPECT_TRUE(std::regex_match(json::to_compact(seats[0]),
                               std::regex(R"(\{"index":\d+,"player":"[0-9a-f-]{36}","revision":0\})")))
      << polls[0].body;
  for (std::size_t i = 1; i < polls.size(); ++i) {
    auto later = *json::parse(polls[i].body);
    EXPECT_EQ(json::to_compact(*later.find("discovery")->find("agent_receipt")),
              R"({"id":"s1","message":"Player is no longer linked to this room","ok":false})");
  }
  // About three seconds apart (the seat's pairing link is asked for between).
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(2500));

  // The local player-links page shows the cloud's waiting status and the link.
  auto links = json_of(get("/api/player-links"));
  EXPECT_EQ(at(links, {"cloud"}), json::Value(true));
  EXPECT_EQ(text_at(links, {"room", "room_code"}), "ROOM42") << json::to_compact(links);
  const std::string player = text_at(seats[0], {"player"});
  EXPECT_EQ(text_at(links, {"pairing_urls", player}), cloud_->url("") + "/studio#pair=T-9") << json::to_compact(links);

  // The session token is never written to the log.
  EXPECT_EQ(daemon().log().find("tok-5ecret"), std::string::npos);

  // A phone typing a code on the local page is told the room is the cloud's.
  ASSERT_EQ(post("/api/profiles", R"({"id":"p2","username":"Bo","avatar":""})").status, 200);
  auto typed = post("/api/local-room/join", R"({"code":"ROOM42","profile":"p2"})");
  EXPECT_EQ(typed.status, 409);
  EXPECT_EQ(typed.body,
            "This TV's room is on the cloud: its code works only on the cloud's page. Scan the QR code on the TV to "
            "join.");
}

TEST_P(CloudBridge, ASilentCloudNeverStallsTheNight) {
  auto released = released_;
  cloud_->serve("/v1/lobbies/register", {.body = R"({"token":"tok"})", .hold = [released] { released.wait(); }});
  start_with_cloud();
  await_requests("/v1/lobbies/register", 1);
  // While the cloud holds the registration, the web server and the host
  // socket answer as before and another player joins.
  for (int round = 0; round < 3; ++round) {
    const auto start = Clock::now();
    EXPECT_EQ(get("/api/player-links").status, 200);
    std::optional<json::Value> welcome;
    auto overlay_client = overlay(&welcome);
    ASSERT_TRUE(overlay_client);
    EXPECT_TRUE(welcome);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "round " << round;
  }
  ASSERT_EQ(post("/api/profiles", R"({"id":"p2","username":"Bo","avatar":"[\"#000002\"]"})").status, 200);
  const auto start = Clock::now();
  auto joined = post("/api/profiles/p2/join", "{}");
  EXPECT_EQ(joined.status, 200) << joined.body;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(cloud_->requests("/v1/lobbies/poll"), 0);
  // A phone typing a code on the local page is told the cloud can't be
  // reached, not to check its code.
  auto typed = post("/api/local-room/join", R"({"code":"ABCDEF","profile":"p2"})");
  EXPECT_EQ(typed.status, 409);
  EXPECT_EQ(typed.body,
            "This TV's room is on the cloud, and the cloud can't be reached right now, so no phone can join by code. "
            "Try again in a moment, or check the TV's internet connection.");
}

// A cloud that holds a request does not hold the stop: the exchange is cut
// when the daemon ends.
TEST_P(CloudBridge, AStopDoesNotWaitForASilentCloud) {
  auto released = released_;
  cloud_->serve("/v1/lobbies/register", {.body = R"({"token":"tok"})", .hold = [released] { released.wait(); }});
  start_with_cloud();
  await_requests("/v1/lobbies/register", 1);
  const auto took = daemon().time_to_stop(std::chrono::seconds(60));
  std::cout << "stop with a silent cloud: " << took.count() << " ms\n";
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace e2e
