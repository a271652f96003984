// A test's connection to the host socket: messages are read in the
// background as they come, and the test takes them with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "net/client.hpp"
#include "test_support/eventually.hpp"
#include "json/value.hpp"

namespace e2e {

using net::Framing;

// How long a test waits for something the daemon should do soon. Generous:
// a loaded machine is slow, and only a fault makes a test wait this long.
inline constexpr std::chrono::seconds kPatience{20};

// Polls `done` until it holds or the patience (kPatience) is used up.
using test_support::eventually;

class Client {
 public:
  // None (with the reason in `error`) when the connection cannot be made.
  static std::unique_ptr<Client> connect(const std::string& addr, Framing framing, std::string* error = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Framing framing() const { return framing_; }

  // Sends one message; false when the connection is gone.
  bool send(std::string text);
  bool send_json(const json::Value& message);

  // The next message not yet taken; none when nothing came in time or the
  // connection closed. A text that is not JSON comes back as a string value.
  std::optional<json::Value> next(std::chrono::milliseconds patience = kPatience);
  // Takes messages until one of this type; none when none came in time.
  std::optional<json::Value> next_of(std::string_view type, std::chrono::milliseconds patience = kPatience);
  // Whether the daemon closed the connection in time (messages before the
  // close are passed over).
  bool closed_within(std::chrono::milliseconds patience = kPatience);
  // Whether nothing arrives for this long (for "no answer" checks).
  bool silent_for(std::chrono::milliseconds quiet);
  // The party of the latest `welcome` or `party_state` taken so far (null
  // before any).
  const json::Value& last_party() const { return last_party_; }

 private:
  explicit Client(Framing framing);
  void read_loop();

  Framing framing_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<net::Client> link_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> inbox_;
  bool closed_ = false;
  json::Value last_party_;  // only the test's thread touches it
  std::thread thread_;
};

// The "type" of a message, or "" when it has none.
std::string type_of(const json::Value& message);

}  // namespace e2e
