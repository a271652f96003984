// A host-socket server for the tests: it records what each connection
// received and how it ended, and echoes every message back. The message
// "bye" makes it queue "one" and "two", end the connection, and then queue
// "late", which must be dropped; "flood" makes it queue 1 KiB texts until
// the queue overflows.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/connection.hpp"
#include "net/tcp.hpp"

namespace net::testing {

struct Ended {
  std::vector<std::string> received;
  std::string outcome;  // "closed" or the error text
};

class TestServer {
 public:
  explicit TestServer(ServerOptions options = {}) : options_(std::move(options)) {
    auto listener = Listener::bind(io_, "127.0.0.1:0");
    EXPECT_TRUE(listener) << listener.error().message;
    addr_ = *listener->local_address();
    listener_.emplace(std::move(*listener));
    listener_->on_accept_pause([this](const Error&) { ++accept_pauses_; });
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestServer() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  const std::string& addr() const { return addr_; }

  // How many times accepting paused for lack of descriptors.
  int accept_pauses() const { return accept_pauses_.load(); }

  // Waits until `count` connections have ended.
  std::vector<Ended> ended(std::size_t count, std::chrono::milliseconds patience = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, patience, [&] { return ended_.size() >= count; });
    return ended_;
  }

 private:
  boost::asio::awaitable<void> accept_loop() {
    while (true) {
      auto stream = co_await listener_->accept();
      if (!stream) co_return;
      auto executor = stream->executor();
      boost::asio::co_spawn(executor, serve(std::move(*stream)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(Stream stream) {
    Ended record;
    auto connection = co_await open_connection(std::move(stream), options_);
    if (!connection) {
      record.outcome = connection.error().message;
    } else {
      record.outcome = "closed";
      while (true) {
        auto message = co_await connection->inbound().next_message();
        if (!message) {
          record.outcome = message.error().message;
          break;
        }
        if (!*message) break;
        record.received.push_back(**message);
        if (**message == "bye") {
          connection->outgoing()->push("one");
          connection->outgoing()->push("two");
          auto queue = connection->outgoing();
          co_await connection->finish();
          queue->push("late");
          break;
        }
        if (**message == "flood") {
          while (!connection->outgoing()->overflowed()) connection->outgoing()->push(std::string(1024, 'f'));
          continue;
        }
        connection->outgoing()->push(**message);
      }
      co_await connection->finish();
    }
    std::lock_guard lock(mutex_);
    ended_.push_back(std::move(record));
    changed_.notify_all();
  }

  ServerOptions options_;
  boost::asio::io_context io_;
  std::optional<Listener> listener_;
  std::string addr_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Ended> ended_;
  std::atomic<int> accept_pauses_ = 0;
};

}  // namespace net::testing
