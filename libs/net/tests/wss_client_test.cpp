// The wss client against a loopback wss server whose certificate comes
// from an authority made for the test.
#include <gmock/gmock.h>

#include "test_support/https_server.hpp"
#include "websocket_session.hpp"

namespace net {
namespace {

using ::testing::HasSubstr;
using testing::read_one;
using testing::round_trip;
using testing::run;

class WssClient : public test_support::HttpsSuite {};

TEST_F(WssClient, TextAndBinaryFramesWithCustomHeadersOverVerifiedTls) {
  std::vector<test_support::Request> upgrades;
  std::mutex mutex;
  server_->serve_websocket("/sync", [&](test_support::WebSocketPeer& peer) {
    {
      std::lock_guard lock(mutex);
      upgrades.push_back(peer.request());
    }
    test_support::echo(peer);
  });
  auto seen = run(round_trip, server_->wss_url("/sync?room=7"),
                  {.headers = {{"Authorization", "Bearer abc"}, {"X-Device", "pad-1"}}});
  ASSERT_EQ(seen.error, "");
  EXPECT_THAT(seen.messages, ::testing::ElementsAre(WebSocketMessage{"hello", false},
                                                    WebSocketMessage{std::string("\x00\xff\x80 binary", 10), true}));
  std::lock_guard lock(mutex);
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].target, "/sync?room=7");
  EXPECT_EQ(upgrades[0].header("authorization"), "Bearer abc");
  EXPECT_EQ(upgrades[0].header("x-device"), "pad-1");
}

TEST_F(WssClient, ServersNotVouchedForByTheAuthoritiesAreRefused) {
  server_->serve_websocket("/sync");
  // Another authority's file: the test server's certificate is not in it.
  test_support::TempDir other;
  auto other_ca = other.path() / "other.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                         (other.path() / "k.pem").string() + " -out " + other_ca.string() +
                         " -days 1 -subj /CN=Other >/dev/null 2>&1")
                            .c_str()),
            0);
  auto refused = run(round_trip, server_->wss_url("/sync"), {.ca_file = other_ca.string()});
  EXPECT_THAT(refused.error, HasSubstr("certificate verify failed"));
  auto trusted = run(round_trip, server_->wss_url("/sync"), {.ca_file = ca_->ca_file().string()});
  EXPECT_EQ(trusted.error, "");
  // By name: the certificate names localhost besides 127.0.0.1.
  auto by_name = run(round_trip, "wss://localhost:" + std::to_string(server_->port()) + "/sync", {});
  EXPECT_EQ(by_name.error, "");
}

TEST_F(WssClient, MessagesOverTheCapFailTheRead) {
  server_->serve_websocket("/big", [](test_support::WebSocketPeer& peer) {
    peer.send(std::string(5000, 'x'), false);
    peer.receive();
  });
  // The read fails; the error named is that of the closing TLS exchange.
  auto capped = run(read_one, server_->wss_url("/big"), {.message_limit = 4096});
  EXPECT_NE(capped.error, "");
  EXPECT_TRUE(capped.messages.empty());
  auto roomy = run(read_one, server_->wss_url("/big"), {.message_limit = 8192});
  ASSERT_EQ(roomy.error, "");
  EXPECT_EQ(roomy.messages[0].data.size(), 5000u);
}

// A text message is read whole: one that is not UTF-8 as a whole fails the
// read, however its fragments split it.
TEST_F(WssClient, TextMessagesMustBeUtf8AsAWhole) {
  struct Case {
    std::string frames;
    std::optional<std::string> text;  // none: the read fails
  } cases[] = {
      {std::string("\x01\x02\x00\xc3\x80\x00", 6), std::nullopt},
      {std::string("\x81\x01\xc3", 3), std::nullopt},
      {std::string("\x01\x01\xc3\x00\x00\x80\x00", 7), std::nullopt},
      {std::string("\x01\x02\x00\xc3\x80\x01\x80", 7), std::string("\x00\xc3\x80", 3)},
      {std::string("\x01\x00\x80\x02\xc3\xa9", 6), std::string("\xc3\xa9")},
  };
  for (const auto& c : cases) {
    server_->serve_websocket("/frames", [&](test_support::WebSocketPeer& peer) {
      peer.send_raw(c.frames);
      peer.receive();
    });
    auto seen = run(read_one, server_->wss_url("/frames"), {});
    if (c.text) {
      ASSERT_EQ(seen.error, "");
      EXPECT_THAT(seen.messages, ::testing::ElementsAre(WebSocketMessage{*c.text, false}));
    } else {
      EXPECT_NE(seen.error, "");
      EXPECT_TRUE(seen.messages.empty());
    }
  }
}

}  // namespace
}  // namespace net
