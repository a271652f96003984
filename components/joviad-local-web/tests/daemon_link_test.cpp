// The daemon link against a scripted host socket: what each way a daemon
// can fail becomes, and which messages the readers pass over.
#include <chrono>

#include <gtest/gtest.h>

#include "joviad/local_web/daemon/daemon_link.hpp"
#include "scripted_daemon.hpp"

namespace joviad::local_web {
namespace {

using Clock = std::chrono::steady_clock;

using namespace test_daemon;

// Both texts must be well-formed player ids, because a later test dereferences the result of
// parsing them without a check.
const std::string kAda = "11111111-2222-4333-8444-555555555555";
const std::string kBob = "66666666-7777-4888-9999-aaaaaaaaaaaa";

// A daemon that accepts but stays silent becomes 504, while a closed connection and a refused one
// both become 502.
TEST(DaemonLink, FailuresBecomeGatewayStatuses) {
  struct Case {
    std::vector<std::string> script;
    int status;
  };
  const Case cases[] = {
      {{"wait"}, 504},   // accepts and never answers
      {{"close"}, 502},  // closes right after the hello
  };
  for (const auto& c : cases) {
    ScriptedDaemon daemon(c.script);
    auto start = Clock::now();
    auto link = daemon.run(daemon::connect_to(daemon.addr(), ""));
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().status, c.status);
    // The bounds show which limit ran out: the failure may come no earlier than the welcome limit,
    // less 100 ms of slack, and must come before the longer connect limit.
    if (c.status == 504) {
      EXPECT_GE(Clock::now() - start, daemon::kWelcomeLimit - std::chrono::milliseconds(100));
      EXPECT_LT(Clock::now() - start, daemon::kConnectLimit);
    }
  }
  // Nobody listening.
  std::string addr;
  {
    // The inner scope destroys this daemon once its address is copied, which leaves an address
    // that nothing serves.
    ScriptedDaemon gone({});
    addr = gone.addr();
  }
  // This daemon only lends its run() to drive the coroutine; the connection goes to the address of
  // the destroyed one.
  ScriptedDaemon other({});
  auto link = other.run(daemon::connect_to(addr, ""));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().status, 502);
}

TEST(DaemonLink, MessagesBeforeTheWelcomeArePassedOver) {
  // The early party_state names Bob and the welcome names Ada, so finding Ada alone proves that
  // the party is taken from the welcome and not from what came before it.
  ScriptedDaemon daemon({party_state({kBob}), R"({"type":"no_such_message"})", "not json", welcome({kAda})});
  auto link = daemon.run(daemon::connect_to(daemon.addr(), "secret"));
  ASSERT_TRUE(link) << link.error().status;
  ASSERT_EQ(link->party.players.size(), 1u);
  EXPECT_EQ(link->party.players[0].id.to_string(), kAda);
}

// Takes the players of the welcome as known, then waits up to two seconds for one outside that
// set. A failed connect is reported as Closed whatever its status was. The address is taken by
// value so that the coroutine owns it while suspended.
asio::awaitable<std::expected<protocol::PlayerId, daemon::ReadError>> new_player(std::string addr) {
  auto link = co_await daemon::connect_to(addr, "");
  if (!link) co_return std::unexpected(daemon::ReadError::Closed);
  std::set<protocol::PlayerId> known;
  for (const auto& player : link->party.players) known.insert(player.id);
  daemon::Deadline deadline(co_await asio::this_coro::executor, *link->socket, std::chrono::seconds(2));
  co_return co_await daemon::wait_for_new_player(*link->socket, std::move(known));
}

// Waits up to 500 ms for the daemon to show exactly the expected phones, in that order.
asio::awaitable<std::expected<void, daemon::ReadError>> phones(std::string addr, std::vector<protocol::PlayerId> expected) {
  auto link = co_await daemon::connect_to(addr, "");
  if (!link) co_return std::unexpected(daemon::ReadError::Closed);
  daemon::Deadline deadline(co_await asio::this_coro::executor, *link->socket, std::chrono::milliseconds(500));
  auto shown = co_await daemon::wait_for_phones(*link->socket, std::move(expected));
  // The deadline is checked before the result is passed on, so running out of time reads as
  // TimedOut whatever error the interrupted wait gave.
  if (deadline.passed()) co_return std::unexpected(daemon::ReadError::TimedOut);
  co_return shown;
}

TEST(DaemonLink, ReadersWaitForTheMessageThatShowsTheChange) {
  {
    // Every listed player is known at first; a later party_state adds Bob.
    ScriptedDaemon daemon({welcome({kAda}), party_state({kAda}), R"({"type":"party_updated"})",
                           party_state({kAda, kBob})});
    auto added = daemon.run(new_player(daemon.addr()));
    ASSERT_TRUE(added);
    EXPECT_EQ(added->to_string(), kBob);
  }
  auto ada = *protocol::PlayerId::parse(kAda);
  auto bob = *protocol::PlayerId::parse(kBob);
  {
    // The same phones in another order never match.
    ScriptedDaemon daemon({welcome({kAda, kBob}), party_state({kAda, kBob}, {kBob, kAda})});
    auto shown = daemon.run(phones(daemon.addr(), {ada, bob}));
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), daemon::ReadError::TimedOut);
  }
  {
    // The first party_state shows only Ada and must be passed over; the second shows Ada then Bob,
    // which matches.
    ScriptedDaemon daemon({welcome({kAda, kBob}), party_state({kAda, kBob}, {kAda}), party_state({kAda, kBob}, {kAda, kBob})});
    EXPECT_TRUE(daemon.run(phones(daemon.addr(), {ada, bob})));
  }
  {
    // The welcome already lists Ada as a player, yet that does not count as her phone being shown,
    // so the close that follows ends the wait.
    ScriptedDaemon daemon({welcome({kAda}), "close"});
    auto shown = daemon.run(phones(daemon.addr(), {ada}));
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), daemon::ReadError::Closed);
  }
}

// With an empty secret the token member is left out altogether, not sent as an empty string.
TEST(DaemonLink, TheHelloIsAnOverlayWithTheRunsSecret) {
  EXPECT_EQ(daemon::hello_text(""), R"({"type":"hello","role":"overlay"})");
  EXPECT_EQ(daemon::hello_text("abc"), R"({"type":"hello","role":"overlay","token":"abc"})");
}

}  // namespace
}  // namespace joviad::local_web
