// The test server itself, driven by a bare TLS client: what other tests
// lean on (recorded requests, connections served side by side, wss) holds.
#include "test_support/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <latch>

namespace test_support {
namespace {

// A blocking client that trusts only the test authority and throws when the connection or
// handshake fails. Requests are written as raw text, so tests control each byte, and replies
// gather in `in_` until a caller's condition holds.
class TlsClient {
 public:
  TlsClient(const TestAuthority& ca, std::uint16_t port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, ca.ca_file().c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // Set before SSL_connect(), which then also checks that the certificate is valid for this
    // address.
    SSL_set1_host(ssl_, "127.0.0.1");
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake");
  }
  ~TlsClient() {
    SSL_free(ssl_);
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  void write(std::string_view bytes) { SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())); }
  // Reads until `enough` holds for what came so far, or the peer closes.
  std::string read_until(const std::function<bool(const std::string&)>& enough) {
    char buffer[4096];
    while (!enough(in_)) {
      int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) break;
      in_.append(buffer, static_cast<std::size_t>(n));
    }
    // Hands over all that was read, including bytes past the point where `enough` held, and leaves
    // the buffer empty for the next call.
    return std::exchange(in_, {});
  }
  std::string read_head() {
    return read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  std::string in_;
};

// A masked client frame.
std::string client_frame(std::uint8_t opcode, std::string_view payload) {
  // The length shares its byte with the mask bit, so payloads must stay below 126 bytes: 3 bytes
  // give 0x83.
  std::string frame{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return frame;
}

class HttpsServerTest : public HttpsSuite {};

TEST_F(HttpsServerTest, RecordsMethodHeadersAndChunkedBody) {
  server_->serve("/post", {.status = 201, .reason = "Created", .body = "made"});
  TlsClient client(*ca_, server_->port());
  // Two chunks of 3 and 2 bytes have to arrive joined as "hello". The query stays in the recorded
  // target, but the route and the record are looked up by "/post" alone.
  client.write("POST /post?x=1 HTTP/1.1\r\nHost: h\r\nX-Token: abc\r\nTransfer-Encoding: chunked\r\n\r\n"
               "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n");
  std::string reply = client.read_until([](const std::string& s) { return s.ends_with("made"); });
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 201 Created\r\n")) << reply;
  auto got = server_->received("/post");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/post?x=1");
  EXPECT_EQ(got[0].header("x-token"), "abc");
  EXPECT_EQ(got[0].body, "hello");
}

TEST_F(HttpsServerTest, ServesAConnectionWhileAnotherIsHeld) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch held(1);
  // The callback refers to locals of this test, so nothing may request "/held" after the test has
  // ended.
  server_->serve("/held", {.body = "late", .hold = [&] { held.count_down(); released.wait(); }});
  server_->serve("/free", {.body = "now"});
  TlsClient first(*ca_, server_->port());
  first.write("GET /held HTTP/1.1\r\nHost: h\r\n\r\n");
  // Waits until the first connection is really inside its hold; otherwise the second could be
  // served before there was anything to block it.
  held.wait();
  TlsClient second(*ca_, server_->port());
  second.write("GET /free HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // The condition never holds, so this reads until the server closes, which the request asked for
  // with "Connection: close". Getting here before the release shows the two connections are
  // independent.
  EXPECT_TRUE(second.read_until([](const std::string&) { return false; }).ends_with("now"));
  release.set_value();
  EXPECT_TRUE(first.read_until([](const std::string& s) { return s.ends_with("late"); }).ends_with("late"));
}

TEST_F(HttpsServerTest, WebSocketEchoesFramesAndRecordsTheUpgrade) {
  server_->serve_websocket("/ws");
  TlsClient client(*ca_, server_->port());
  client.write("GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nX-Hub: 7\r\n\r\n");
  std::string head = client.read_head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  // The key sent is fixed, so the accept value is too; this checks the digest and its base64 form
  // together.
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
  ASSERT_EQ(server_->received("/ws").size(), 1u);
  EXPECT_EQ(server_->received("/ws")[0].header("X-Hub"), "7");

  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  client.write(client_frame(0x2, std::string("\x00\x01\x02", 3)));
  std::string echoed = client.read_until([](const std::string& s) { return s.size() >= 5; });
  // 0x82 is a final binary frame and 0x03 its unmasked length, so 2 header bytes and 3 payload
  // bytes make the 5 awaited.
  EXPECT_EQ(echoed, std::string("\x82\x03\x00\x01\x02", 5));
  // Close code 1000 is 0x03e8; the server returns the same two bytes in its own close frame, 4
  // bytes in all.
  client.write(client_frame(0x8, "\x03\xe8"));
  EXPECT_EQ(client.read_until([](const std::string& s) { return s.size() >= 4; }), "\x88\x02\x03\xe8");
}

}  // namespace
}  // namespace test_support
