// The client against the loopback HTTPS server and its test authority.
#include "http/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/https_server.hpp"

namespace http {
namespace {

using namespace std::chrono_literals;
using test_support::HttpsSuite;
using ::testing::HasSubstr;

// Gives each test a client that trusts the suite's own authority. The client is built in a member
// initializer, so the base must have ca_ ready before the fixture is constructed.
class HttpClientTest : public HttpsSuite {
 protected:
  Client client_{Settings{.ca_file = ca_->ca_file().string()}};

  // Takes a path on the test server and overwrites whatever URL the request carried.
  std::expected<Response, Error> get(const std::string& path, Request request = {}) {
    request.url = server_->url(path);
    return client_.perform(request);
  }
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBody) {
  server_->serve("/things", {.status = 201, .reason = "Created", .body = "made",
                             .headers = "X-Made: 1\r\n"});
  const std::string json = R"({"name":"x"})" + std::string(4000, ' ');  // past curl's 100-continue threshold
  for (Method method : {Method::post, Method::put, Method::patch, Method::del}) {
    auto response = client_.perform({.method = method, .url = server_->url("/things"),
                                     .headers = {{"Content-Type", "application/json"}, {"X-Key", "k1"}},
                                     .body = json});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "made");
    // The lookup uses another case than the server's "X-Made", so it also covers matching without
    // regard to case.
    EXPECT_EQ(response->header("x-made"), "1");
  }
  auto head = get("/things", {.method = Method::head});
  ASSERT_TRUE(head);
  // The route has the body "made", but a HEAD exchange must not read one.
  EXPECT_EQ(head->body, "");

  auto got = server_->received("/things");
  // Four requests from the loop and the HEAD, recorded in the order they were sent.
  ASSERT_EQ(got.size(), 5u);
  const std::vector<std::string> methods = {"POST", "PUT", "PATCH", "DELETE", "HEAD"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].method, methods[i]);
    EXPECT_EQ(got[i].body, json);
    EXPECT_EQ(got[i].header("Content-Type"), "application/json");
    EXPECT_EQ(got[i].header("X-Key"), "k1");
    // The body is large enough for curl to add this header by itself, so its absence shows that
    // header_list() suppressed it.
    EXPECT_FALSE(got[i].header("Expect"));
  }
  EXPECT_EQ(got[4].method, "HEAD");

  // A body with no type given is sent without one, not as a form.
  ASSERT_TRUE(client_.perform({.method = Method::post, .url = server_->url("/things"), .body = "a=b"}));
  EXPECT_FALSE(server_->received("/things").back().header("Content-Type"));
}

TEST_F(HttpClientTest, BodyOverTheCapFails) {
  const std::string body(1000, 'x');
  server_->serve("/declared", {.body = body});
  // With no length declared curl cannot refuse up front, so this route depends on the count kept
  // while pieces arrive.
  server_->serve("/undeclared", {.body = body, .declare_length = false});
  for (const char* path : {"/declared", "/undeclared"}) {
    // The cap is inclusive: 1000 bytes pass a cap of 1000 and fail one of 999.
    auto exact = get(path, {.max_body = 1000});
    ASSERT_TRUE(exact) << path;
    EXPECT_EQ(exact->body, body);
    auto over = get(path, {.max_body = 999});
    ASSERT_FALSE(over) << path;
    EXPECT_EQ(over.error().kind, ErrorKind::too_large) << path;
    EXPECT_EQ(over.error().message, "response body exceeds 999 bytes");
    // Streamed bodies are capped alike.
    std::string streamed;
    auto capped = get(path, {.max_body = 999, .on_body = [&](std::string_view piece) {
                               streamed += piece;
                               return true;
                             }});
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().kind, ErrorKind::too_large);
    // The piece that would cross the cap is not handed to on_body, so the caller never holds more
    // than the cap.
    EXPECT_LE(streamed.size(), 999u);
  }
}

TEST_F(HttpClientTest, RedirectsOnlyWhenAskedAndNeverToPlainHttp) {
  server_->serve("/target", {.body = "arrived"});
  server_->serve("/moved", {.status = 302, .reason = "Found", .headers = "Location: /target\r\n"});
  // No redirects are allowed by default, so the 302 itself is the response and the target sees no
  // request.
  auto kept = get("/moved");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->header("Location"), "/target");
  EXPECT_EQ(server_->requests("/target"), 0);

  auto followed = get("/moved", {.max_redirects = 1});
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  // The response names the address it finally came from, not the one asked for.
  EXPECT_EQ(followed->url, server_->url("/target"));
  EXPECT_EQ(server_->requests("/target"), 1);

  std::string port = std::to_string(server_->port());
  server_->serve("/downgrade", {.status = 302, .reason = "Found",
                                .headers = "Location: http://127.0.0.1:" + port + "/target\r\n"});
  // Three redirects are allowed, so it is the scheme and not the count that stops this one. The
  // target's request count staying at 1 shows that it was not reached.
  auto downgraded = get("/downgrade", {.max_redirects = 3});
  ASSERT_FALSE(downgraded);
  EXPECT_EQ(server_->requests("/target"), 1);

  // Here the first URL is already plain http, which https_only rejects before anything is sent.
  auto plain = client_.perform({.url = "http://127.0.0.1:" + port + "/target", .https_only = true});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, ErrorKind::invalid_request);
  EXPECT_EQ(server_->requests("/target"), 1);
}

// A header line with a stray CR, or a field name that is no token, makes
// the whole response unreadable: it is refused, not read one way or another.
TEST_F(HttpClientTest, MalformedHeaderLinesAreRefused) {
  // `headers` holds raw header lines with their own line ends, and `refused` says whether the
  // whole exchange must fail. "X Bad" has a space in its name and ": 1" has no name at all, while
  // the second colon in "a:b" is just part of the value.
  struct Case {
    const char* headers;
    bool refused;
  } cases[] = {
      {"\rX-Bad: 1\r\n", true},
      {"X-Bad\r: 1\r\n", true},
      {"X-Bad: a\rb\r\n", true},
      {"X Bad: 1\r\n", true},
      {": 1\r\n", true},
      {"X-Fine: a:b\r\n", false},
      {"X-Fine: 1\r\n", false},
  };
  for (const auto& c : cases) {
    server_->serve("/head", {.body = "b", .headers = c.headers});
    auto response = get("/head");
    EXPECT_EQ(!response, c.refused) << c.headers;
    if (response) {
      EXPECT_EQ(response->body, "b");
      EXPECT_TRUE(response->header("x-fine")) << c.headers;
    }
  }
}

TEST_F(HttpClientTest, StallingPeerRunsIntoTheTimeLimits) {
  // Eight pieces of 8 bytes with 3 seconds between them, which is far below the 100 bytes per
  // second asked for next.
  server_->serve("/stall", {.body = std::string(64, 's'), .piece = 8, .pause = 3000ms});
  auto start = std::chrono::steady_clock::now();
  auto slow = get("/stall", {.limits = {.low_speed_bytes = 100, .low_speed_time = 1s}});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ErrorKind::timeout);
  // No low-speed limit is set here, so the total of 300 ms is what ends the call.
  auto total = get("/stall", {.limits = {.total = 300ms}});
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().kind, ErrorKind::timeout);
  EXPECT_THAT(total.error().message, HasSubstr("timed out"));
  // About 1 s for the first call and 0.3 s for the second. The bound lies under the server's 3 s
  // pause, so neither call can have waited for another piece.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2800ms);
}

// A peer that takes the connection and never answers (the kernel accepts
// it on the listener's behalf) and one that stops halfway through the body:
// a stop, the request's own or the client's, ends the exchange at once
// instead of at its time limit.
TEST_F(HttpClientTest, AStopEndsAnExchangeWithASilentPeer) {
  server_->serve("/stall", {.body = std::string(64, 's'), .piece = 8, .pause = 60'000ms});
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
  // No connection is ever accepted here, so each one stays in the queue; the backlog has room for
  // the two that the loops make.
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string silent_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  for (const bool whole_client : {false, true}) {
    for (const std::string& url : {silent_url, server_->url("/stall")}) {
      SCOPED_TRACE(url + (whole_client ? " (the client's stop)" : " (the request's stop)"));
      std::stop_source stop;
      // Just one of the two tokens has a source in each round, so the test shows that either is
      // enough without the other.
      Client client(Settings{.ca_file = ca_->ca_file().string(), .stop = whole_client ? stop.get_token() : std::stop_token{}});
      // Limits of 60 s lie far beyond the 5 s bound below, so a time limit cannot be what ends the
      // exchange.
      Request request{.url = url, .limits = {.connect = 60s, .total = 60s}};
      if (!whole_client) request.stop = stop.get_token();
      // The delay lets the exchange get under way before the stop. The jthread joins when the
      // scope ends and is declared after `stop`, so the source outlives it.
      std::jthread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
      });
      auto start = std::chrono::steady_clock::now();
      auto response = client.perform(request);
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().kind, ErrorKind::aborted);
      // curl polls the token about once a second while the peer is silent, so the bound leaves
      // room for a slow machine.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
  }
  ::close(silent);
}

TEST_F(HttpClientTest, StreamsTheBodyAfterTheHead) {
  server_->serve("/stream", {.body = std::string(5000, 'b'), .piece = 1000, .pause = 5ms});
  long seen_status = 0;
  std::string streamed;
  auto response = get("/stream", {.on_head = [&](const Head& head) {
                                    seen_status = head.status;
                                    // Refuses if a body piece has already arrived, so the exchange
                                    // succeeds only when the head comes first.
                                    return streamed.empty();
                                  },
                                  .on_body = [&](std::string_view piece) {
                                    streamed += piece;
                                    return true;
                                  }});
  ASSERT_TRUE(response);
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(streamed, std::string(5000, 'b'));
  // A streamed body is not kept a second time in the response.
  EXPECT_EQ(response->body, "");

  // The head's callback can refuse before any byte is taken.
  streamed.clear();
  // This path is not served in this test, so the status is not 200 and the callback refuses. The
  // body callback would accept anything, which leaves the head as the only cause of the abort.
  auto refused = get("/missing", {.on_head = [](const Head& head) { return head.status == 200; },
                                  .on_body = [&](std::string_view piece) {
                                    streamed += piece;
                                    return true;
                                  }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::aborted);
  EXPECT_EQ(streamed, "");
}

TEST_F(HttpClientTest, ReusesConnectionsUnlessAFreshOneIsAsked) {
  server_->serve("/again", {.body = "x"});
  // A client of its own starts with an empty pool, so connections opened through the fixture's
  // client cannot be reused here.
  Client client(Settings{.ca_file = ca_->ca_file().string()});
  int before = server_->connections();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.perform({.url = server_->url("/again")}));
  // Each call uses a new curl handle, so a single connection for three calls shows that the pool
  // outlives the handles.
  EXPECT_EQ(server_->connections() - before, 1);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.perform({.url = server_->url("/again"), .fresh_connection = true}));
  // The two fresh requests add one connection each to the first: 1 + 2 = 3.
  EXPECT_EQ(server_->connections() - before, 3);
}

TEST_F(HttpClientTest, UntrustedPeerIsRefused) {
  server_->serve("/trusted", {.body = "x"});
  // A second authority that did not sign the server's certificate, and the only one this client
  // trusts.
  test_support::TestAuthority other;
  Client stranger(Settings{.ca_file = other.ca_file().string()});
  auto refused = stranger.perform({.url = server_->url("/trusted")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::tls);
  // The handshake fails before a request is sent, so the server must have seen none.
  EXPECT_EQ(server_->requests("/trusted"), 0);
}

TEST(HttpDebugForm, HidesCredentials) {
  // The lower-case "authorization" checks that hiding ignores case, while the name is still
  // printed as given.
  Request request{.method = Method::post,
                  .url = "https://h/p",
                  .headers = {{"authorization", "Bearer s3cret"}, {"Cookie", "id=s3cret"}, {"X-Id", "7"}}};
  EXPECT_EQ(debug_form(request), "POST https://h/p\nauthorization: <hidden>\nCookie: <hidden>\nX-Id: 7");
}

}  // namespace
}  // namespace http
