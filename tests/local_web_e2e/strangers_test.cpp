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
#include <functional>
#include <fstream>
#include <thread>
#include <utility>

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
                         std::string body = {}, std::vector<http::Header> headers = {}) {
  static const http::Client client;
  http::Request request{.method = method, .url = "http://" + address + ":7913" + std::string(path),
                        .headers = std::move(headers)};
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
                             .framing = Framing::websocket,
                             // The player who joins is seated from a phone:
                             // the game must suit a phone, or the night stops it.
                             .play_with = "controller_or_phone"});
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
  EXPECT_EQ(links.body, R"({"cloud":false,"linked":[],"names":[],"revisions":{}})");

  // A player that nobody's profile holds, added on the TV.
  auto tv = overlay();
  ASSERT_TRUE(tv);
  const std::string free_player = join(*tv, "Guest");

  for (auto [id, name] : {std::pair{"ann", "Ann"}, {"s1", "Sam"}, {"s2", "Sid"}}) {
    ASSERT_EQ(lan_post("/api/profiles", profile(id, name)).status, 200);
  }
  // A player nobody's profile holds (someone on a gamepad) is no free seat:
  // claiming it needs the code too, and the switches stay shut.
  auto unclaimed = lan_post("/api/profiles/s2/join", R"({"claim":")" + free_player + R"("})");
  EXPECT_EQ(unclaimed.status, 403);
  EXPECT_EQ(unclaimed.body, "Scan the QR code on the TV or type the room code shown there to join.");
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
  EXPECT_EQ(lan_post("/api/player-links/" + free_player + "/unlink", R"({"profile":"s2"})").status, 403);
  EXPECT_EQ(post("/api/player-links/" + ann + "/unlink", "{}").status, 204);
  EXPECT_EQ(at(json_of(from_lan(http::Method::get, "/api/player-links")), {"revisions", ann}), json::Value(1));
}

// Every route that changes the party, asked by the TV, by the phone whose
// profile showed the room code, by a stranger with a profile of its own and
// by a stranger with the phone's profile id: the strangers are stopped by
// the one check and change nothing; the others get the route's own answer.
TEST_P(Strangers, EveryChangeToThePartyNeedsAProfileThatShowedTheCode) {
  DaemonOptions options;
  for (const char* id : {"a", "b", "c"}) options.games.push_back({.id = id, .script = "hang"});
  ASSERT_TRUE(start_web(std::move(options)));
  ASSERT_EQ(std::system((std::string("ip addr add ") + kSecondPhone + "/32 dev lo").c_str()), 0);
  const std::string code = room_code();

  // Ann plays on a gamepad, on seat 0, with no phone.
  auto tv = overlay();
  ASSERT_TRUE(tv);
  const std::string ann = join(*tv, "Ann");
  ASSERT_EQ(text_at(await_party(*tv, [](const json::Value&) { return true; }), {"seats", "0", "occupant", "player_id"}), ann);
  // The host's own profile joins first and becomes its main player, so no
  // phone below is remembered (a remembered profile may act from anywhere).
  ASSERT_EQ(post("/api/profiles", profile("host", "Hal")).status, 200);
  ASSERT_EQ(post("/api/profiles/host/join", "{}").status, 200);
  // The phone: ph joined the night with the code, pw and pc wait at their door.
  for (auto [id, name] : {std::pair{"ph", "Pia"}, {"pw", "Wes"}, {"pc", "Cy"}}) {
    ASSERT_EQ(lan_post("/api/profiles", profile(id, name)).status, 200);
  }
  ASSERT_EQ(lan_post("/api/profiles/ph/join", R"({"code":")" + code + R"("})").status, 200);
  for (const char* id : {"pw", "pc"}) {
    ASSERT_EQ(lan_post("/api/local-room/join", R"({"code":")" + code + R"(","profile":")" + id + R"("})").status, 204);
  }
  ASSERT_EQ(call_from(kSecondPhone, http::Method::post, "/api/profiles", profile("st", "Sly")).status, 200);

  auto playlist = [] { return json::to_compact(at(json_of(get("/api/playlist")), {"playlist"})); };
  auto player_of = [](const char* id) { return text_at(json_of(get(std::string("/api/profiles/") + id + "/session")), {"player_id"}); };
  const std::string kJoinText = "Scan the QR code on the TV or type the room code shown there to join.";
  const std::string kShowText = "This phone has not shown the room code. Scan the QR code on the TV or type the code shown there.";
  enum Caller { kTv, kPhone, kStranger, kThief };
  struct Row {
    const char* what;
    const char* own;  // the profile the TV, the phone and the thief name
    std::function<std::string(const std::string& profile)> path;
    std::function<std::string(const std::string& profile, Caller)> body;
    int phone;
    int tv;
    const std::string& refusal;
    http::Method method = http::Method::post;
  };
  auto at_path = [](std::string path) { return [path](const std::string&) { return path; }; };
  auto with_profile = [](std::string rest) {
    return [rest](const std::string& p, Caller) { return R"({"profile":")" + p + R"(")" + rest + "}"; };
  };
  auto joining = [](const std::string& p) { return "/api/profiles/" + p + "/join"; };
  auto no_body = [](const std::string&, Caller) { return std::string(); };
  std::string seated_pw;  // pw's phone player, once the phone-seat row made it
  const Row rows[] = {
      {"a playlist move", "ph", at_path("/api/playlist"),
       [&](const std::string& p, Caller) {
         return R"({"profile":")" + p + R"(","expected":)" + playlist() + R"(,"from":0,"to":2})";
       },
       200, 200, kShowText},
      {"claiming Ann by her id", "ph", joining, [&](const std::string&, Caller) { return R"({"claim":")" + ann + R"("})"; },
       200, 200, kJoinText},
      {"claiming Ann by her seat", "ph", joining, [](const std::string&, Caller) { return std::string(R"({"seat":0})"); },
       200, 200, kJoinText},
      {"queueing a game", "ph", at_path("/api/playlist/queue"),
       [](const std::string& p, Caller c) {
         return R"({"profile":")" + p + R"(","game":")" + (c == kTv ? "c" : "b") + R"("})";
       },
       200, 200, kShowText},
      {"the next game", "ph", at_path("/api/playlist/next"), with_profile(R"(,"game":"a")"), 200, 200, kShowText},
      {"match settings", "ph", at_path("/api/settings"),
       with_profile(R"(,"command":{"action":"keep","instance":"0b7d2a2c-8f52-4a4e-9c1d-3f1e6b2a9d10",)"
                    R"("expected_revision":0,"values":{}})"),
       409, 409, kShowText},
      {"a player setting", "ph", at_path("/api/player-settings"), with_profile(R"(,"game":"a","key":"hat","value":true)"),
       409, 409, kShowText},
      {"a game button", "ph", at_path("/api/actions"), with_profile(R"(,"game":"a","key":"nope")"), 409, 409, kShowText},
      // A player's phone screen speaks and hears for that player: looking it
      // up and opening its socket (no game here has a screen, so the phone
      // and the TV get the socket's 404).
      {"the phone-screen lookup", "ph", [](const std::string& p) { return "/api/companion?profile=" + p; }, no_body, 200,
       200, kShowText, http::Method::get},
      {"the phone-screen socket", "ph",
       [](const std::string& p) { return "/api/companion/ws?profile=" + p + "&game=a"; }, no_body, 404, 404, kShowText,
       http::Method::get},
      {"the developer catalog's next game", "ph", at_path("/api/dev-catalog/next"), with_profile(R"(,"game":"a")"), 404,
       404, kShowText},
      {"cancelling a waiting phone", "pc", [](const std::string& p) { return "/api/local-room/cancel/" + p; },
       [](const std::string&, Caller) { return std::string("{}"); }, 204, 204, kShowText},
      {"a phone seat", "pw", at_path("/api/local-room/phone-seat"), with_profile(""), 204, 410, kShowText},
      {"unlinking", "pw",
       [&](const std::string&) {
         if (seated_pw.empty()) seated_pw = player_of("pw");
         return "/api/player-links/" + seated_pw + "/unlink";
       },
       with_profile(""), 204, 204, kShowText},
      {"the main-player switch", "ph", [](const std::string& p) { return "/api/profiles/" + p + "/main-player"; },
       [](const std::string&, Caller) { return std::string(R"({"enabled":false})"); }, 204, 204, kShowText},
      // Last: once remembered, ph may act from any address.
      {"the remember switch", "ph", [](const std::string& p) { return "/api/profiles/" + p + "/remember"; },
       [](const std::string&, Caller) { return std::string(R"({"remember":true})"); }, 204, 204, kShowText},
  };
  // The room once what the previous row's calls changed has all come
  // through (the party's next broadcast brings it): the same answer twice,
  // a moment apart.
  auto settled_room = [&] {
    std::string last = get("/api/player-links").body;
    eventually([&] {
      std::this_thread::sleep_for(200ms);
      std::string now = get("/api/player-links").body;
      return std::exchange(last, now) == now;
    });
    return last;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string room_before = settled_room();
    const std::string playlist_before = playlist();
    for (auto [caller, profile_id] : {std::pair{kStranger, std::string("st")}, {kThief, std::string(row.own)}}) {
      auto refused = call_from(kSecondPhone, row.method, row.path(profile_id), row.body(profile_id, caller));
      EXPECT_EQ(refused.status, 403) << (caller == kThief ? "thief" : "stranger");
      EXPECT_EQ(refused.body, row.refusal) << (caller == kThief ? "thief" : "stranger");
    }
    EXPECT_EQ(get("/api/player-links").body, room_before) << "a stranger changed the room";
    EXPECT_EQ(playlist(), playlist_before) << "a stranger changed the playlist";
    auto phone = from_lan(row.method, row.path(row.own), row.body(row.own, kPhone));
    EXPECT_EQ(phone.status, row.phone) << "phone: " << phone.body;
    auto tv_answer = call_from("127.0.0.1", row.method, row.path(row.own), row.body(row.own, kTv));
    EXPECT_EQ(tv_answer.status, row.tv) << "TV: " << tv_answer.body;
  }
  // Nobody took Ann's player over.
  EXPECT_EQ(player_id(await_party(*tv, [](const json::Value&) { return true; }), "Ann"), ann);
}

// Only requests that name this server by an address or by its own names
// are answered: a page of another site whose name was made to resolve to
// the TV sends that name.
TEST_P(Strangers, ARequestNamingAnotherSiteGets421) {
  ASSERT_TRUE(start_web());
  auto naming = [&](const std::string& host, http::Method method, std::string_view path, std::string body = {}) {
    return call_from(lan_, method, path, std::move(body), {{"Host", host}});
  };
  const std::string evil = "evil.example:7913";
  for (auto [method, path, body] : {std::tuple{http::Method::get, "/", std::string()},
                                    {http::Method::post, "/api/profiles", profile("eve", "Eve")},
                                    {http::Method::post, "/api/profiles/eve/join", std::string(R"({"seat":0})")},
                                    {http::Method::get, "/api/player-links", std::string()}}) {
    auto answer = naming(evil, method, path, body);
    EXPECT_EQ(answer.status, 421) << path;
    EXPECT_EQ(answer.body, "This server answers only to the TV's own address or name.") << path;
  }
  EXPECT_EQ(get("/api/profiles/eve").status, 404) << "the other site's page stored a profile";
  // Its own address, localhost and its own name (with .local or without) are answered.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  for (const std::string& host : {lan_ + ":7913", std::string("localhost:7913"), std::string(name) + ".local:7913",
                                  std::string(name)}) {
    EXPECT_EQ(naming(host, http::Method::get, "/api/player-links").status, 200) << host;
  }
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
    ASSERT_TRUE(readers.back()->send("GET /play/a/big.bin HTTP/1.1\r\nHost: " + lan_ + "\r\n\r\n"));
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
