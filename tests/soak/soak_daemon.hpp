// The real joviad-daemon on 127.0.0.1 with a port of its choosing, in a
// folder of its own, with an empty library, no lobby and, when asked, a low
// open-file limit; and the raw peers that misbehave towards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/process.hpp"

namespace soak {

class Daemon {
 public:
  // Starts the daemon (under the shell's `ulimit <limit>` when given, e.g.
  // "-n 256") and waits until it logs its address; a daemon that does not
  // start fails the test and leaves `addr()` empty.
  explicit Daemon(std::optional<std::string> limit = std::nullopt);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const std::string& addr() const { return addr_; }
  bool running();
  std::string log() const;
  // A line of /proc/<pid>/limits, e.g. "Max open files".
  std::string limits(std::string_view name) const;
  // Waits until the log holds this text.
  bool await_log(std::string_view text, std::chrono::milliseconds patience) const;

  // Resident memory now and at its peak so far, in bytes.
  std::size_t rss() const;
  std::size_t peak_rss() const;
  // Waits until the resident memory is at most `bytes`; the last reading.
  std::size_t await_rss_at_most(std::size_t bytes, std::chrono::milliseconds patience) const;

 private:
  std::size_t status_kib(const std::string& field) const;
  std::filesystem::path proc() const;

  std::filesystem::path folder_;
  std::optional<platform::Child> process_;
  std::string addr_;
};

// A blocking TCP connection that the test drives byte by byte.
class RawPeer {
 public:
  explicit RawPeer(const std::string& addr);
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  void send(const std::string& bytes);
  // Whether the daemon closed the connection within `patience` (bytes it
  // sent before are passed over).
  bool closed_within(std::chrono::milliseconds patience);

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

inline constexpr std::size_t kMiB = 1024 * 1024;

}  // namespace soak
