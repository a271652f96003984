// The ws/wss client: time limits, and plain ws against our own HTTP server.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "http_peer.hpp"
#include "websocket_session.hpp"

namespace net {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using testing::read_one;
using testing::run;
using testing::Seen;

// A listener whose connections complete in the kernel's backlog and are
// never answered.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sin_port stays 0 and the kernel picks a free port; getsockname below reads back
    // which one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The TCP connect succeeds, so the limit that runs out is the handshake's: ws waits for the
// upgrade answer, wss for the TLS reply. The 3 s bound leaves a slow machine ample slack over the
// 300 ms limit.
TEST(WebSocketClient, SilentServersTimeOutInTheHandshake) {
  SilentListener silent;
  for (const char* scheme : {"ws", "wss"}) {
    auto start = std::chrono::steady_clock::now();
    auto seen = run(read_one, std::string(scheme) + "://127.0.0.1:" + std::to_string(silent.port()) + "/",
                    {.handshake_timeout = std::chrono::milliseconds(300)});
    EXPECT_EQ(seen.error, "timed out") << scheme;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << scheme;
  }
}

TEST(WebSocketClient, PlainWsToOurOwnServerAndUrlsItCannotUse) {
  auto router = std::make_shared<Router>();
  router->get("/echo", [](HttpRequest& request) {
    // Copied into the session's closure, which runs only after this handler has returned its
    // response.
    std::string agent(request.header("X-Agent").value_or("none"));
    return HttpResponse::websocket([agent](Connection connection) -> asio::awaitable<void> {
      // Two layers: a failed read ends the loop, and an empty optional inside a good result means
      // the peer closed.
      while (auto message = co_await connection.inbound().next_message()) {
        if (!*message) break;
        connection.outgoing()->push(agent + " " + **message);
      }
      co_await connection.finish();
    });
  });
  testing::HttpTestServer server(router);
  // The unary plus turns the captureless lambda into a function pointer; run() deduces its result
  // type from one and could not from the closure itself.
  auto echoed = run(
      +[](std::string url, WebSocketClientOptions options) -> asio::awaitable<Seen> {
        auto socket = co_await WebSocketClient::connect(std::move(url), std::move(options));
        if (!socket) co_return Seen{{}, socket.error().message};
        co_await (*socket)->write_text("hi");
        auto message = co_await (*socket)->read();
        co_await (*socket)->close();
        if (!message || !*message) co_return Seen{{}, "no answer"};
        co_return Seen{{**message}, ""};
      },
      "ws://" + server.addr() + "/echo", {.headers = {{"X-Agent", "pad"}}});
  // Must hold before messages[0] is touched: a failed session returns no messages.
  ASSERT_EQ(echoed.error, "");
  // "pad" shows that the custom header reached the upgrade request, "hi" that the text came back;
  // false marks a text message.
  EXPECT_EQ(echoed.messages[0], (WebSocketMessage{"pad hi", false}));

  // In turn: another scheme, no host, no URL at all, and an unclosed IPv6 bracket. All share one
  // error text.
  for (const char* url : {"http://127.0.0.1:1/", "wss://", "not a url", "ws://[::1"}) {
    auto refused = run(read_one, url, {});
    EXPECT_THAT(refused.error, HasSubstr("not a ws or wss URL")) << url;
  }
}

}  // namespace
}  // namespace net
