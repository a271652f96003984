// Both framings over real loopback sockets.
#include <array>
#include <thread>

#include <fmt/core.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>

#include "net/client.hpp"
#include "server_fixture.hpp"

namespace net {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TestServer;

// Sends raw bytes, closes the sending side and returns everything the server
// wrote back until it closed.
// A plain socket connected to "host:port".
boost::asio::ip::tcp::socket connected(boost::asio::io_context& io, const std::string& addr) {
  boost::asio::ip::tcp::socket socket(io);
  boost::asio::ip::tcp::resolver resolver(io);
  auto colon = addr.rfind(':');
  boost::asio::connect(socket, resolver.resolve(addr.substr(0, colon), addr.substr(colon + 1)));
  return socket;
}

std::string raw_exchange(const std::string& addr, const std::string& bytes) {
  boost::asio::io_context io;
  auto socket = connected(io, addr);
  if (!bytes.empty()) boost::asio::write(socket, boost::asio::buffer(bytes));
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  std::string reply;
  boost::system::error_code ec;
  boost::asio::read(socket, boost::asio::dynamic_buffer(reply), ec);
  return reply;
}

// The next message, "<closed>" or "<error: …>".
std::string next(BlockingClient& client) {
  auto message = client.read();
  if (!message) return "<error: " + message.error().message + ">";
  return message->value_or("<closed>");
}

BlockingClient connect(const TestServer& server, Framing framing, ClientOptions options = {}) {
  auto client = BlockingClient::connect(server.addr(), framing, std::move(options));
  EXPECT_TRUE(client) << client.error().message;
  return std::move(*client);
}

TEST(Connection, BothFramingsShareOnePort) {
  TestServer server;
  auto lines = connect(server, Framing::lines);
  auto ws = connect(server, Framing::websocket, {.path = "/any/path?x=1", .origin = {}, .message_limit = kMessageLimit});
  ASSERT_TRUE(lines.write(R"({"type":"hello","role":"overlay"})"));
  ASSERT_TRUE(ws.write(R"({"type":"hello","role":"overlay"})"));
  ASSERT_TRUE(ws.write(""));
  EXPECT_EQ(next(lines), R"({"type":"hello","role":"overlay"})");
  EXPECT_EQ(next(ws), R"({"type":"hello","role":"overlay"})");
  EXPECT_EQ(next(ws), "");  // an empty text message is a message
  lines.close();
  ws.close();
  auto ended = server.ended(2);
  ASSERT_EQ(ended.size(), 2u);
  for (const auto& connection : ended) EXPECT_EQ(connection.outcome, "closed");
}

TEST(Connection, LinesAsTheClientWroteThem) {
  struct Case {
    std::string bytes;
    std::vector<std::string> received;
  } cases[] = {
      {"a\r\n\n \t\r\n\r\nb", {"a", "b"}},  // blank lines skipped, last line without "\n"
      {"get /x HTTP/1.1\n", {"get /x HTTP/1.1"}},  // lower case is no upgrade
      {" x \n", {" x "}},                       // not trimmed
      {"GETX\n", {"GETX"}},
  };
  for (const auto& c : cases) {
    TestServer server;
    raw_exchange(server.addr(), c.bytes);
    auto ended = server.ended(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].received, c.received) << c.bytes;
    EXPECT_EQ(ended[0].outcome, "closed") << c.bytes;
  }
}

// An echo far larger than the socket takes in one write: part of it goes
// out at once, the writer sends the rest, and it arrives byte for byte.
TEST(Connection, ALineLargerThanOneWriteComesBackWhole) {
  std::string line;
  for (int i = 0; line.size() < (12u << 20); ++i) line += fmt::format("{} ", i);
  line += "\n";
  TestServer server;
  auto reply = raw_exchange(server.addr(), line);
  EXPECT_EQ(reply.size(), line.size());
  EXPECT_TRUE(reply == line);  // not printed: 12 MiB
}

TEST(Connection, BrokenStartsEndTheConnection) {
  struct Case {
    std::string bytes;
    std::string outcome;
  } cases[] = {
      {"", "closed before hello"},
      {"GE", "closed before hello"},  // fewer than four bytes, then closed
      {"{\"a\":1}\n\xff\xfe\n", "stream did not contain valid UTF-8"},
      {"GET nonsense\n\n", ""},  // no HTTP request: the handshake fails
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "WebSocket handshake"},  // HTTP, but no upgrade
  };
  for (const auto& c : cases) {
    TestServer server;
    raw_exchange(server.addr(), c.bytes);
    auto ended = server.ended(1);
    ASSERT_EQ(ended.size(), 1u) << c.bytes;
    EXPECT_NE(ended[0].outcome, "closed") << c.bytes;
    EXPECT_THAT(ended[0].outcome, HasSubstr(c.outcome)) << c.bytes;
  }
}

// A WebSocket text message is read whole: one that is not UTF-8 as a whole
// ends the connection undelivered, however its fragments split it.
TEST(Connection, WebSocketTextMustBeUtf8AsAWhole) {
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // Client frames, masked with the key 0 so their payload reads as written.
  auto frame = [](char head, std::string_view payload) {
    return std::string(1, head) + char(0x80 | payload.size()) + std::string(4, '\0') + std::string(payload);
  };
  struct Case {
    std::string frames;
    std::vector<std::string> received;
  } cases[] = {
      {frame(0x01, std::string("\x00\xc3", 2)) + frame(char(0x80), ""), {}},  // ends inside a character
      {frame(0x01, "\xc3") + frame(0x00, "") + frame(char(0x80), ""), {}},
      {frame(0x01, std::string("\x00\xc3", 2)) + frame(char(0x80), "\x80"), {std::string("\x00\xc3\x80", 3)}},
      {frame(0x01, "") + frame(char(0x80), "\xc3\xa9"), {"\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    TestServer server;
    boost::asio::io_context io;
    auto socket = connected(io, server.addr());
    boost::asio::write(socket, boost::asio::buffer(upgrade));
    // A client sends frames only once the server has answered the upgrade.
    std::string answer;
    boost::asio::read_until(socket, boost::asio::dynamic_buffer(answer), "\r\n\r\n");
    ASSERT_THAT(answer, HasSubstr(" 101 "));
    boost::asio::write(socket, boost::asio::buffer(c.frames));
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    auto ended = server.ended(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].received, c.received) << ended[0].outcome;
  }
}

TEST(Connection, MessagesAboveTheLimitEndOnlyTheirConnection) {
  TestServer server(ServerOptions{.message_limit = 64, .allowed_origins = {}});
  for (auto framing : {Framing::lines, Framing::websocket}) {
    auto bystander = connect(server, Framing::lines);
    auto client = connect(server, framing);
    ASSERT_TRUE(client.write(std::string(64, 'x')));
    EXPECT_EQ(next(client), std::string(64, 'x'));
    ASSERT_TRUE(client.write(std::string(65, 'y')));
    EXPECT_THAT(next(client), ::testing::AnyOf("<closed>", HasSubstr("<error"))) << "still open after an over-long message";
    ASSERT_TRUE(bystander.write("still here"));
    EXPECT_EQ(next(bystander), "still here");
  }
  std::vector<std::string> errors;
  for (const auto& connection : server.ended(4)) {
    if (connection.outcome != "closed") errors.push_back(connection.outcome);
  }
  EXPECT_THAT(errors, ::testing::UnorderedElementsAre("line longer than the message limit of 64 bytes",
                                                      HasSubstr("exceeded the locally configured limit")));
}

TEST(Connection, QueuedTextsArriveBeforeTheCloseAndLaterOnesAreDropped) {
  TestServer server;
  for (auto framing : {Framing::lines, Framing::websocket}) {
    auto client = connect(server, framing);
    ASSERT_TRUE(client.write("bye"));
    EXPECT_EQ(next(client), "one");
    EXPECT_EQ(next(client), "two");
    EXPECT_EQ(next(client), "<closed>");
  }
}

// Server options with a small outgoing bound and pause mark.
ServerOptions small_queue() {
  ServerOptions options;
  options.queue = {.max_unsent = 1 << 20, .behind_above = 1 << 16};
  return options;
}

TEST(Connection, APeerThatDoesNotReadIsCutOffAtTheBound) {
  TestServer server(small_queue());
  std::vector<BlockingClient> clients;
  for (auto framing : {Framing::lines, Framing::websocket}) {
    clients.push_back(connect(server, framing));
    ASSERT_TRUE(clients.back().write("flood"));
  }
  auto ended = server.ended(2);
  ASSERT_EQ(ended.size(), 2u);
  for (const auto& connection : ended) EXPECT_EQ(connection.outcome, "more than 1048576 bytes waiting to be sent");
  for (auto& client : clients) {
    std::size_t received = 0;
    while (true) {
      auto message = client.read();
      if (!message || !*message) break;
      received += (*message)->size();
    }
    EXPECT_LE(received, std::size_t{1} << 20);
  }
}

// A client that writes 1 KiB lines as fast as the socket takes them and
// reads nothing is held back by its own echoes, then gets every one, whole
// and in order (each line carries its number).
TEST(Connection, AClientThatSendsWithoutReadingIsPacedAndLosesNothing) {
  TestServer server(small_queue());
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  auto colon = server.addr().rfind(':');
  boost::asio::ip::tcp::resolver resolver(io);
  boost::asio::connect(socket, resolver.resolve(server.addr().substr(0, colon), server.addr().substr(colon + 1)));
  socket.non_blocking(true);
  constexpr std::size_t kLine = 1024;
  auto line_at = [line = std::string()](std::size_t sent) mutable -> const std::string& {
    line = fmt::format("{:08}", sent / kLine) + std::string(kLine - 9, 'p') + "\n";
    return line;
  };
  constexpr std::size_t kGiveUp = std::size_t{192} << 20;
  std::size_t sent = 0;
  auto stalled_since = std::chrono::steady_clock::now();
  while (sent < kGiveUp && std::chrono::steady_clock::now() - stalled_since < std::chrono::milliseconds(500)) {
    boost::system::error_code ec;
    const auto& line = line_at(sent);
    std::size_t n = socket.write_some(boost::asio::buffer(line.data() + sent % kLine, kLine - sent % kLine), ec);
    if (ec == boost::asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    sent += n;
    stalled_since = std::chrono::steady_clock::now();
  }
  // Kernel buffers on both sides take some tens of MiB; the server itself
  // holds no more than its pause mark.
  EXPECT_LT(sent, kGiveUp / 2) << "the server kept reading from a client that does not read";
  // Read everything back while the last line is finished.
  socket.non_blocking(false);
  std::size_t received = 0;
  std::size_t out_of_place = 0;
  boost::system::error_code ec;
  std::thread reader([&, expected = line_at]() mutable {
    std::array<char, 65536> chunk;
    std::string pending;
    while (!ec) {
      std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
      pending.append(chunk.data(), n);
      std::size_t whole = pending.size() / kLine * kLine;
      for (std::size_t at = 0; at < whole; at += kLine) {
        if (pending.compare(at, kLine, expected(received + at)) != 0) ++out_of_place;
      }
      received += whole;
      pending.erase(0, whole);
    }
    received += pending.size();
  });
  if (sent % kLine != 0) {
    const auto& line = line_at(sent);
    boost::asio::write(socket, boost::asio::buffer(line.data() + sent % kLine, kLine - sent % kLine));
    sent += kLine - sent % kLine;
  }
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  reader.join();
  EXPECT_EQ(ec, boost::asio::error::eof);
  EXPECT_EQ(received, sent);
  EXPECT_EQ(out_of_place, 0u);
  auto ended = server.ended(1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].outcome, "closed");
  EXPECT_EQ(ended[0].received.size(), sent / kLine);
}

TEST(Connection, AnUpgradeRequestIsBoundInSizeAndTime) {
  ServerOptions options;
  options.upgrade_time = std::chrono::milliseconds(300);
  TestServer server(options);
  std::string filler;
  while (filler.size() <= kUpgradeRequestLimit) filler += "X-Filler: " + std::string(100, 'f') + "\r\n";
  struct Case {
    std::string bytes;
    std::string outcome;
  } cases[] = {
      // A plain-line client whose first line happens to start with "GET ".
      {"GET nonsense\n{\"type\":\"hello\",\"role\":\"overlay\"}\n", "WebSocket handshake: no complete upgrade request within 300 ms"},
      {"GET / HTTP/1.1\r\nHost: x\r\n" + filler, "header limit exceeded"},
  };
  std::size_t count = 0;
  for (const auto& c : cases) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    auto colon = server.addr().rfind(':');
    boost::asio::ip::tcp::resolver resolver(io);
    boost::asio::connect(socket, resolver.resolve(server.addr().substr(0, colon), server.addr().substr(colon + 1)));
    boost::asio::write(socket, boost::asio::buffer(c.bytes));  // and the connection stays open
    auto ended = server.ended(++count, std::chrono::seconds(3));
    ASSERT_EQ(ended.size(), count) << c.bytes.substr(0, 20);
    EXPECT_EQ(ended.back().outcome, c.outcome);
  }
}

TEST(Connection, WebSocketOriginsFromOtherPagesAreRefused) {
  TestServer server(ServerOptions{.message_limit = kMessageLimit, .allowed_origins = {"http://192.168.1.20:7913"}});
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  } cases[] = {
      {std::nullopt, true},
      {"http://localhost:5173", true},
      {"http://192.168.1.20:7913", true},
      {"https://evil.example", false},
  };
  for (const auto& c : cases) {
    auto client = BlockingClient::connect(server.addr(), Framing::websocket, {.path = "/", .origin = c.origin, .message_limit = kMessageLimit});
    EXPECT_EQ(client.has_value(), c.allowed) << c.origin.value_or("(none)");
  }
  std::vector<std::string> errors;
  for (const auto& connection : server.ended(4)) {
    if (connection.outcome != "closed") errors.push_back(connection.outcome);
  }
  EXPECT_THAT(errors, ElementsAre("WebSocket origin not allowed: https://evil.example"));
}

}  // namespace
}  // namespace net
