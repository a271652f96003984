// A phone's session poll is answered from the party the companion hub keeps,
// so polls all night open no connection to the host socket; only a hub
// without a party, or one whose copy lacks the profile's bound player (a
// join answered a moment ago), asks the daemon for a fresh one.
#include <chrono>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "joviad/local_web/joins/join.hpp"
#include "joviad/local_web/server/state.hpp"
#include "json/read.hpp"
#include "route_call.hpp"
#include "scripted_daemon.hpp"
#include "test_support/threads.hpp"

namespace joviad::local_web {
namespace {

using namespace test_daemon;
using namespace std::chrono_literals;
namespace asio = boost::asio;

const std::string kAda = "11111111-2222-4333-8444-555555555555";
const std::string kBo = "22222222-2222-4333-8444-555555555555";

// Ada (and Bo when asked) in the party, Ada on seat 1 while alpha runs.
protocol::PartySnapshot party_with(bool bo) {
  auto party = party_of(bo ? std::vector{kAda, kBo} : std::vector{kAda}, {});
  party.seats.push_back({.index = 1, .occupant = protocol::SeatOccupant::local(*protocol::PlayerId::parse(kAda))});
  protocol::SessionInfo session;
  session.game = "alpha";
  session.phase = protocol::SessionPhase::Running;
  party.active_session = session;
  party.library.push_back({.id = "alpha", .title = "Alpha"});
  return party;
}

std::string welcome_with(bool bo) {
  protocol::server::Welcome message;
  message.party = party_with(bo);
  return protocol::ServerMessage(std::move(message)).to_json();
}

TEST(SessionPoll, IsAnsweredFromTheHubsPartyAndAsksTheDaemonOnlyForWhatItLacks) {
  struct Case {
    std::string name;
    bool hub_has_party;
    std::string bound;               // the profile's player
    int connections;                 // per poll
    bool linked;
  };
  const Case cases[] = {
      {"hub knows the bound player", true, kAda, 0, true},
      {"not bound", true, "", 0, false},
      {"hub has no party yet", false, kAda, 1, true},
      {"bound player not yet in the hub's copy", true, kBo, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDaemon daemon({welcome_with(true)});
    auto server = ServerState::fresh(daemon.addr(), "");
    if (c.hub_has_party) server.hub.update_party(party_with(/*bo=*/false));
    if (!c.bound.empty()) server.bindings.emplace("p1", *protocol::PlayerId::parse(c.bound));
    SharedState state(std::move(server));
    net::Router router;
    add_join_routes(router, state);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::jthread thread([&] { io.run(); });
    constexpr int kPolls = 5;
    for (int poll = 0; poll < kPolls; ++poll) {
      auto answer = test_route::call(io, router, "GET", "/api/profiles/p1/session").get();
      ASSERT_EQ(answer.status, 200) << answer.body;
      SCOPED_TRACE(answer.body);
      auto shown = json::parse(answer.body);
      ASSERT_TRUE(shown);
      EXPECT_EQ((*shown)["linked"], json::Value(c.linked));
      // The hub's copy lacks Bo; the daemon's welcome has him.
      EXPECT_EQ((*shown)["players"], json::Value(std::uint64_t{c.connections == 0 ? 1u : 2u}));
      EXPECT_EQ((*shown)["current"]["title"], json::Value("Alpha"));
      if (c.bound == kAda) {
        EXPECT_EQ((*shown)["seat"], json::Value(std::uint64_t{1}));
      }
    }
    work.reset();
    thread.join();
    EXPECT_EQ(daemon.connections(), c.connections * kPolls);
  }
}

}  // namespace
}  // namespace joviad::local_web
