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
  std::string pages;
  for (const auto& seat : seats.as_array()) {
    const auto start = Clock::now();
    auto page = get("/studio?seat=" + json::to_compact(at(seat, {"index"})));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    pages += std::to_string(took.count()) + " ms ";
    EXPECT_EQ(page.status, 200);
    EXPECT_LT(took, 1s) << took.count() << " ms";
  }
  std::cout << "phone pages while the ticket endpoint is silent: " << pages << "\n";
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

// The lines of the log that hold `text`.
std::vector<std::string> lines_with(const std::string& log, std::string_view text) {
  std::vector<std::string> lines;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) {
    const auto begin = log.rfind('\n', at);
    const auto end = log.find('\n', at);
    lines.push_back(log.substr(begin == std::string::npos ? 0 : begin + 1,
                               end == std::string::npos ? std::string::npos : end - (begin + 1)));
  }
  return lines;
}

// The cloud answers its polls one wrong way after another, working between
// them: 500 (with the token in its body), garbage, a body of 20 MiB, a
// redirect, and silence. The log has one warning, with the reason, when the
// answers start failing and one line when they work again, not one per
// poll, and never the token.
TEST_P(CloudHealth, TheOperatorSeesTheCloudFailOnceAndRecoverOnce) {
  struct Fault {
    test_support::Response answer;
    bool silent = false;  // never answers: the bridge gives up after 10 s
    std::string reason;   // what the warning says
  };
  const auto faults = std::make_shared<const std::vector<Fault>>(std::vector<Fault>{
      {{.status = 500, .reason = "Internal Server Error", .body = "tok-5ecret"}, false, R"(reason="HTTP 500")"},
      {{.body = "<html>not the cloud</html>"}, false, R"(reason="unreadable answer")"},
      {{.body = std::string(20 << 20, ' ')}, false, R"(reason="response body exceeds 16777216 bytes")"},
      {{.status = 302, .reason = "Found", .headers = "Location: " + cloud_->url("/v1/lobbies/poll") + "\r\n"},
       false,
       R"(reason="HTTP 302")"},
      {{}, true, "timed out"},
  });
  constexpr int kWorks = -1;
  auto phase = std::make_shared<std::atomic<int>>(kWorks);
  std::promise<void> speak;  // ends the silence (or, destroyed, any wait left)
  std::shared_future<void> spoken = speak.get_future().share();
  cloud_->serve("/v1/lobbies/poll", {.hold =
                                         [faults, phase, spoken] {
                                           const int now = phase->load();
                                           if (now != kWorks && (*faults)[now].silent) spoken.wait();
                                         },
                                     .answer =
                                         [faults, phase](const test_support::Request&, test_support::Response& out) {
                                           const int now = phase->load();
                                           if (now == kWorks) {
                                             out.body = R"({"updates":[]})";
                                             return;
                                           }
                                           const auto& answer = (*faults)[now].answer;
                                           out.status = answer.status;
                                           out.reason = answer.reason;
                                           out.body = answer.body;
                                           out.headers = answer.headers;
                                         }});
  ASSERT_TRUE(start_with_cloud());
  auto polled = [&](int more) {
    const int until = cloud_->requests("/v1/lobbies/poll") + more;
    return eventually([&] { return cloud_->requests("/v1/lobbies/poll") >= until; }, 60s);
  };
  ASSERT_TRUE(polled(1));
  for (std::size_t i = 0; i < faults->size(); ++i) {
    phase->store(static_cast<int>(i));
    ASSERT_TRUE(eventually([&] { return count_of(daemon().log(), "Cloud requests are failing") == i + 1; }, 60s))
        << (*faults)[i].reason;
    // Another poll that fails adds no line.
    ASSERT_TRUE(polled(1)) << (*faults)[i].reason;
    phase->store(kWorks);
    if ((*faults)[i].silent) speak.set_value();
    ASSERT_TRUE(eventually([&] { return count_of(daemon().log(), "Cloud requests work again") == i + 1; }, 60s))
        << (*faults)[i].reason;
  }
  ASSERT_TRUE(polled(2));

  const std::string log = daemon().log();
  const auto warnings = lines_with(log, "Cloud requests are failing");
  ASSERT_EQ(warnings.size(), faults->size()) << log;
  for (std::size_t i = 0; i < faults->size(); ++i) {
    EXPECT_NE(warnings[i].find((*faults)[i].reason), std::string::npos) << warnings[i];
    EXPECT_NE(warnings[i].find("WARN"), std::string::npos) << warnings[i];
  }
  EXPECT_EQ(count_of(log, "Cloud requests work again"), faults->size()) << log;
  EXPECT_EQ(log.find("tok-5ecret"), std::string::npos);
}

// The cloud's certificate is not one the host trusts: every registration
// fails its handshake, and the log says so once, with the reason.
TEST_P(CloudHealth, AWrongCertificateIsOneWarningWithItsReason) {
  test_support::TestAuthority other;  // signed none of the stand-in's certificates
  DaemonOptions options;
  options.env["SSL_CERT_FILE"] = other.ca_file().string();
  ASSERT_TRUE(start_with_cloud(std::move(options)));
  ASSERT_TRUE(daemon().await_log("Cloud requests are failing", 30s));
  // Two more registrations are tried and fail the same way.
  const int tried = cloud_->connections();
  ASSERT_TRUE(eventually([&] { return cloud_->connections() >= tried + 2; }, 30s));
  const std::string log = daemon().log();
  const auto warnings = lines_with(log, "Cloud requests are failing");
  ASSERT_EQ(warnings.size(), 1u) << log;
  EXPECT_NE(warnings[0].find("certificate"), std::string::npos) << warnings[0];
  EXPECT_EQ(cloud_->requests("/v1/lobbies/register"), 0);
}

// No cloud answers at the origin the host names. While the bridge is on
// the local room takes no joins by code, so the log says, at start and when
// the requests fail, that phones on the local network cannot join by code.
TEST_P(CloudHealth, AnUnreachableCloudSaysPhonesCannotJoinByCode) {
  DaemonOptions options;
  options.env["JOVIAD_CLOUD_URL"] = "https://127.0.0.1:9";
  options.unset.push_back("JOVIAD_OFFLINE");
  ASSERT_TRUE(start_web(std::move(options)));
  ASSERT_TRUE(daemon().await_log("Cloud requests are failing", 30s));
  const std::string log = daemon().log();
  for (const char* start : {"cloud bridge on", "Cloud requests are failing"}) {
    const auto lines = lines_with(log, start);
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_NE(lines[0].find("local network"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("cannot join by"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("unset JOVIAD_CLOUD_URL"), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace e2e
