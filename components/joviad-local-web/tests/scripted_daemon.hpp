// A scripted host socket for the web server's tests, and the messages it sends.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "joviad/protocol/messages/server.hpp"
#include "net/connection.hpp"
#include "net/tcp.hpp"

namespace joviad::local_web::test_daemon {

namespace asio = boost::asio;

// Each id must be a well-formed player id, since the parse result is dereferenced unchecked. The
// name comes from its first two characters, so "11111111-…" is named "P11".
inline protocol::PartySnapshot party_of(const std::vector<std::string>& players, const std::vector<std::string>& phones) {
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

inline std::string welcome(const std::vector<std::string>& players) {
  protocol::server::Welcome message;
  message.party = party_of(players, {});
  return protocol::ServerMessage(std::move(message)).to_json();
}
inline std::string party_state(const std::vector<std::string>& players, const std::vector<std::string>& phones = {}) {
  protocol::server::PartyState message;
  message.party = party_of(players, phones);
  return protocol::ServerMessage(std::move(message)).to_json();
}

// A host socket whose every connection reads the hello, then sends `script`
// in order; "wait" pauses 10 s, "close" ends the connection.
class ScriptedDaemon {
 public:
  // Port 0 lets the system pick a free port, so several daemons can run at once, and the real
  // address is read back before the listener is moved. The thread starts last, when all that
  // `accept` uses is in place.
  explicit ScriptedDaemon(std::vector<std::string> script) : script_(std::move(script)) {
    auto listener = net::Listener::bind(io_, "127.0.0.1:0");
    addr_ = *listener->local_address();
    listener_.emplace(std::move(*listener));
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping abandons whatever is still suspended, such as a 10 s "wait", so a test does not sit
  // it out. The join must come before the members the thread uses are destroyed.
  ~ScriptedDaemon() {
    io_.stop();
    thread_.join();
  }
  const std::string& addr() const { return addr_; }
  asio::io_context& io() { return io_; }
  // How many connections said hello.
  int connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  // What clients sent after their hello, in order of arrival.
  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // Runs a client's task on the daemon's own thread and blocks the caller until it ends; an
  // exception in the task is rethrown here. Calling it from that thread would deadlock, as nothing
  // would be left to run the task.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future).get();
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto stream = co_await listener_->accept();
      if (!stream) co_return;
      // Taken before the call because the order in which arguments are evaluated is unspecified:
      // the stream could already be moved from.
      auto executor = stream->executor();
      asio::co_spawn(executor, serve(std::move(*stream)), asio::detached);
    }
  }
  asio::awaitable<void> serve(net::Stream stream) {
    auto connection = co_await net::open_connection(std::move(stream), net::ServerOptions{});
    if (!connection) co_return;
    auto hello = co_await connection->inbound().next_message();
    // Either the read failed or the stream ended without a message; such a connection is not
    // counted.
    if (!hello || !*hello) co_return;
    {
      // The inner scope releases the lock before the coroutine can suspend, so a test thread
      // reading the count is never held up by a "wait".
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    for (const auto& step : script_) {
      if (step == "close") co_return;
      if (step == "wait") {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(10));
        co_await timer.async_wait(asio::use_awaitable);
        continue;
      }
      // Steps are pushed without waiting for the client, so replies may go out before the command
      // they seem to answer has arrived.
      connection->outgoing()->push(step);
    }
    // Reading on after the script also keeps the connection open until the client leaves, so a
    // script without "close" looks like a host that has gone silent.
    while (auto next = co_await connection->inbound().next_message()) {
      if (!*next) break;
      std::lock_guard lock(mutex_);
      received_.push_back(**next);
    }
  }

  std::vector<std::string> script_;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  int connections_ = 0;
  asio::io_context io_;
  // Keeps `run()` from returning when no coroutine is pending, so tasks handed over later through
  // `run` or `io` still get a thread.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::optional<net::Listener> listener_;
  std::string addr_;
  std::thread thread_;
};

}  // namespace joviad::local_web::test_daemon
