// Peers that misbehave against the web server: what one of them can make it
// hold is bounded, and the others are served meanwhile.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "http/client.hpp"
#include "scenario.hpp"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A raw TCP connection to the web server.
class Peer {
 public:
  // The constructor makes one connection attempt and reports nothing itself, so a test that
  // depends on the connection asks connected() first.
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(7913);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would hold the same descriptor, and the second destructor would close it again.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }
  // The server may already have closed its end. MSG_NOSIGNAL turns that into a false return
  // instead of a SIGPIPE that would end the test process. A partial write counts as false too.
  bool send(std::string_view text) { return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size()); }
  // What arrives until the server closes or `patience` passes.
  std::string read_until_closed(std::chrono::milliseconds patience, bool* closed = nullptr) {
    std::string got;
    auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // Polling in slices of 50 ms lets the loop check its deadline even when the peer is silent.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative result is an error such as a reset. Both count as
      // closed, and what had arrived before is still returned.
      if (n <= 0) {
        if (closed) *closed = true;
        return got;
      }
      got.append(buffer, std::size_t(n));
    }
    if (closed) *closed = false;
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Gives 0 when no response came within the limits, so a comparison with 200 fails instead of
// reading a missing response.
long status_of(std::string_view path) {
  static const http::Client client;
  auto response = client.perform({.url = "http://127.0.0.1:7913" + std::string(path),
                                  .limits = {.connect = std::chrono::milliseconds(5000),
                                             .total = std::chrono::milliseconds(5000)}});
  return response ? response->status : 0;
}

class PeerLimits : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonOptions options;
    options.env["JOVIAD_WEB"] = "";
    ASSERT_TRUE(start(options));
    // Peer does not retry its connect, so the tests must not begin before the port is bound.
    ASSERT_TRUE(daemon().await_log("Tavelo Web Server & Studio bound to"));
  }
};
INSTANTIATE_TEST_SUITE_P(Framings, PeerLimits, ::testing::Values(Framing::websocket), framing_name);

TEST_P(PeerLimits, OversizeBodiesAndHeadsAreRefused) {
  // The limit is 262144 bytes: a declared length of 262145 gets 413, while exactly 262144 gets
  // past the size check to 405.
  const std::size_t limit = 256 * 1024;
  struct Case {
    std::string head;
    std::size_t body;
    std::string status_line;
  };
  const Case cases[] = {
      {"POST /qr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n", limit + 1,
       "HTTP/1.1 413"},
      // At the limit the body is taken and the route answers.
      {"POST /qr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(limit) + "\r\n\r\n", limit,
       "HTTP/1.1 405"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n", 0, "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    Peer peer;
    ASSERT_TRUE(peer.connected());
    // The results of both sends are ignored because the server may refuse and close before it has
    // taken everything. The status line decides the case.
    peer.send(c.head);
    peer.send(std::string(c.body, 'x'));
    auto answer = peer.read_until_closed(std::chrono::milliseconds(1000));
    EXPECT_TRUE(answer.starts_with(c.status_line)) << answer.substr(0, 80);
  }
}

TEST_P(PeerLimits, ASlowSenderIsClosedWhileOthersAreServed) {
  Peer slow;
  ASSERT_TRUE(slow.connected());
  // The blank line that would end the head is left out, so the server cannot take this as a
  // complete request.
  slow.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  auto start = Clock::now();
  bool closed = false;
  // One header line every half second: never a whole request.
  std::thread trickle([&] {
    // Forty lines at 500 ms each last about 20 s, more than the 18 s the read below allows.
    for (int i = 0; i < 40 && !closed; ++i) {
      if (!slow.send("X-Slow: " + std::to_string(i) + "\r\n")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  // Asked while the trickle is running, so an unfinished request must not hold up a complete one.
  EXPECT_EQ(status_of("/"), 200);
  auto answer = slow.read_until_closed(std::chrono::seconds(18), &closed);
  auto waited = Clock::now() - start;
  // The thread uses locals of this test by reference, and destroying a thread that is still
  // joinable would terminate the process.
  trickle.join();
  EXPECT_TRUE(closed);
  // The lower bound shows that the sender was given time and not cut off at its first incomplete
  // read.
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_EQ(answer.find("200 OK"), std::string::npos);
}

TEST_P(PeerLimits, ManyIdleConnectionsDoNotStopTheServer) {
  // The vector keeps every connection open until the test ends. Peer can be neither copied nor
  // moved, hence the pointers.
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < 600; ++i) {
    idle.push_back(std::make_unique<Peer>());
    // This picks i = 0, 100, 200, 300, 400 and 500, so six of the peers send a partial request
    // line.
    if (i % 100 == 0) idle.back()->send("GET / HT");  // some with half a request
  }
  EXPECT_EQ(status_of("/mobile"), 200);
  EXPECT_EQ(status_of("/assets/jsQR.js"), 200);
  // The host socket is not held up either.
  EXPECT_TRUE(overlay());
}

}  // namespace
}  // namespace e2e
