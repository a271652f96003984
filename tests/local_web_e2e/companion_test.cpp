// Games' phone screens over the real daemon: a phone's WebSocket relays both
// ways through the hub, and a screen's files never leave its folder.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "json/write.hpp"
#include "net/websocket_client.hpp"
#include "web_client.hpp"

namespace e2e {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Companion : public WebTest {
 protected:
  // Game "a" declares a phone screen, greets the first phone and waits for
  // its answer; p1 is joined (which starts "a"), p2 is not.
  void SetUp() override {
    root_ = dir_ / "screen";
    dir_.write("screen/index.html", "<p>screen</p>");
    dir_.write("screen/Logo.PNG", "png");
    dir_.write("screen/sub/index.html", "sub page");
    dir_.write("secret.txt", "outside");
    fs::create_symlink(dir_ / "secret.txt", root_ / "link.txt");
    DaemonOptions options;
    options.games.push_back(
        {.id = "a",
         .script = "hello\nwait welcome\nsend {\"type\":\"declare_companion\",\"root\":\"" + root_.string() +
                   "\",\"entry\":\"index.html\"}\nwait companion_presence\n"
                   "send {\"type\":\"companion_message\",\"data\":{\"hi\":1}}\nwait companion_message\nhang",
         .framing = Framing::websocket,
         // p1 is seated from a phone: the game must suit a phone, or the
         // night stops it as no longer needed.
         .play_with = "controller_or_phone"});
    ASSERT_TRUE(start_web(std::move(options)));
    ASSERT_EQ(post("/api/profiles", R"({"id":"p1","username":"Ada","avatar":"[\"#000001\"]"})").status, 200);
    ASSERT_EQ(post("/api/profiles", R"({"id":"p2","username":"Bo","avatar":"[\"#000002\"]"})").status, 200);
    ASSERT_EQ(post("/api/profiles/p1/join", "{}").status, 200);
    // The screen is there once the hub has seen the game declare it.
    eventually([&] { return get("/api/companion/ws?profile=p1&game=a").status != 404; }, 10s, 50ms);
  }
  std::string game_log() { return test_support::read_all(dir_ / "games" / "a.log"); }
  bool await_game_log(std::string_view text) {
    return eventually([&] { return game_log().find(text) != std::string::npos; }, 5s, 50ms);
  }

  fs::path root_;
};
INSTANTIATE_TEST_SUITE_P(Framings, Companion, ::testing::Values(Framing::websocket), framing_name);

TEST_P(Companion, APhoneTalksWithItsGameThroughTheHub) {
  asio::io_context io;
  auto phone = run(io, net::WebSocketClient::connect("ws://127.0.0.1:7913/api/companion/ws?profile=p1&game=a", {}));
  ASSERT_TRUE(phone) << phone.error().message;
  auto greeting = run(io, (*phone)->read());
  ASSERT_TRUE(greeting && *greeting);
  EXPECT_EQ((*greeting)->data, R"({"hi":1})");
  const std::string ada = text_at(json_of(get("/api/profiles/p1/session")), {"player_id"});
  EXPECT_TRUE(await_game_log(R"("type":"companion_presence")"));
  EXPECT_NE(game_log().find(R"("connected":true)"), std::string::npos) << game_log();

  // Not JSON: dropped. JSON: to the game, as this phone's player.
  ASSERT_TRUE(run(io, (*phone)->write_text("not json")));
  ASSERT_TRUE(run(io, (*phone)->write_text(R"({"yo":2})")));
  EXPECT_TRUE(await_game_log(R"({"yo":2})"));
  EXPECT_NE(game_log().find(ada), std::string::npos) << game_log();
  EXPECT_EQ(game_log().find("not json"), std::string::npos);

  run(io, (*phone)->close());
  EXPECT_TRUE(await_game_log(R"("connected":false)")) << game_log();
}

TEST_P(Companion, RefusesPhonesWithoutAPlayerOrAScreen) {
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"profile=p2&game=a", 403, "sign in to this Tavelo first"},
      {"profile=p1", 400, ""},
      {"profile=p1&game=zzz", 404, "this game has no phone screen"},
  };
  for (const auto& c : cases) {
    auto response = get("/api/companion/ws?" + c.query);
    EXPECT_EQ(response.status, c.status) << c.query;
    EXPECT_EQ(response.body, c.body) << c.query;
  }
  EXPECT_EQ(get("/api/companion?profile=p2").body, R"({"game":null,"link":false})");
  EXPECT_EQ(get("/api/companion").status, 400);
}

TEST_P(Companion, ServesTheScreensFilesFromItsFolderOnly) {
  struct Case {
    std::string path;
    int status;
    std::string body = "";
    std::optional<std::string> type = std::nullopt;
  };
  const Case cases[] = {
      {"/play/a/index.html", 200, "<p>screen</p>", "text/html; charset=utf-8"},
      {"/play/a/", 200, "<p>screen</p>", "text/html; charset=utf-8"},  // the folder itself
      {"/play/a/sub", 200, "sub page", "text/html; charset=utf-8"},
      {"/play/a/Logo.PNG", 200, "png", "application/octet-stream"},
      {"/play/a/%2e%2e/secret.txt", 404},
      {"/play/a/sub/%2e%2e/%2e%2e/secret.txt", 404},
      {"/play/a/link.txt", 404},
      {"/play/a/" + (dir_ / "secret.txt").string(), 404},
      {"/play/a/missing.js", 404},
      {"/play/a/index.html%00.js", 404},  // the kernel would read up to the NUL
      {"/play/a/sub%0a", 404},
      {"/play/zzz/index.html", 404},
  };
  for (const auto& c : cases) {
    auto response = get(c.path);
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(response.body, c.body) << c.path;
    if (c.type) {
      EXPECT_EQ(response.header("content-type"), c.type) << c.path;
      EXPECT_EQ(response.header("cache-control"), "no-store") << c.path;
    }
  }
}

}  // namespace
}  // namespace e2e
