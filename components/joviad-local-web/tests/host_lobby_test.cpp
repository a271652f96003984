/*
 * Checks who counts as being on the host itself and how a recovery action sent to the daemon ends.
 * The first test judges peer addresses and Host headers by table. The recovery tests run the
 * action against scripted daemons, comparing the status and the time taken, and check the message
 * behind each action name.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "joviad/local_web/host_lobby/host_lobby.hpp"
#include "scripted_daemon.hpp"

namespace joviad::local_web::host_lobby {
namespace {

TEST(HostOnly, LoopbackPeersAndLocalHostNames) {
  const std::pair<std::string_view, bool> peers[] = {
      {"127.0.0.1:5000", true}, {"127.8.9.1:1", true},    {"[::1]:80", true},  {"192.168.1.20:5000", false},
      {"10.127.0.1:2", false},  {"[::ffff:1]:80", false}, {"128.0.0.1:1", false},
  };
  for (const auto& [peer, loopback] : peers) EXPECT_EQ(loopback_peer(peer), loopback) << peer;

  // The name must match in full, and a colon must be followed by a port, so "localhost:" is
  // refused.
  const std::pair<std::string_view, bool> hosts[] = {
      {"127.0.0.1", true},          {"127.0.0.1:7913", true}, {"localhost:7913", true}, {"localhost", true},
      {"rebound.example:7913", false}, {"127.0.0.1.example", false}, {"localhost:", false}, {"192.168.1.20:7913", false},
  };
  for (const auto& [host, local] : hosts) {
    net::HttpRequest request;
    request.headers.emplace_back("Host", std::string(host));
    EXPECT_EQ(host_header_is_local(request), local) << host;
  }
  // A request without a Host header is not taken as local.
  EXPECT_FALSE(host_header_is_local(net::HttpRequest{}));
}

using Clock = std::chrono::steady_clock;
using namespace test_daemon;

std::string error_text() { return protocol::ServerMessage(protocol::server::Error{"no"}).to_json(); }

// The daemon's answer to a recovery action, and how long it took to come.
TEST(Recovery, TheDaemonsAnswerBecomesTheStatus) {
  struct Case {
    std::vector<std::string> script;
    int status;
    std::chrono::seconds after;  // at least this long
  };
  // After the welcome, unreadable and unknown messages are skipped until a party_state gives 204
  // or an error gives 409. A close gives 502 before or after the welcome, and silence gives 504.
  const Case cases[] = {
      {{welcome({}), "not json", R"({"type":"no_such_message"})", party_state({})}, 204, {}},
      {{welcome({}), error_text()}, 409, {}},
      {{welcome({}), "close"}, 502, {}},
      {{"close"}, 502, {}},
      {{"wait"}, 504, std::chrono::seconds(2)},              // never welcomes
      {{welcome({}), "wait"}, 504, kRecoveryLimit},           // never answers
  };
  for (const auto& c : cases) {
    ScriptedDaemon daemon(c.script);
    auto start = Clock::now();
    // The message is moved into the call, so each case makes its own.
    auto message = *recovery_message("retry");
    EXPECT_EQ(daemon.run(recover(daemon.addr(), "", std::move(message))), c.status) << c.script.back();
    auto took = Clock::now() - start;
    // A daemon that sends no welcome must therefore take between 1.9 and 4 seconds, which shows
    // that the wait was neither cut short nor left to the recovery limit.
    EXPECT_GE(took, c.after - std::chrono::milliseconds(100)) << c.script.back();
    EXPECT_LT(took, c.after + std::chrono::seconds(2)) << c.script.back();
    if (c.status == 204) {
      EXPECT_EQ(daemon.received(), std::vector<std::string>{R"({"type":"retry_lobby"})"});
    }
  }
}

TEST(Recovery, EachActionHasItsMessage) {
  EXPECT_EQ(recovery_message("retry")->to_json(), R"({"type":"retry_lobby"})");
  EXPECT_EQ(recovery_message("resume")->to_json(), R"({"type":"close_overlay"})");
  EXPECT_EQ(recovery_message("quit")->to_json(), R"({"type":"quit_party"})");
  // Names match exactly, including case and trailing spaces; others give no message.
  for (const char* other : {"Retry", "", "retry ", "end"}) EXPECT_FALSE(recovery_message(other)) << other;
}

}  // namespace
}  // namespace joviad::local_web::host_lobby
