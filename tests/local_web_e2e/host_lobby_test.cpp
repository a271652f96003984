// The host's lobby choice over real HTTP: the lobbies on offer, the saved
// choice, and who may change it.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "web_client.hpp"

namespace e2e {
namespace {

// Builds one entry of a lobby list as JSON. The texts are pasted in unescaped, so they must hold
// no quotes or backslashes. The defaults make an entry that is offered; a test spoils just one of
// them, such as command "sh" or api "true", to get one that is left out.
std::string lobby(std::string_view id, std::string_view title, std::string_view command = "/bin/sh",
                  std::string_view api = "1") {
  return R"({"id":")" + std::string(id) + R"(","title":")" + std::string(title) + R"(","launch":{"command":")" +
         std::string(command) + R"(","env":{"JOVIAD_LOBBY_API":")" + std::string(api) + R"("}}})";
}

class HostLobby : public WebTest {
 protected:
  // Nothing writes this file at start, so a test begins with no saved choice.
  std::filesystem::path config() { return dir_ / "lobby.json"; }
  bool start_with_paths() {
    // Of these six only "neon" and "arcade" end up on offer. "loose" has "true" where the others
    // have "1", "relative" has a command without a path, "lobby" differs from "neon" only in its
    // id and title, and "broken" has nothing but an id.
    dir_.write("bundled.json", "[" + lobby("neon", "Neon") + "," + lobby("loose", "Loose", "/bin/sh", "true") + "," +
                                   lobby("relative", "Relative", "sh") + "," + lobby("lobby", "Lobby") + "," +
                                   lobby("arcade", "Arcade") + R"(,{"id":"broken"}])");
    // Starts with a byte-order mark, which the reader must skip or "plaza" would be missing.
    // "neon" is here a second time, and "folder" names a directory as its command.
    dir_.write("local.json", "\xEF\xBB\xBF[" + lobby("neon", "Neon Local") + "," + lobby("plaza", "Plaza") + "," +
                                 lobby("folder", "Folder", "/tmp") + "]");
    return start_web({.env = {{"JOVIAD_LOBBY_CONFIG", config().string()},
                              {"JOVIAD_LOCAL_GAMES", (dir_ / "local.json").string()},
                              {"JOVIAD_BUNDLED_LOBBIES", (dir_ / "bundled.json").string()}}});
  }
  // The headers are left to the caller, so a case can leave out X-Joviad-Host or send another
  // Host.
  http::Response choose(std::string body, std::vector<http::Header> headers) {
    return call(http::Method::post, "/api/host/lobby", std::move(body), "application/json", std::move(headers));
  }
};
INSTANTIATE_TEST_SUITE_P(Framings, HostLobby, ::testing::Values(Framing::websocket), framing_name);

TEST_P(HostLobby, OffersTheRunnableLobbiesAndSavesAChoice) {
  ASSERT_TRUE(start_with_paths());
  // The local "neon" takes over the title but keeps the bundled entry's place; "plaza", found only
  // in the local list, comes after the bundled ones. The string stops before the selected id so
  // each check can add its own.
  const std::string offered = R"({"choices":[{"id":"neon","title":"Neon Local"},{"id":"arcade","title":"Arcade"},)"
                              R"({"id":"plaza","title":"Plaza"}],"selected":)";
  // With no choice saved, the first lobby on offer counts as selected.
  EXPECT_EQ(get("/api/host/lobby").body, offered + R"("neon"})");
  // A saved choice, written by another program with a byte-order mark.
  dir_.write("lobby.json", "\xEF\xBB\xBF{\"id\":\"plaza\",\"x\":1}");
  // The daemon is already running when the file changes, so the answer has to come from the file
  // as it is now.
  EXPECT_EQ(get("/api/host/lobby").body, offered + R"("plaza"})");

  const http::Header host_only{"X-Joviad-Host", "1"};
  struct Case {
    std::string body;
    std::vector<http::Header> headers;
    int status;
  };
  // The first three bodies name a lobby that is on offer, so only the headers can be what refuses
  // them. The last three carry the right header and fail on the body: an id not on offer gives
  // 400, a missing id 422.
  const Case refused[] = {
      {R"({"id":"arcade"})", {}, 403},
      {R"({"id":"arcade"})", {{"X-Joviad-Host", "true"}}, 403},
      // A page of another site whose name the browser resolved to this host:
      // the server answers no such name.
      {R"({"id":"arcade"})", {host_only, {"Host", "rebound.example:7913"}}, 421},
      {R"({"id":"relative"})", {host_only}, 400},
      {R"({"id":"lobby"})", {host_only}, 400},
      {R"({})", {host_only}, 422},
  };
  for (const auto& c : refused) {
    auto response = choose(c.body, c.headers);
    EXPECT_EQ(response.status, c.status) << c.body;
    // Compares the exact bytes: the mark and the extra "x" would be lost if a refused request
    // rewrote the file.
    EXPECT_EQ(test_support::read_all(config()), "\xEF\xBB\xBF{\"id\":\"plaza\",\"x\":1}") << c.body;
  }
  auto saved = choose(R"({"id":"arcade"})", {host_only, {"Host", "localhost:7913"}});
  EXPECT_EQ(saved.status, 204);
  EXPECT_EQ(saved.body, "");
  // A save replaces the whole file, so the mark and "x" from before are gone.
  EXPECT_EQ(test_support::read_all(config()), R"({"id":"arcade"})");
  EXPECT_EQ(get("/api/host/lobby").body, offered + R"("arcade"})");
}

TEST_P(HostLobby, WithoutThePathsThereIsNothingToChoose) {
  ASSERT_TRUE(start_web());
  EXPECT_EQ(get("/api/host/lobby").status, 501);
  EXPECT_EQ(choose(R"({"id":"neon"})", {{"X-Joviad-Host", "1"}}).status, 501);
}

// The raw answer's status line to a request sent from `from` (an address of
// this network namespace that is not loopback); empty when it cannot be sent.
std::string status_from(const std::string& from, const std::string& request) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(from, ec);
  if (ec) return {};
  socket.open(asio::ip::tcp::v4(), ec);
  // Binding the near end, with any free port, fixes the address the daemon sees as the sender.
  socket.bind({address, 0}, ec);
  if (ec) return {};
  socket.connect({address, 7913}, ec);
  if (ec) return {};
  asio::write(socket, asio::buffer(request), ec);
  // Twelve characters hold just "HTTP/1.1 403"; an answer that ends sooner fails the read and
  // gives an empty string.
  std::string answer(12, '\0');
  asio::read(socket, asio::buffer(answer), ec);
  return ec ? std::string() : answer;
}

TEST_P(HostLobby, AnswersOnlyThisMachine) {
  ASSERT_TRUE(start_with_paths());
  const char* other = std::getenv("JOVIAD_TEST_LAN_ADDR");
  if (!other) GTEST_SKIP() << "no address besides loopback in this network";
  // These requests name a loopback Host, and the posts carry X-Joviad-Host too, so the sender's
  // address is the only thing left to refuse.
  EXPECT_EQ(status_from(other, "GET /api/host/lobby HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "HTTP/1.1 403");
  EXPECT_EQ(status_from(other, "POST /api/host/lobby HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Joviad-Host: 1\r\n"
                               "Content-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"id\":\"neon\"}"),
            "HTTP/1.1 403");
  EXPECT_EQ(status_from(other, "POST /api/host/recovery HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Joviad-Host: 1\r\n"
                               "Content-Type: application/json\r\nContent-Length: 17\r\n\r\n{\"action\":\"quit\"}"),
            "HTTP/1.1 403");
  EXPECT_EQ(status_from(other, "GET /host/lobby HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "HTTP/1.1 403");
  // The counterpart: the same GET from loopback succeeds, so the 403s above are not due to how the
  // raw request is written.
  EXPECT_EQ(status_from("127.0.0.1", "GET /api/host/lobby HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "HTTP/1.1 200");
}

// A lobby that keeps failing: after three relaunches the host core shows the
// recovery page in the host's browser, and the page's actions reach the daemon.
TEST_P(HostLobby, RecoveryIsOpenedInTheBrowserAndRetriesTheLobby) {
  const auto browser = dir_ / "browser-request";
  // The first start reports ready and exits, starts two to four exit at once, and the fifth stays
  // up. That makes one launch plus three relaunches before recovery, and a retry that works.
  ASSERT_TRUE(start_web({.games = {{.id = "lobby",
                                    .script = "hello lobby\nwait welcome\nsend {\"type\":\"lobby_ready\"}\nexit 1",
                                    .env = {{"JOVIAD_LOBBY_API", "1"},
                                            {"FAKE_GAME_SCRIPT_2", "exit 1"},
                                            {"FAKE_GAME_SCRIPT_3", "exit 1"},
                                            {"FAKE_GAME_SCRIPT_4", "exit 1"},
                                            {"FAKE_GAME_SCRIPT_5", "hello lobby\nwait welcome\nhang"}}}},
                         .lobby = "lobby",
                         .env = {{"JOVIAD_BROWSER_REQUEST", browser.string()}}}));
  std::string opened;
  // A timeout is not checked here; it leaves the text empty and the next comparison fails.
  eventually([&] { return !(opened = test_support::read_all(browser)).empty(); }, std::chrono::seconds(15));
  EXPECT_EQ(opened, "http://127.0.0.1:7913/host/lobby?recovery=1");
  auto page = get("/host/lobby?recovery=1");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Your lobby closed"), std::string::npos);

  auto recover = [](std::string body, std::vector<http::Header> headers) {
    return call(http::Method::post, "/api/host/recovery", std::move(body), "application/json", std::move(headers));
  };
  const http::Header host_only{"X-Joviad-Host", "1"};
  EXPECT_EQ(recover(R"({"action":"retry"})", {}).status, 403);
  EXPECT_EQ(recover(R"({"action":"retry"})", {host_only, {"Host", "rebound.example:7913"}}).status, 421);
  EXPECT_EQ(recover(R"({"action":"Retry"})", {host_only}).status, 400);
  EXPECT_EQ(recover(R"({})", {host_only}).status, 422);
  // Still the four failed starts: none of the refused retries launched the lobby.
  EXPECT_EQ(daemon().starts("lobby").size(), 4u);
  auto retried = recover(R"({"action":"retry"})", {host_only});
  EXPECT_EQ(retried.status, 204);
  EXPECT_EQ(retried.body, "");
  // Waits for at least five so that a surplus start ends the wait too and then fails the exact
  // count.
  eventually([&] { return daemon().starts("lobby").size() >= 5; }, std::chrono::seconds(15));
  EXPECT_EQ(daemon().starts("lobby").size(), 5u);
  // Out of recovery the daemon refuses a second retry and a quit.
  EXPECT_EQ(recover(R"({"action":"retry"})", {host_only}).status, 409);
  EXPECT_EQ(recover(R"({"action":"quit"})", {host_only}).status, 409);
}

}  // namespace
}  // namespace e2e
