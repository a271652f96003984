#include "soak_daemon.hpp"
#include "test_support/daemon_log.hpp"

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
using test_support::read_file;

Daemon::Daemon(std::optional<std::string> limit) {
  std::string pattern = (fs::temp_directory_path() / "joviad-soak-XXXXXX").string();
  folder_ = ::mkdtemp(pattern.data());
  for (const char* sub : {"home", "data", "config", "cache"}) fs::create_directories(folder_ / sub);
  std::ofstream(folder_ / "library.json") << "[]";
  std::map<std::string, std::string> env{
      {"PATH", "/usr/bin:/bin"},
      {"HOME", (folder_ / "home").string()},
      {"XDG_DATA_HOME", (folder_ / "data").string()},
      {"XDG_CONFIG_HOME", (folder_ / "config").string()},
      {"XDG_CACHE_HOME", (folder_ / "cache").string()},
      {"NO_COLOR", "1"},
      {"SPDLOG_LEVEL", "info"},
      {"JOVIAD_LIBRARY", (folder_ / "library.json").string()},
      {"JOVIAD_CATALOG", (folder_ / "catalog").string()},
      {"JOVIAD_INSTALL_DIR", (folder_ / "installs").string()},
      {"JOVIAD_STORE", (folder_ / "store").string()},
      {"JOVIAD_TEST_NO_CONTROLLERS", "1"},
      {"JOVIAD_NO_MUSIC", "1"},
      {"JOVIAD_OFFLINE", "1"},
      {"JOVIAD_NO_LOBBY_WATCH", ""},
      {"JOVIAD_NO_PREWARM", ""},
  };
  std::string ulimit = limit ? "ulimit " + *limit + " && " : "";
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
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    if (auto addr = listening_addr(log())) {
      addr_ = *addr;
      return;
    }
    if (!running()) break;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the daemon did not report its address; its log:\n" << log();
}

Daemon::~Daemon() {
  if (process_) {
    ::kill(process_->pid(), SIGTERM);
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         running() && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(20ms);
    }
  }
  process_.reset();  // kills what did not end
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

bool Daemon::running() { return process_ && !process_->try_wait().value_or(std::nullopt); }

std::string Daemon::log() const { return read_file(folder_ / "daemon.log"); }

bool Daemon::await_log(std::string_view text, std::chrono::milliseconds patience) const {
  for (auto deadline = std::chrono::steady_clock::now() + patience;; std::this_thread::sleep_for(20ms)) {
    if (log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

fs::path Daemon::proc() const { return fs::path("/proc") / std::to_string(process_ ? process_->pid() : 0); }

std::string Daemon::limits(std::string_view name) const {
  std::istringstream lines(read_file(proc() / "limits"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(name)) return line;
  }
  return "";
}

std::size_t Daemon::status_kib(const std::string& field) const {
  if (!process_) return 0;
  std::istringstream status(read_file(proc() / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

std::size_t Daemon::rss() const { return status_kib("VmRSS") * 1024; }
std::size_t Daemon::peak_rss() const { return status_kib("VmHWM") * 1024; }

std::size_t Daemon::await_rss_at_most(std::size_t bytes, std::chrono::milliseconds patience) const {
  auto deadline = std::chrono::steady_clock::now() + patience;
  std::size_t now = rss();
  while (now > bytes && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    now = rss();
  }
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
    pollfd ready{socket_.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    auto n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
    if (n <= 0) return true;
  }
}

}  // namespace soak
