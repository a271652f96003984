// Load on the local web server: 200 keep-alive clients fetch one static file
// (the 256 KiB QR decoder, the server's largest answer) and then one JSON
// route (/api/player-links, built from the shared state on every request),
// or only WEB_LOAD_PATH when set, as fast as they can for 30 s each (WEB_LOAD_SECONDS),
// first from the web server's router and HTTP server on loopback, then from
// nginx (Debian's, found on the PATH or in /usr/sbin) serving the same bytes
// with as many workers as the web server has threads. Prints, per path, the requests per
// second of both, their ratio, the errors (any is a failure) and the
// resident memory of this process at a third and at two thirds of the run.
//
// Goal: the web server at least 1x nginx, on the static file and on the JSON
// route as a phone sees it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "joviad/local_web/server/server.hpp"
#include "net/http_server.hpp"
#include "net/tcp.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

constexpr int kClients = 200;
constexpr int kServerThreads = 2;
constexpr int kClientThreads = 2;

struct Tally {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint64_t> bytes{0};
};

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The clients ask as a phone on the home network does: by the television's
// network address. The server answers a loopback caller that names itself
// 127.0.0.1 or localhost as the television itself, with the TV's larger
// form of the JSON routes; a phone gets the public answer measured here.
constexpr const char* kPhoneHost = "192.0.2.10:7913";

// One keep-alive client: requests one after another until `stop`.
asio::awaitable<void> client(int port, std::string path, std::size_t expected, Clock::time_point stop, Tally& tally) {
  auto executor = co_await asio::this_coro::executor;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + kPhoneHost + "\r\n\r\n";
  std::optional<tcp::socket> socket;
  asio::streambuf buffer;
  while (Clock::now() < stop) {
    try {
      if (!socket) {
        socket.emplace(executor);
        co_await socket->async_connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)},
                                       asio::use_awaitable);
        buffer.consume(buffer.size());
      }
      co_await asio::async_write(*socket, asio::buffer(request), asio::use_awaitable);
      auto head_size = co_await asio::async_read_until(*socket, buffer, "\r\n\r\n", asio::use_awaitable);
      std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head_size);
      buffer.consume(head_size);
      std::size_t length = 0;
      for (auto at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        std::string_view line(head.data() + at + 2, head.size() - at - 2);
        line = line.substr(0, line.find("\r\n"));
        if (line.size() > 15 && (line.substr(0, 15) == "Content-Length:" || line.substr(0, 15) == "content-length:")) {
          length = std::stoul(std::string(line.substr(15)));
        }
      }
      if (buffer.size() < length) {
        co_await asio::async_read(*socket, buffer, asio::transfer_exactly(length - buffer.size()), asio::use_awaitable);
      }
      buffer.consume(length);
      if (!head.starts_with("HTTP/1.1 200") || length != expected) {
        ++tally.errors;
        socket.reset();
        continue;
      }
      ++tally.done;
      tally.bytes += length;
    } catch (const std::exception&) {
      ++tally.errors;
      socket.reset();
    }
  }
}

struct Run {
  double rps = 0;
  std::uint64_t errors = 0;
  long rss_third = 0;
  long rss_two_thirds = 0;
};

Run load(int port, const std::string& path, std::size_t expected, std::chrono::seconds duration) {
  asio::io_context io;
  Tally tally;
  auto start = Clock::now();
  auto stop = start + duration;
  for (int i = 0; i < kClients; ++i) asio::co_spawn(io, client(port, path, expected, stop, tally), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClientThreads; ++i) threads.emplace_back([&] { io.run(); });
  Run run;
  std::this_thread::sleep_until(start + duration / 3);
  run.rss_third = resident_kib();
  std::this_thread::sleep_until(start + 2 * duration / 3);
  run.rss_two_thirds = resident_kib();
  for (auto& thread : threads) thread.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.rps = double(tally.done) / seconds;
  run.errors = tally.errors;
  return run;
}

std::string nginx_program() {
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (fs::exists(candidate)) return candidate;
  }
  return "nginx";
}

// nginx on 127.0.0.1:port serving `root`, with its own prefix folder.
pid_t start_nginx(const fs::path& folder, int port) {
  fs::create_directories(folder / "logs");
  std::ofstream(folder / "nginx.conf") << fmt::format(R"(worker_processes {threads};
error_log {dir}/logs/error.log crit;
pid {dir}/nginx.pid;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  types {{ text/javascript js; text/html html; }}
  client_body_temp_path {dir}/tmp;
  proxy_temp_path {dir}/tmp;
  fastcgi_temp_path {dir}/tmp;
  uwsgi_temp_path {dir}/tmp;
  scgi_temp_path {dir}/tmp;
  server {{ listen 127.0.0.1:{port}; root {dir}/root; }}
}}
)",
                                                      fmt::arg("threads", kServerThreads), fmt::arg("dir", folder.string()),
                                                      fmt::arg("port", port));
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string program = nginx_program();
    std::string conf = (folder / "nginx.conf").string();
    std::string prefix = folder.string() + "/";
    ::execl(program.c_str(), program.c_str(), "-p", prefix.c_str(), "-c", conf.c_str(), "-g", "daemon off;",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

int free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

bool wait_for_port(int port) {
  for (int i = 0; i < 100; ++i) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The route's answer for `path`, to check every answer's length and give nginx.
std::optional<std::string> answer_of(const net::Router& router, const std::string& path) {
  net::HttpRequest probe;
  probe.method = "GET";
  probe.path = path;
  auto found = router.find("GET", path);
  if (!found.handler) return std::nullopt;
  probe.params = found.params;
  asio::io_context once;
  auto answer = asio::co_spawn(once, (*found.handler)(probe), asio::use_future);
  once.run();
  auto response = answer.get();
  return response.static_body.data() ? std::string(response.static_body) : response.body;
}

// The web server on `web_port`, then nginx serving the same bytes at the
// same path; false on an error of either.
bool compare(int web_port, const std::string& path, const std::string& file, std::chrono::seconds duration) {
  fmt::print("{} keep-alive clients on GET {} ({} bytes) for {} s each\n", kClients, path, file.size(),
             duration.count());
  auto web = load(web_port, path, file.size(), duration);
  fmt::print("web server: {:.0f} requests/s, {} errors, rss {} KiB at a third, {} KiB at two thirds\n", web.rps,
             web.errors, web.rss_third, web.rss_two_thirds);

  char folder_template[] = "/tmp/web-load-XXXXXX";
  fs::path folder = ::mkdtemp(folder_template);
  // nginx's workers run as another user when started by root.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(folder / "root" / fs::path(path).parent_path().relative_path());
  std::ofstream(folder / "root" / fs::path(path).relative_path(), std::ios::binary) << file;
  int nginx_port = free_port();
  pid_t nginx = start_nginx(folder, nginx_port);
  int status = 0;
  if (!wait_for_port(nginx_port)) {
    fmt::print(stderr, "nginx did not start\n");
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, &status, 0);
    return false;
  }
  auto reference = load(nginx_port, path, file.size(), duration);
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, &status, 0);
  fs::remove_all(folder);
  fmt::print("nginx:      {:.0f} requests/s, {} errors\n", reference.rps, reference.errors);
  fmt::print("ratio (web server / nginx): {:.2f}\n\n", reference.rps > 0 ? web.rps / reference.rps : 0.0);
  return web.errors == 0 && reference.errors == 0;
}

}  // namespace

int main() {
  const std::chrono::seconds duration(std::stoi(env_or("WEB_LOAD_SECONDS", "30")));
  // The static file, then a JSON route built from the state on every request.
  std::vector<std::string> paths{"/assets/jsQR.js", "/api/player-links"};
  if (const char* path = std::getenv("WEB_LOAD_PATH"); path && *path) paths = {path};

  // The web server's own router and HTTP server, with its limits.
  asio::io_context server_io;
  auto work = asio::make_work_guard(server_io);
  auto listener = net::Listener::bind(server_io, "127.0.0.1:0");
  if (!listener) {
    fmt::print(stderr, "cannot listen: {}\n", listener.error().message);
    return 1;
  }
  int web_port = std::stoi(listener->local_address()->substr(10));
  joviad::local_web::SharedState state(joviad::local_web::ServerState::fresh("127.0.0.1:1", ""));
  auto router = joviad::local_web::create_router(state);
  std::vector<std::string> files;
  for (const auto& path : paths) {
    auto file = answer_of(*router, path);
    if (!file) {
      fmt::print(stderr, "no route for {}\n", path);
      return 1;
    }
    files.push_back(std::move(*file));
  }
  asio::co_spawn(server_io, net::serve_http(*listener, router, joviad::local_web::http_options()), asio::detached);
  std::vector<std::thread> server_threads;
  for (int i = 0; i < kServerThreads; ++i) server_threads.emplace_back([&] { server_io.run(); });

  bool clean = true;
  for (std::size_t i = 0; i < paths.size(); ++i) clean = compare(web_port, paths[i], files[i], duration) && clean;

  server_io.stop();
  for (auto& thread : server_threads) thread.join();
  return clean ? 0 : 1;
}
