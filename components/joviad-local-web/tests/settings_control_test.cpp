// A party-settings command against a scripted host socket: what the daemon
// is sent, which receipt counts, and the words each failure gives a phone.
#include <chrono>

#include <gtest/gtest.h>

#include "joviad/local_web/room_controls/room_controls.hpp"
#include "joviad/local_web/server/state.hpp"
#include "joviad/local_web/settings/settings_controls.hpp"
#include "joviad/protocol/messages/client.hpp"
#include "route_call.hpp"
#include "scripted_daemon.hpp"
#include "test_support/eventually.hpp"

namespace joviad::local_web {
namespace {

using namespace test_daemon;
using namespace std::chrono_literals;

const std::string kAda = "11111111-2222-4333-8444-555555555555";
const std::string kSession = "99999999-8888-4777-8666-555555555555";

// Ada on seat 2 while alpha's session runs.
std::string welcome_seated(std::uint8_t seat) {
  // The seat is a parameter so that a test can seat Ada elsewhere than seat 2, which `run_control`
  // names.
  protocol::server::Welcome message;
  message.party = party_of({kAda}, {});
  message.party.seats.push_back({.index = seat, .occupant = protocol::SeatOccupant::local(*protocol::PlayerId::parse(kAda))});
  protocol::SessionInfo session;
  session.id = *protocol::SessionId::parse(kSession);
  session.game = "alpha";
  message.party.active_session = session;
  return protocol::ServerMessage(std::move(message)).to_json();
}

std::string accepted(std::uint64_t revision) {
  return protocol::ServerMessage(protocol::server::SettingsAccepted{"alpha", *protocol::SessionId::parse(kSession), revision})
      .to_json();
}

// Expects revision 4, so the receipt that confirms it carries 5.
settings::Command rounds_to(std::int64_t rounds) {
  return settings::Command{.action = protocol::SettingsAction::Set,
                           .instance = *protocol::SessionId::parse(kSession),
                           .expected_revision = 4,
                           .values = {{"rounds", protocol::SettingValue::number(rounds)}}};
}

// The daemon lends its thread, while `addr` says which host is dialled. The two are separate so
// that a live daemon can run a command against an address where nobody listens. Blocks until the
// command succeeds, fails or reaches `limit`.
std::expected<void, Error> run_control(ScriptedDaemon& daemon, std::string addr,
                                       std::chrono::milliseconds limit = 6000ms) {
  return daemon.run(settings::control(std::move(addr), "", cloud::Seat{.index = 2, .player = kAda, .revision = 0},
                                      *protocol::PlayerId::parse(kAda), std::nullopt, rounds_to(7), limit));
}

TEST(SettingsCommand, SendsTheCommandForTheSessionsGameAndWaitsForItsReceipt) {
  // A receipt for another revision is not the one.
  ScriptedDaemon daemon({welcome_seated(2), accepted(4), accepted(5)});
  auto done = run_control(daemon, daemon.addr());
  ASSERT_TRUE(done) << done.error().text;
  // The script ran ahead of the command: wait for it to arrive.
  std::vector<std::string> sent;
  // The predicate assigns `sent` on each try, so the messages that ended the wait are the ones
  // examined below.
  test_support::eventually([&] { return !(sent = daemon.received()).empty(); }, 5s);
  ASSERT_FALSE(sent.empty());
  auto message = protocol::ClientMessage::from_json(sent.front());
  ASSERT_TRUE(message);
  auto* control = std::get_if<protocol::client::ControlSettings>(&*message);
  ASSERT_TRUE(control) << sent.front();
  // The command names no game; "alpha" can come only from the session in the welcome.
  EXPECT_EQ(control->game, "alpha");
  EXPECT_EQ(control->session.to_string(), kSession);
  EXPECT_EQ(control->expected_revision, 4u);
  EXPECT_EQ(control->player_id.to_string(), kAda);
  EXPECT_EQ(control->values.at("rounds"), protocol::SettingValue::number(7));
}

TEST(SettingsCommand, FailuresCarryTheirWords) {
  struct Case {
    std::vector<std::string> script;
    std::string words;
  };
  // In turn: Ada sits on seat 3 while the command names seat 2; the daemon's own error text is
  // passed on unchanged; a receipt for revision 4 is not the awaited 5, so the command waits until
  // its limit; and no welcome comes at all.
  const Case cases[] = {
      {{welcome_seated(3)}, "Player left or changed seat"},
      {{welcome_seated(2), R"({"type":"error","message":"settings changed since revision 4"})"},
       "settings changed since revision 4"},
      {{welcome_seated(2), accepted(4)}, "Host confirmation timed out"},
      {{"wait"}, "Host did not reply"},
  };
  for (const auto& c : cases) {
    ScriptedDaemon daemon(c.script);
    // The 2.5 s limit is well below the 10 s pause of "wait", so that case ends before the script
    // moves on.
    auto done = run_control(daemon, daemon.addr(), 2500ms);
    ASSERT_FALSE(done) << c.words;
    EXPECT_EQ(done.error().text, c.words);
  }
  std::string gone_addr;
  {
    // Binding a daemon and destroying it yields a well-formed address whose port has just been
    // closed, so connecting to it should be refused.
    ScriptedDaemon gone({});
    gone_addr = gone.addr();
  }
  ScriptedDaemon other({});
  auto done = run_control(other, gone_addr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "Host unavailable");
}

// A daemon that takes every change and never shows it: the party settings
// route answers in words, the player setting route with a bare time-out.
TEST(SettingsRoutes, ChangesNeverConfirmedEndAfterSixSeconds) {
  ScriptedDaemon daemon({welcome_seated(2)});
  auto server = ServerState::fresh(daemon.addr(), "");
  // Ties profile p1 to Ada, the player seated in the welcome; both requests name the profile, not
  // the player.
  server.bindings["p1"] = *protocol::PlayerId::parse(kAda);
  SharedState state(std::move(server));
  net::Router router;
  room_controls::add_routes(router, state);
  // Both requests are started before either answer is awaited, so their six-second waits overlap
  // and the test takes about six seconds, not twelve.
  const auto start = std::chrono::steady_clock::now();
  auto party = test_route::call(daemon.io(), router, "POST", "/api/settings",
                    R"({"profile":"p1","command":{"action":"keep","instance":")" + kSession +
                        R"(","expected_revision":0}})");
  auto own = test_route::call(daemon.io(), router, "POST", "/api/player-settings",
                              R"({"profile":"p1","game":"alpha","key":"hat","value":true})");
  // Blocks the test's thread, not the daemon's, which has to stay free to run both routes and the
  // host socket they talk to.
  auto party_answer = party.get();
  auto own_answer = own.get();
  // The bound is 100 ms short of six seconds to allow for timer slack. It shows that neither
  // route's failure came from giving up on everything early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5900ms);
  EXPECT_EQ(party_answer.status, 409);
  EXPECT_EQ(party_answer.body, R"({"error":"Host confirmation timed out"})");
  EXPECT_EQ(own_answer.status, 504);
  EXPECT_EQ(own_answer.body, "");
}

}  // namespace
}  // namespace joviad::local_web
