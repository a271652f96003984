// The daemon link against a scripted host socket: what each way a daemon
// can fail becomes, and which messages the readers pass over.
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "joviad/local_web/daemon_link.hpp"
#include "net/connection.hpp"
#include "net/tcp.hpp"

namespace joviad::local_web {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const std::string kAda = "11111111-2222-4333-8444-555555555555";
const std::string kBob = "66666666-7777-4888-9999-aaaaaaaaaaaa";

protocol::PartySnapshot party_of(const std::vector<std::string>& players, const std::vector<std::string>& phones) {
  protocol::PartySnapshot party;
  for (const auto& id : players) {
    protocol::Player player;
    player.id = *protocol::PlayerId::parse(id);
    player.name = "P" + id.substr(0, 2);
    party.players.push_back(player);
  }
  for (const auto& id : phones) party.phones.push_back(*protocol::PlayerId::parse(id));
  return party;
}

std::string welcome(const std::vector<std::string>& players) {
  protocol::server::Welcome message;
  message.party = party_of(players, {});
  return protocol::ServerMessage(std::move(message)).to_json();
}
std::string party_state(const std::vector<std::string>& players, const std::vector<std::string>& phones = {}) {
  protocol::server::PartyState message;
  message.party = party_of(players, phones);
  return protocol::ServerMessage(std::move(message)).to_json();
}

// A host socket whose every connection reads the hello, then sends `script`
// in order; "wait" pauses 10 s, "close" ends the connection.
class ScriptedDaemon {
 public:
  explicit ScriptedDaemon(std::vector<std::string> script) : script_(std::move(script)) {
    auto listener = net::Listener::bind(io_, "127.0.0.1:0");
    addr_ = *listener->local_address();
    listener_.emplace(std::move(*listener));
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedDaemon() {
    io_.stop();
    thread_.join();
  }
  const std::string& addr() const { return addr_; }
  asio::io_context& io() { return io_; }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future).get();
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto stream = co_await listener_->accept();
      if (!stream) co_return;
      auto executor = stream->executor();
      asio::co_spawn(executor, serve(std::move(*stream)), asio::detached);
    }
  }
  asio::awaitable<void> serve(net::Stream stream) {
    auto connection = co_await net::open_connection(std::move(stream), net::ServerOptions{});
    if (!connection) co_return;
    auto hello = co_await connection->inbound().next_message();
    if (!hello || !*hello) co_return;
    for (const auto& step : script_) {
      if (step == "close") co_return;
      if (step == "wait") {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(10));
        co_await timer.async_wait(asio::use_awaitable);
        continue;
      }
      connection->outgoing()->push(step);
    }
    while (auto next = co_await connection->inbound().next_message()) {
      if (!*next) break;
    }
  }

  std::vector<std::string> script_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::optional<net::Listener> listener_;
  std::string addr_;
  std::thread thread_;
};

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
    EXPECT_EQ(link.error(), c.status);
    if (c.status == 504) {
      EXPECT_GE(Clock::now() - start, daemon::kWelcomeLimit - std::chrono::milliseconds(100));
      EXPECT_LT(Clock::now() - start, daemon::kConnectLimit);
    }
  }
  // Nobody listening.
  std::string addr;
  {
    ScriptedDaemon gone({});
    addr = gone.addr();
  }
  ScriptedDaemon other({});
  auto link = other.run(daemon::connect_to(addr, ""));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), 502);
}

TEST(DaemonLink, MessagesBeforeTheWelcomeArePassedOver) {
  ScriptedDaemon daemon({party_state({kBob}), R"({"type":"no_such_message"})", "not json", welcome({kAda})});
  auto link = daemon.run(daemon::connect_to(daemon.addr(), "secret"));
  ASSERT_TRUE(link) << link.error();
  ASSERT_EQ(link->party.players.size(), 1u);
  EXPECT_EQ(link->party.players[0].id.to_string(), kAda);
}

asio::awaitable<std::expected<protocol::PlayerId, daemon::ReadError>> new_player(std::string addr) {
  auto link = co_await daemon::connect_to(addr, "");
  if (!link) co_return std::unexpected(daemon::ReadError::Closed);
  std::set<protocol::PlayerId> known;
  for (const auto& player : link->party.players) known.insert(player.id);
  daemon::Deadline deadline(co_await asio::this_coro::executor, *link->socket, std::chrono::seconds(2));
  co_return co_await daemon::wait_for_new_player(*link->socket, std::move(known));
}

asio::awaitable<std::expected<void, daemon::ReadError>> phones(std::string addr, std::vector<protocol::PlayerId> expected) {
  auto link = co_await daemon::connect_to(addr, "");
  if (!link) co_return std::unexpected(daemon::ReadError::Closed);
  daemon::Deadline deadline(co_await asio::this_coro::executor, *link->socket, std::chrono::milliseconds(500));
  auto shown = co_await daemon::wait_for_phones(*link->socket, std::move(expected));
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
    ScriptedDaemon daemon({welcome({kAda, kBob}), party_state({kAda, kBob}, {kAda}), party_state({kAda, kBob}, {kAda, kBob})});
    EXPECT_TRUE(daemon.run(phones(daemon.addr(), {ada, bob})));
  }
  {
    ScriptedDaemon daemon({welcome({kAda}), "close"});
    auto shown = daemon.run(phones(daemon.addr(), {ada}));
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), daemon::ReadError::Closed);
  }
}

TEST(DaemonLink, TheHelloIsAnOverlayWithTheRunsSecret) {
  EXPECT_EQ(daemon::hello_text(""), R"({"type":"hello","role":"overlay"})");
  EXPECT_EQ(daemon::hello_text("abc"), R"({"type":"hello","role":"overlay","token":"abc"})");
}

}  // namespace
}  // namespace joviad::local_web
