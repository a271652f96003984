/*
 * Runs a real daemon process for the soak tests and watches it from outside, through its log file
 * and its entries in /proc. The constructor starts it through a shell and polls the log until an
 * address appears or the process ends; the destructor stops it and then deletes its folder. Memory
 * readings all go through one parser of the status file. The raw peer is a plain socket with a
 * bounded wait for the other side to close.
 */
#include "soak_daemon.hpp"
#include "test_support/daemon_env.hpp"
#include "test_support/daemon_log.hpp"
#include "test_support/eventually.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test_support::listening_addr;
using test_support::read_all;

Daemon::Daemon(std::optional<std::string> limit) {
  std::string pattern = (fs::temp_directory_path() / "joviad-soak-XXXXXX").string();
  folder_ = ::mkdtemp(pattern.data());
  auto env = test_support::daemon_env(folder_);
  env["SPDLOG_LEVEL"] = "info";
  std::ofstream(folder_ / "library.json") << "[]";
  std::string ulimit = limit ? "ulimit " + *limit + " && " : "";
  // With "-n 256" the shell runs `ulimit -n 256 && exec ...`, so a refused limit starts no daemon.
  // The exec keeps the shell's pid, so signals and /proc lookups reach the daemon itself. The
  // paths arrive as $0 and $1 and need no quoting.
  auto child = platform::Child::spawn({"/bin/sh",
                                       {"-c", ulimit + R"(exec "$1" 127.0.0.1:0 >"$0" 2>&1)",
                                        (folder_ / "daemon.log").string(),
                                        (fs::path(JOVIAD_BIN_DIR) / "joviad-daemon").string()},
                                       std::nullopt,
                                       env});
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return;
  }
  process_ = std::move(*child);
  std::optional<std::string> addr;
  test_support::eventually([&] { return (addr = listening_addr(log())) || !running(); });
  if (addr) {
    addr_ = *addr;
    return;
  }
  ADD_FAILURE() << "the daemon did not report its address; its log:\n" << log();
}

Daemon::~Daemon() {
  if (process_) {
    ::kill(process_->pid(), SIGTERM);
    test_support::eventually([&] { return !running(); }, 10s);
  }
  process_.reset();  // kills what did not end
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

// An error from try_wait counts as still running; only a reported exit ends it.
bool Daemon::running() { return process_ && !process_->try_wait().value_or(std::nullopt); }

std::string Daemon::log() const { return read_all(folder_ / "daemon.log"); }

bool Daemon::await_log(std::string_view text, std::chrono::milliseconds patience) const {
  return test_support::eventually([&] { return log().find(text) != std::string::npos; }, patience);
}

fs::path Daemon::proc() const { return fs::path("/proc") / std::to_string(process_ ? process_->pid() : 0); }

std::string Daemon::limits(std::string_view name) const {
  std::istringstream lines(read_all(proc() / "limits"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(name)) return line;
  }
  return "";
}

// Gives 0 when there is no process or no such field.
std::size_t Daemon::status_kib(const std::string& field) const {
  if (!process_) return 0;
  std::istringstream status(read_all(proc() / "status"));
  for (std::string line; std::getline(status, line);) {
    // strtoull skips the padding and stops at the unit: "VmRSS:   5120 kB" gives 5120, which rss()
    // turns into 5242880 bytes.
    if (line.starts_with(field + ":")) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

std::size_t Daemon::rss() const { return status_kib("VmRSS") * 1024; }
std::size_t Daemon::peak_rss() const { return status_kib("VmHWM") * 1024; }

std::size_t Daemon::await_rss_at_most(std::size_t bytes, std::chrono::milliseconds patience) const {
  std::size_t now = 0;
  test_support::eventually([&] { return (now = rss()) <= bytes; }, patience, 50ms);
  return now;
}

RawPeer::RawPeer(const std::string& addr) : socket_(io_) {
  auto colon = addr.rfind(':');
  boost::asio::ip::tcp::resolver resolver(io_);
  boost::asio::connect(socket_, resolver.resolve(addr.substr(0, colon), addr.substr(colon + 1)));
}

void RawPeer::send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

bool RawPeer::closed_within(std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  char chunk[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // The poll bounds the wait, as recv alone could block past the deadline. A timeout or an
    // interrupted poll goes back to the deadline check.
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    auto n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
    // 0 is an orderly end; an error such as a reset counts as closed too.
    if (n <= 0) return true;
  }
}

}  // namespace soak
