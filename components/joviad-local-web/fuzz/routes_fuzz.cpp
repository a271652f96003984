// Sends requests with fuzzed bodies through the web server's real router,
// layers included, over a fresh server state whose daemon cannot be reached.
// The first input byte picks a phone route (and whether the request comes
// from the host's own machine); past the routes, the path is the input up to
// its first newline. The rest is the body.
//
// No request may make the server fail (500), and a profile the server saved
// must read back equal: its answer and GET /api/profiles/<id> give back what
// was posted.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "joviad/local_web/companion/companion.hpp"
#include "joviad/local_web/profiles/profile.hpp"
#include "joviad/local_web/server/server.hpp"
#include "joviad/local_web/server/state.hpp"
#include "json/record.hpp"
#include "net/http_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace joviad::local_web;

struct Route {
  std::string_view method;
  std::string_view target;
};

// Every route a phone or the lobby sends a body or a query to.
constexpr Route kRoutes[] = {
    {"POST", "/api/profiles"},
    {"POST", "/api/profiles/p1/join"},
    {"POST", "/api/profiles/p1/remember"},
    {"POST", "/api/profiles/p1/main-player"},
    {"POST", "/api/local-room/join"},
    {"POST", "/api/local-room/cancel/p1"},
    {"POST", "/api/local-room/phone-seat"},
    {"POST", "/api/room-pickup/pending1/1"},
    {"POST", "/api/player-links/1/unlink"},
    {"POST", "/api/playlist"},
    {"POST", "/api/playlist/queue"},
    {"POST", "/api/playlist/next"},
    {"POST", "/api/actions"},
    {"POST", "/api/settings"},
    {"POST", "/api/player-settings"},
    {"POST", "/api/host/lobby"},
    {"POST", "/api/host/recovery"},
    {"POST", "/api/dev-catalog/next"},
    {"POST", "/api/onboarding"},
    {"POST", "/api/onboarding/reconnect"},
    {"GET", "/api/profiles/p1"},
    {"GET", "/api/profiles/p1/session"},
    {"GET", "/api/player-links"},
    {"GET", "/api/games?profile=p1"},
    {"GET", "/api/activity?profile=p1"},
    {"GET", "/api/actions?profile=p1"},
    {"GET", "/api/settings?profile=p1"},
    {"GET", "/api/player-settings?profile=p1"},
    {"GET", "/api/playlist"},
};
constexpr std::size_t kRouteCount = sizeof(kRoutes) / sizeof(kRoutes[0]);

// Port 1 on loopback: nothing listens, so every daemon connection is refused
// at once.
constexpr std::string_view kNoDaemon = "127.0.0.1:1";

struct Server {
  asio::io_context io;
  std::optional<SharedState> state;
  std::shared_ptr<net::Router> router;
  std::uint64_t requests = 0;

  // A fresh state every few thousand requests, so what earlier requests left
  // (profiles, pending joins) does not grow without bound.
  net::Router& get() {
    if (!router || requests % 4096 == 0) {
      state.emplace(ServerState::fresh(std::string(kNoDaemon), "fuzz-token"));
      router = create_router(*state);
    }
    ++requests;
    return *router;
  }

  net::HttpResponse send(std::string method, std::string target, std::string body, bool local) {
    net::HttpRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    const auto query = request.target.find('?');
    request.path = request.target.substr(0, query);
    if (query != std::string::npos) request.query = request.target.substr(query + 1);
    request.headers = {{"Host", local ? "127.0.0.1:7913" : "192.168.1.5:7913"}};
    if (request.method != "GET") request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    request.peer = local ? "127.0.0.1:50000" : "192.168.1.20:51234";
    auto answer = asio::co_spawn(
        io,
        [](std::shared_ptr<net::Router> router, net::HttpRequest request) -> asio::awaitable<net::HttpResponse> {
          co_return co_await router->handle(request);
        }(router, std::move(request)),
        asio::use_future);
    for (int turns = 0; answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++turns) {
      if (turns == 100) {
        std::fprintf(stderr, "no answer within 10 s\n");
        std::abort();
      }
      io.restart();
      io.run_for(std::chrono::milliseconds(100));
    }
    return answer.get();
  }
};

[[noreturn]] void fail(const char* what, const std::string& target, std::string_view body, const net::HttpResponse& answer) {
  std::fprintf(stderr, "%s: %s\nbody: %.*s\nanswer %d: %s\n", what, target.c_str(), static_cast<int>(body.size()),
               body.data(), answer.status, answer.body.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static Server server;
  const bool local = (data[0] & 0x80) != 0;
  const std::size_t pick = data[0] & 0x7f;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string method;
  std::string target;
  if (pick < kRouteCount) {
    method = kRoutes[pick].method;
    target = kRoutes[pick].target;
  } else {
    // "METHOD /path\n" then the body.
    const auto line_end = rest.find('\n');
    const auto space = rest.find(' ');
    if (line_end == std::string_view::npos || space >= line_end) return 0;
    method = rest.substr(0, space);
    target = rest.substr(space + 1, line_end - space - 1);
    if (!target.starts_with('/')) return 0;
    rest.remove_prefix(line_end + 1);
  }
  const std::string body(rest);
  server.get();
  const net::HttpResponse answer = server.send(method, target, body, local);
  if (answer.status == 500 || answer.status < 100 || answer.status > 599) fail("server error", target, body, answer);

  if (method == "POST" && target == "/api/profiles" && answer.status == 200) {
    auto sent = json::from_text<Profile>(body);
    auto answered = json::from_text<Profile>(answer.body);
    if (!sent || !answered || !(*answered == *sent)) fail("saved profile answered differently", target, body, answer);
    const std::string path = "/api/profiles/" + companion::encode(sent->id);
    const net::HttpResponse back = server.send("GET", path, "", local);
    auto read = json::from_text<Profile>(back.body);
    if (back.status != 200 || !read || !(*read == *sent)) fail("saved profile does not read back", path, body, back);
  }
  return 0;
}
