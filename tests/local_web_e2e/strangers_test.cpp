// A stranger on the home network against the real daemon's web server:
// requests come from an address of the test's network namespace that is not
// loopback, as from a phone that never saw the TV.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "json/write.hpp"
#include "net/websocket_client.hpp"
#include "web_client.hpp"

namespace e2e {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Another address of the namespace's loopback device, for a second phone.
constexpr const char* kSecondPhone = "10.79.13.2";

// One request to the web server at `address`, so from that address.
http::Response call_from(const std::string& address, http::Method method, std::string_view path,
                         std::string body = {}) {
  static const http::Client client;
  http::Request request{.method = method, .url = "http://" + address + ":7913" + std::string(path)};
  if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  auto response = client.perform(request);
  EXPECT_TRUE(response) << path << ": " << (response ? "" : response.error().message);
  return response ? *response : http::Response{};
}

// A raw TCP connection from `address` to the web server, connected without
// waiting (the server need not accept it).
class RawPeer {
 public:
  explicit RawPeer(const std::string& address, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(7913);
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~RawPeer() { ::close(fd_); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // Sends all of `text` once the connection is up.
  bool send(std::string_view text) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  }
  // Reads until the response head is in (and a little of the body perhaps).
  bool read_head() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (got_.find("\r\n\r\n") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[512];
      auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      got_.append(buffer, std::size_t(n));
    }
    return true;
  }
  const std::string& got() const { return got_; }
  // Waits until some of the body has come in after the head (so the server
  // has read the file's first piece and is sending it).
  bool body_arrived() {
    if (got_.size() > got_.find("\r\n\r\n") + 4) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, int(std::chrono::milliseconds(kPatience).count())) > 0;
  }

 private:
  int fd_ = -1;
  std::string got_;
};

// The daemon's resident memory in KiB.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The daemon's open descriptors.
std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

class Strangers : public WebTest {
 protected:
  void SetUp() override {
    const char* lan = std::getenv("JOVIAD_TEST_LAN_ADDR");
    if (!lan) GTEST_SKIP() << "no address besides loopback in this network";
    lan_ = lan;
  }
  http::Response from_lan(http::Method method, std::string_view path, std::string body = {}) {
    return call_from(lan_, method, path, std::move(body));
  }
  http::Response lan_post(std::string_view path, std::string body) {
    return from_lan(http::Method::post, path, std::move(body));
  }
  std::string room_code() { return text_at(json_of(get("/api/player-links")), {"room", "room_code"}); }
  static std::string profile(std::string_view id, std::string_view name) {
    return R"({"id":")" + std::string(id) + R"(","username":")" + std::string(name) + R"(","avatar":""})";
  }
  // Game "a" declares a phone screen from `root`; done once the hub shows it.
  bool start_with_screen(const std::filesystem::path& root, DaemonOptions options = {}) {
    options.games.push_back({.id = "a",
                             .script = "hello\nwait welcome\nsend {\"type\":\"declare_companion\",\"root\":\"" +
                                       root.string() + "\",\"entry\":\"index.html\"}\nhang",
                             .framing = Framing::websocket});
    if (!start_web(std::move(options))) return false;
    if (post("/api/profiles", profile("p1", "Ada")).status != 200) return false;
    if (post("/api/profiles/p1/join", "{}").status != 200) return false;
    return eventually([&] { return get("/api/companion/ws?profile=p1&game=a").status != 404; });
  }

  std::string lan_;
};
INSTANTIATE_TEST_SUITE_P(Framings, Strangers, ::testing::Values(Framing::websocket), framing_name);

TEST_P(Strangers, JoiningAndTakingOverNeedTheRoomCode) {
  ASSERT_TRUE(start_web());
  const std::string code = room_code();

  // The phone's view of the links has no code, join link, QR code or waiting list.
  auto links = from_lan(http::Method::get, "/api/player-links");
  EXPECT_EQ(links.status, 200);
  EXPECT_EQ(links.body, R"({"cloud":false,"linked":[],"revisions":{}})");

  // A player that nobody's profile holds, added on the TV.
  auto tv = overlay();
  ASSERT_TRUE(tv);
  const std::string free_player = join(*tv, "Guest");

  for (auto [id, name] : {std::pair{"ann", "Ann"}, {"s1", "Sam"}, {"s2", "Sid"}}) {
    ASSERT_EQ(lan_post("/api/profiles", profile(id, name)).status, 200);
  }
  // A free player is claimed without the code, but that makes nobody the
  // main player nor remembered, and the switches stay shut.
  auto claimed = lan_post("/api/profiles/s2/join", R"({"claim":")" + free_player + R"("})");
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  EXPECT_EQ(text_at(json_of(claimed), {"status"}), "claimed");
  EXPECT_EQ(lan_post("/api/profiles/s2/main-player", R"({"enabled":true})").status, 403);
  EXPECT_EQ(lan_post("/api/profiles/s2/remember", R"({"remember":true})").status, 403);
  EXPECT_EQ(at(json_of(get("/api/profiles/s2/session")), {"main_player"}), json::Value(false));

  // A bare join: refused without the code or with a wrong one, then joined.
  auto bare = lan_post("/api/profiles/ann/join", "{}");
  EXPECT_EQ(bare.status, 403);
  EXPECT_EQ(bare.body, "Scan the QR code on the TV or type the room code shown there to join.");
  auto wrong = lan_post("/api/profiles/ann/join", code == "ZZZZZZ" ? R"({"code":"YYYYYY"})" : R"({"code":"ZZZZZZ"})");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body, "That is not the room code shown on the TV.");
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto joined = lan_post("/api/profiles/ann/join", R"({"code":" )" + lower + R"( "})");
  ASSERT_EQ(joined.status, 200) << joined.body;
  const std::string ann = text_at(json_of(joined), {"player_id"});
  auto session = json_of(get("/api/profiles/ann/session"));
  EXPECT_EQ(at(session, {"main_player"}), json::Value(true));

  // Taking Ann's player over from another phone, by claim or by her seat.
  const std::string seat = json::to_compact(at(session, {"seat"}));
  for (const std::string& body : {R"({"claim":")" + ann + R"("})", R"({"seat":)" + seat + "}"}) {
    auto refused = lan_post("/api/profiles/s1/join", body);
    EXPECT_EQ(refused.status, 403) << body;
    EXPECT_EQ(refused.body, "Scan the QR code on the TV or type the room code shown there to join.");
  }
  auto taken = lan_post("/api/profiles/s1/join", R"({"claim":")" + ann + R"(","code":")" + code + R"("})");
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(text_at(json_of(taken), {"status"}), "claimed");

  // Unlinking: not by a phone that holds another player, nor unnamed; by
  // the phone bound to it, and by the TV.
  EXPECT_EQ(lan_post("/api/player-links/" + free_player + "/unlink", "{}").status, 403);
  auto foreign = lan_post("/api/player-links/" + free_player + "/unlink", R"({"profile":"s1"})");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "Only the TV or the phone playing this character can unlink it.");
  EXPECT_EQ(lan_post("/api/player-links/" + free_player + "/unlink", R"({"profile":"s2"})").status, 204);
  EXPECT_EQ(post("/api/player-links/" + ann + "/unlink", "{}").status, 204);
  EXPECT_EQ(at(json_of(from_lan(http::Method::get, "/api/player-links")), {"revisions", ann}), json::Value(1));
}

TEST_P(Strangers, AGuessingAddressIsStoppedAndTheOthersStillGetIn) {
  ASSERT_TRUE(start_web());
  ASSERT_EQ(std::system((std::string("ip addr add ") + kSecondPhone + "/32 dev lo").c_str()), 0);
  const std::string code = room_code();
  const std::string wrong = code == "ZZZZZZ" ? "YYYYYY" : "ZZZZZZ";
  ASSERT_EQ(lan_post("/api/profiles", profile("g", "Guesser")).status, 200);
  ASSERT_EQ(call_from(kSecondPhone, http::Method::post, "/api/profiles", profile("p", "Pat")).status, 200);

  // Six guesses a minute from one address; after that it is refused, with
  // the right code too, however often it tries.
  const std::string guess = R"({"code":")" + wrong + R"(","profile":"g"})";
  int refused_after = 0;
  for (int i = 0; i < 40; ++i) {
    int status = lan_post("/api/local-room/join", guess).status;
    if (status == 429) {
      refused_after = refused_after == 0 ? i : refused_after;
    } else {
      EXPECT_EQ(status, 404);
      EXPECT_EQ(refused_after, 0) << "a guess was counted again after the refusal";
    }
  }
  EXPECT_EQ(refused_after, 6);
  EXPECT_EQ(lan_post("/api/local-room/join", R"({"code":")" + code + R"(","profile":"g"})").status, 429);
  EXPECT_EQ(lan_post("/api/profiles/g/join", R"({"code":")" + code + R"("})").status, 429);

  // Another phone joins with the code meanwhile.
  EXPECT_EQ(call_from(kSecondPhone, http::Method::post, "/api/local-room/join",
                      R"({"code":")" + code + R"(","profile":"p"})")
                .status,
            204);
}

TEST_P(Strangers, ThePartyHasAnUpperBound) {
  ASSERT_TRUE(start_web());
  auto tv = overlay();
  ASSERT_TRUE(tv);
  for (int i = 0; i < 12; ++i) ASSERT_FALSE(join(*tv, "P" + std::to_string(i)).empty()) << i;
  ASSERT_TRUE(tv->send(R"({"type":"join_party","name":"P12"})"));
  EXPECT_EQ(next_error(*tv), "the party is full");

  ASSERT_EQ(lan_post("/api/profiles", profile("s", "Sam")).status, 200);
  auto full = lan_post("/api/profiles/s/join", R"({"code":")" + room_code() + R"("})");
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.body, "The party is full: every seat is taken.");
}

// The web server leaves descriptors to the host socket: with the phones'
// connections at their bounds the TV's programs still get in.
TEST_P(Strangers, TheHostSocketKeepsDescriptorsForItsOwnPrograms) {
  dir_.write("screen/index.html", "<p>screen</p>");
  DaemonOptions options;
  options.open_files = 256;
  ASSERT_TRUE(start_with_screen(dir_ / "screen", std::move(options)));

  asio::io_context io;
  const std::string url = "ws://" + lan_ + ":7913/api/companion/ws?profile=p1&game=a";
  std::vector<std::unique_ptr<net::WebSocketClient>> screens;
  for (int i = 0; i < 4; ++i) {
    auto screen = run(io, net::WebSocketClient::connect(url, {}));
    ASSERT_TRUE(screen) << i << ": " << screen.error().message;
    screens.push_back(std::move(*screen));
  }
  EXPECT_FALSE(run(io, net::WebSocketClient::connect(url, {}))) << "a fifth screen socket for one profile";

  // Far more connections than the open-file limit allows; the web server
  // takes them up to its bound.
  const std::size_t before = open_descriptors(daemon().pid());
  std::vector<std::unique_ptr<RawPeer>> flood;
  for (int i = 0; i < 300; ++i) flood.push_back(std::make_unique<RawPeer>(lan_));
  ASSERT_TRUE(eventually([&] { return open_descriptors(daemon().pid()) >= before + 30; }));

  std::optional<json::Value> welcome;
  auto program = daemon().overlay(framing(), &welcome);
  ASSERT_TRUE(program);
  ASSERT_TRUE(welcome);
  EXPECT_FALSE(join(*program, "Zed").empty());
}

// A phone that asks for a large screen file and does not read it holds the
// server to one piece of it, not the whole file.
TEST_P(Strangers, AnUnreadLargeScreenFileKeepsMemoryFlat) {
  dir_.write("screen/index.html", "<p>screen</p>");
  {
    std::ofstream big(dir_ / "screen" / "big.bin", std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 32; ++i) big << block;
  }
  ASSERT_TRUE(start_with_screen(dir_ / "screen"));
  const pid_t pid = daemon().pid();
  const long before = rss_kib(pid);
  ASSERT_GT(before, 0);

  std::vector<std::unique_ptr<RawPeer>> readers;
  for (int i = 0; i < 16; ++i) {
    readers.push_back(std::make_unique<RawPeer>(lan_, 4096));
    ASSERT_TRUE(readers.back()->send("GET /play/a/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (auto& reader : readers) {
    ASSERT_TRUE(reader->read_head());
    EXPECT_TRUE(reader->got().starts_with("HTTP/1.1 200")) << reader->got().substr(0, 40);
    ASSERT_TRUE(reader->body_arrived());
  }
  const long after = rss_kib(pid);
  // A whole copy per connection would be 512 MiB.
  EXPECT_LT(after - before, 48 * 1024) << before << " KiB before, " << after << " KiB after";
}

}  // namespace
}  // namespace e2e
