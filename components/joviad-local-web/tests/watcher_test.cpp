// The watcher task: a leave_party that could not be sent is sent again on a
// later tick, while the player is still in the party.
#include <gtest/gtest.h>

#include <thread>

#include "joviad/local_web/phones/phones.hpp"
#include "log/capture.hpp"
#include "scripted_daemon.hpp"
#include "test_support/eventually.hpp"

namespace joviad::local_web {
namespace {

using namespace test_daemon;

const std::string kAda = "11111111-2222-4333-8444-555555555555";

TEST(Watcher, RetriesALeaveThatCouldNotBeSent) {
  logging::CaptureSink capture;
  // The daemon cannot be reached at first.
  std::string dead;
  {
    ScriptedDaemon gone({});
    dead = gone.addr();
  }
  ScriptedDaemon daemon({welcome({kAda})});
  auto ada = *protocol::PlayerId::parse(kAda);
  SharedState state(ServerState::fresh(dead, ""));
  auto hub = state.with([&](ServerState& s) {
    s.phone_seats[ada] = true;  // linked once, bound no more
    return s.hub;
  });
  // The party as the hub saw it: Ada is in it and listed as a phone, as no
  // binding says, but the watcher cannot report that either.
  auto party = party_of({kAda}, {});
  hub.update_party(party);
  asio::co_spawn(asio::make_strand(daemon.io()), phones::watch(state), asio::detached);

  ASSERT_TRUE(test_support::eventually(
      [&] { return !capture.find("phone left the room, its player leaves the party").empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(daemon.received().empty());

  // The daemon is back: the next tick sends the leave.
  state.with([&](ServerState& s) { s.daemon_addr = daemon.addr(); });
  const std::string leave = R"({"type":"leave_party","player_id":")" + kAda + R"("})";
  EXPECT_TRUE(test_support::eventually(
      [&] {
        auto got = daemon.received();
        return std::find(got.begin(), got.end(), leave) != got.end();
      },
      std::chrono::seconds(5)));
}

}  // namespace
}  // namespace joviad::local_web
