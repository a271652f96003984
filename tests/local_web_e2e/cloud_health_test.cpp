// The real daemon's cloud bridge against the loopback HTTPS stand-in when
// the cloud misbehaves or a remote choice needs nothing more: a choice of
// the game that plays now is acknowledged at once, a ticket endpoint that
// never answers slows neither the polls nor a phone's page, and the
// operator's log tells when the cloud's answers start failing and when they
// work again, once each.
#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <iostream>
#include <mutex>
#include <utility>

#include "cloud_stand_in.hpp"
#include "json/write.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint64_t unix_now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// How many lines of the log hold `text`.
std::size_t count_of(const std::string& log, std::string_view text) {
  std::size_t count = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

class CloudHealth : public CloudStandInTest {
 protected:
  void TearDown() override {
    release_.set_value();
    CloudStandInTest::TearDown();
  }

  // Seats Ada, Bo, Cy and Di through their web profiles.
  void seat_four() {
    for (const char* name : {"Ada", "Bo", "Cy", "Di"}) {
      const std::string id = std::string("p-") + name;
      ASSERT_EQ(post("/api/profiles", R"({"id":")" + id + R"(","username":")" + name + R"(","avatar":"[\"#000001\"]"})").status,
                200);
      ASSERT_EQ(post("/api/profiles/" + id + "/join", "{}").status, 200) << name;
    }
  }

  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};
INSTANTIATE_TEST_SUITE_P(Framings, CloudHealth, ::testing::Values(Framing::websocket), framing_name);

// A remote player chooses the game that plays now as the next one: the couch
// puts it first among the picks and acknowledges the choice in the next
// poll, so the cloud hands it over only once.
TEST_P(CloudHealth, ARemoteChoiceOfTheGameThatPlaysIsAcknowledgedOnce) {
  struct Choice {
    std::mutex mutex;
    std::string ann;
    std::string game;  // the game that played when the choice was first handed over
    int reported = 0;  // polls that reported acct-7 on Ann's seat
    int handed = 0;
    bool acknowledged = false;
  };
  auto choice = std::make_shared<Choice>();
  cloud_->serve("/v1/lobbies/poll", {.answer = [choice](const test_support::Request& request,
                                                        test_support::Response& out) {
                  auto poll = json::parse(request.body).value_or(json::Value(nullptr));
                  std::lock_guard lock(choice->mutex);
                  out.body = R"({"updates":[]})";
                  json::Value seat(nullptr);
                  if (const json::Value& seats = at(poll, {"seats"}); seats.is_array()) {
                    for (const auto& held : seats.as_array()) {
                      if (!choice->ann.empty() && text_at(held, {"player"}) == choice->ann) seat = held;
                    }
                  }
                  if (seat.is_null()) return;
                  json::Object answer{{"updates", json::Array{json::Object{
                                                      {"seat", seat},
                                                      {"account", "acct-7"},
                                                      {"profile", json::Object{{"display_name", "Remote Ann"},
                                                                               {"skin_color", "#aa8866"},
                                                                               {"avatar", "f1"}}},
                                                      {"profile_revision", 1}}}}};
                  if (text_at(poll, {"discovery", "acknowledged"}) == "g1") choice->acknowledged = true;
                  // Handed over once the cloud player sits there, while a game
                  // plays and another waits next, until acknowledged.
                  const std::string playing = text_at(poll, {"discovery", "session", "game"});
                  const bool waiting = !text_at(poll, {"discovery", "next"}).empty();
                  if (choice->game.empty() && (++choice->reported < 3 || playing.empty() || !waiting)) {
                    out.body = json::to_compact(json::Value(std::move(answer)));
                    return;
                  }
                  if (choice->game.empty()) choice->game = playing;
                  if (!choice->acknowledged) {
                    ++choice->handed;
                    answer.push_back({"selection", json::Object{{"id", "g1"},
                                                                {"game", choice->game},
                                                                {"seat", seat},
                                                                {"expires", unix_now() + 120}}});
                  }
                  out.body = json::to_compact(json::Value(std::move(answer)));
                }});
  DaemonOptions options;
  for (const char* id : {"alpha", "beta"}) {
    options.games.push_back(
        {.id = id, .script = "autoready\nhello\nhang", .framing = Framing::websocket, .play_with = "controller_or_phone"});
  }
  ASSERT_TRUE(start_with_cloud(std::move(options)));
  auto overlay_client = overlay();
  ASSERT_TRUE(overlay_client);
  const std::string ann = join(*overlay_client, "Ann");
  ASSERT_FALSE(ann.empty());
  auto running = await_party(*overlay_client, [](const json::Value& p) {
    return text_at(p, {"active_session", "phase"}) == "running" && text_at(p, {"warm_session", "phase"}) == "ready";
  });
  const std::string playing = text_at(running, {"active_session", "game"});
  ASSERT_FALSE(playing.empty());
  {
    std::lock_guard lock(choice->mutex);
    choice->ann = ann;
  }
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(choice->mutex);
        return choice->acknowledged;
      },
      60s));
  std::string chosen;
  {
    std::lock_guard lock(choice->mutex);
    EXPECT_EQ(choice->handed, 1);
    chosen = choice->game;
  }
  EXPECT_EQ(chosen, playing);
  // The playing game is the first pick after itself.
  auto party = await_party(*overlay_client, [&](const json::Value& p) {
    const json::Value& current = at(p, {"playlist", "current"});
    return current.is_number() &&
           text_at(p, {"playlist", "entries", std::to_string(current.as_number().as_u64() + 1), "game"}) == playing;
  });
  EXPECT_FALSE(party.is_null()) << json::to_compact(overlay_client->last_party());
}

// The ticket endpoint takes requests and never answers, and one 401 to a
// poll clears the pairing cache and the session while a ticket request
// hangs. The polls go on every three seconds, a phone naming a seat gets
// the plain page at once, and the silent endpoint is asked once: its
// failure holds the next request back, in the new session too.
TEST_P(CloudHealth, ASilentTicketEndpointSlowsNeitherThePollsNorThePhones) {
  auto released = released_;
  cloud_->serve("/v1/lobbies/ticket", {.body = R"({"ticket":"T-1"})", .hold = [released] { released.wait(); }});
  struct Times {
    std::mutex mutex;
    std::vector<Clock::time_point> polls;
    bool refuse = false;  // answer the next poll with 401
  };
  auto times = std::make_shared<Times>();
  cloud_->serve("/v1/lobbies/poll", {.answer = [times](const test_support::Request&, test_support::Response& out) {
                  std::lock_guard lock(times->mutex);
                  times->polls.push_back(Clock::now());
                  out.body = R"({"updates":[]})";
                  if (!std::exchange(times->refuse, false)) return;
                  out.status = 401;
                  out.reason = "Unauthorized";
                }});
  ASSERT_TRUE(start_with_cloud());
  seat_four();
  json::Value seats;
  ASSERT_TRUE(eventually(
      [&] {
        auto bodies = polls();
        if (bodies.empty()) return false;
        seats = at(bodies.back(), {"seats"});
        return seats.is_array() && seats.as_array().size() == 4;
      },
      30s));
  // A ticket is asked for, and hangs.
  ASSERT_TRUE(eventually([&] { return cloud_->requests("/v1/lobbies/ticket") > 0; }, 30s));
  std::size_t from = 0;
  {
    std::lock_guard lock(times->mutex);
    from = times->polls.size();
    times->refuse = true;
  }
  // Every seat's phone page while the ticket hangs.
  for (const auto& seat : seats.as_array()) {
    const auto start = Clock::now();
    auto page = get("/studio?seat=" + json::to_compact(at(seat, {"index"})));
    const auto took = Clock::now() - start;
    EXPECT_EQ(page.status, 200);
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  // Six more polls, each three to four seconds after the one before.
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(times->mutex);
        return times->polls.size() >= from + 6;
      },
      60s));
  std::lock_guard lock(times->mutex);
  std::string gaps;
  for (std::size_t i = from; i < from + 6; ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(times->polls[i] - times->polls[i - 1]);
    gaps += std::to_string(gap.count()) + " ms ";
    EXPECT_GE(gap, 2900ms) << i;
    EXPECT_LE(gap, 4000ms) << i;
  }
  std::cout << "poll gaps while the ticket endpoint is silent: " << gaps << "\n";
  // The 401 was answered by registering again.
  EXPECT_EQ(cloud_->requests("/v1/lobbies/register"), 2);
  // Silence is remembered: the endpoint is not asked over and over.
  EXPECT_EQ(cloud_->requests("/v1/lobbies/ticket"), 1);
}

// The cloud answers 500, then works, then sends garbage, then works: the log
// has one warning, with the reason, when the answers start failing and one
// line when they work again, not one per poll, and never the token.
TEST_P(CloudHealth, TheOperatorSeesTheCloudFailOnceAndRecoverOnce) {
  auto phase = std::make_shared<std::atomic<int>>(0);
  cloud_->serve("/v1/lobbies/poll", {.answer = [phase](const test_support::Request&, test_support::Response& out) {
                  switch (phase->load()) {
                    case 0:
                    case 2:
                      out.body = R"({"updates":[]})";
                      break;
                    case 1:
                      out.status = 500;
                      out.reason = "Internal Server Error";
                      out.body = "tok-5ecret";
                      break;
                    default:
                      out.body = "<html>not the cloud</html>";
                  }
                }});
  ASSERT_TRUE(start_with_cloud());
  auto polled = [&](int more) {
    const int until = cloud_->requests("/v1/lobbies/poll") + more;
    return eventually([&] { return cloud_->requests("/v1/lobbies/poll") >= until; }, 60s);
  };
  ASSERT_TRUE(polled(1));
  phase->store(1);
  ASSERT_TRUE(polled(3));
  ASSERT_TRUE(daemon().await_log("Cloud requests are failing"));
  phase->store(2);
  ASSERT_TRUE(daemon().await_log("Cloud requests work again", 30s));
  ASSERT_TRUE(polled(2));
  phase->store(3);
  ASSERT_TRUE(polled(3));
  ASSERT_TRUE(eventually([&] { return count_of(daemon().log(), "Cloud requests are failing") == 2; }, 30s));
  phase->store(2);
  ASSERT_TRUE(eventually([&] { return count_of(daemon().log(), "Cloud requests work again") == 2; }, 30s));
  ASSERT_TRUE(polled(2));

  const std::string log = daemon().log();
  EXPECT_EQ(count_of(log, "Cloud requests are failing"), 2u) << log;
  EXPECT_EQ(count_of(log, "Cloud requests work again"), 2u) << log;
  EXPECT_EQ(count_of(log, "reason=\"HTTP 500\""), 1u) << log;
  EXPECT_EQ(count_of(log, "reason=\"unreadable answer\""), 1u) << log;
  EXPECT_EQ(log.find("tok-5ecret"), std::string::npos);
}

}  // namespace
}  // namespace e2e
