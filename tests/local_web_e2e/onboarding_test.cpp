// First-run onboarding over real HTTP against the real daemon: the browser
// hand-off, the claim that queues the chosen game, the status file's bytes,
// the reconnect's checks, and the resume of a saved choice at start.
#include <regex>

#include "joviad/local_web/docs_pages/public_origin.hpp"
#include "web_client.hpp"

namespace e2e {
namespace {

// A catalog entry that offers a download for this host.
std::string catalog_entry(const std::string& id, const std::string& title) {
  return R"({"id":")" + id + R"(","title":")" + title +
         R"(","players":{"min":1,"max":4},"price":"free","integration":{"level":"planned"},)"
         R"("downloads":{"mac":{"url":"https://downloads.invalid/)" + id + R"(.tgz","sha256":")" +
         std::string(64, 'a') + R"(","entrypoint":"run"}}})";
}

class Onboarding : public WebTest {
 protected:
  std::filesystem::path status_file() { return dir_ / "onboarding.json"; }
  std::filesystem::path browser_file() { return dir_ / "browser-request"; }

  // The daemon with "alpha" and "quiz" in its library (never connecting, so
  // nothing starts to play),
  // "quiz" also in the catalog (a download for this host), "arcade" only in
  // the catalog, and the status file.
  bool start_onboarding(const std::string& status) {
    dir_.write("onboarding.json", status);
    dir_.write("catalog/quiz.json", catalog_entry("quiz", "Quiz Night"));
    dir_.write("catalog/arcade.json", catalog_entry("arcade", "Arcade"));
    return start_web({.games = {{.id = "alpha", .script = "hang"}, {.id = "quiz", .script = "hang"}},
                      .env = {{"JOVIAD_ONBOARDING_FILE", status_file().string()},
                              {"JOVIAD_BROWSER_REQUEST", browser_file().string()}}});
  }

  // The file's content once it is `wanted`; what it holds last otherwise.
  std::string await_file(const std::filesystem::path& file, const std::string& wanted) {
    std::string held;
    eventually([&] { return (held = test_support::read_all(file)) == wanted; }, std::chrono::seconds(10));
    return held;
  }

  http::Response claim(const std::string& body, std::vector<http::Header> headers = {}) {
    return call(http::Method::post, "/api/onboarding", body, "application/json", std::move(headers));
  }
  http::Response reconnect(std::vector<http::Header> headers) {
    return call(http::Method::post, "/api/onboarding/reconnect", "{}", "application/json", std::move(headers));
  }
};
INSTANTIATE_TEST_SUITE_P(Framings, Onboarding, ::testing::Values(Framing::websocket), framing_name);

TEST_P(Onboarding, TheBrowserIsSentWithATicketThatQueuesTheChosenGame) {
  ASSERT_TRUE(start_onboarding(R"({"complete":"true"})"));
  // The browser request holds the hand-off address and nothing else.
  std::string url;
  eventually([&] { return !(url = test_support::read_all(browser_file())).empty(); }, std::chrono::seconds(10));
  std::smatch found;
  ASSERT_TRUE(std::regex_match(url, found, std::regex("https://[a-z.]+/play#desktop=([0-9a-f]{32})&port=7913&platform=mac")))
      << url;
  // The cloud's default origin, the one the bridge and the documentation use.
  EXPECT_TRUE(url.starts_with(std::string(joviad::local_web::kPublicOrigin) + "/play#desktop=")) << url;
  const std::string ticket = found[1];

  struct Case {
    std::string body;
    std::vector<http::Header> headers;
    int status;
  };
  const Case refused[] = {
      {R"({"ticket":"00000000000000000000000000000000","game":"quiz"})", {}, 403},
      {R"({"ticket":")" + ticket + R"(","game":"quiz"})", {{"Host", "rebound.example:7913"}}, 421},
      {R"({"ticket":")" + ticket + R"(","game":"demo-game"})", {}, 422},
      {R"({"ticket":")" + ticket + R"(","game":")" + std::string(81, 'q') + R"("})", {}, 422},
      {R"({"game":"quiz"})", {}, 422},
      {R"({"ticket":")" + ticket + R"(","ticket":")" + ticket + R"("})", {}, 422},
  };
  for (const auto& c : refused) EXPECT_EQ(claim(c.body, c.headers).status, c.status) << c.body;
  EXPECT_EQ(test_support::read_all(status_file()), R"({"complete":"true"})");

  auto accepted = claim(R"({"ticket":")" + ticket + R"(","game":"quiz"})");
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, R"({"accepted":true})");
  EXPECT_EQ(test_support::read_all(status_file()), R"({"complete":true,"game":"quiz"})");
  auto party = overlay();
  ASSERT_TRUE(party);
  EXPECT_TRUE(await_party(*party, [](const json::Value& p) { return text_at(p, {"warming", "game"}) == "quiz"; })
                  .is_object());
  // The same claim again changes nothing; another game is too late.
  EXPECT_EQ(claim(R"({"ticket":")" + ticket + R"(","game":"quiz"})").status, 200);
  EXPECT_EQ(claim(R"({"ticket":")" + ticket + R"(","game":"arcade"})").status, 409);
  EXPECT_EQ(claim(R"({"ticket":")" + ticket + R"("})").status, 409);
}

TEST_P(Onboarding, AReconnectNeedsThisServersOwnPageAndReplacesTheTicket) {
  ASSERT_TRUE(start_onboarding(R"({"complete":false,"game":null})"));
  const std::vector<http::Header> own = {{"Host", "localhost:7913"}, {"Origin", "http://localhost:7913"}};
  const std::vector<http::Header> refused[] = {
      {{"Host", "localhost:7913"}, {"Origin", "http://127.0.0.1:7913"}},
      {{"Host", "localhost:7913"}},
  };
  for (const auto& headers : refused) EXPECT_EQ(reconnect(headers).status, 403) << headers[0].value;
  // A page of another site whose name resolves here: the server answers no such name.
  EXPECT_EQ(reconnect({{"Host", "rebound.example:7913"}, {"Origin", "http://rebound.example:7913"}}).status, 421);

  auto first = reconnect(own);
  ASSERT_EQ(first.status, 200);
  auto answer = json_of(first);
  const std::string ticket = text_at(answer, {"ticket"});
  EXPECT_TRUE(std::regex_match(ticket, std::regex("[0-9a-f]{32}"))) << first.body;
  EXPECT_EQ(first.body, R"({"game":null,"games":[{"id":"arcade","title":"Arcade"},{"id":"quiz","title":"Quiz Night"}],)"
                        R"("ticket":")" + ticket + R"("})");

  // Finished without a game; a reconnect then starts afresh and the old
  // ticket no longer counts.
  EXPECT_EQ(claim(R"({"ticket":")" + ticket + R"(","game":null})").status, 200);
  EXPECT_EQ(test_support::read_all(status_file()), R"({"complete":true,"game":null})");
  EXPECT_EQ(claim(R"({"ticket":")" + ticket + R"("})").status, 200);
  auto second = reconnect(own);
  ASSERT_EQ(second.status, 200);
  EXPECT_NE(text_at(json_of(second), {"ticket"}), ticket);
  EXPECT_EQ(claim(R"({"ticket":")" + ticket + R"("})").status, 403);
}

TEST_P(Onboarding, ASavedChoiceIsQueuedAgainAtStartWithoutABrowser) {
  ASSERT_TRUE(start_onboarding(R"({"complete":false,"game":"quiz"})"));
  EXPECT_EQ(await_file(status_file(), R"({"complete":true,"game":"quiz"})"), R"({"complete":true,"game":"quiz"})");
  EXPECT_FALSE(std::filesystem::exists(browser_file()));
}

TEST_P(Onboarding, ASavedChoiceThatCannotBeQueuedIsShownToTheParty) {
  ASSERT_TRUE(start_onboarding(R"({"complete":false,"game":"ghost"})"));
  const std::string message =
      "ghost is not available on this computer. Add or update the game, then restart Tavelo. Your choice is saved.";
  const std::string wanted = R"({"complete":false,"error":")" + message + R"(","game":"ghost"})";
  EXPECT_EQ(await_file(status_file(), wanted), wanted);
  auto party = overlay();
  ASSERT_TRUE(party);
  EXPECT_TRUE(await_party(*party, [&](const json::Value& p) { return text_at(p, {"onboarding_error"}) == message; })
                  .is_object());
  EXPECT_FALSE(std::filesystem::exists(browser_file()));
}

TEST_P(Onboarding, WithoutAStatusFileThereIsNothingToClaim) {
  ASSERT_TRUE(start_web());
  EXPECT_EQ(claim(R"({"ticket":"00000000000000000000000000000000"})").status, 410);
  EXPECT_EQ(reconnect({{"Host", "127.0.0.1:7913"}, {"Origin", "http://127.0.0.1:7913"}}).status, 404);
  auto page = get("/onboarding");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Getting your game ready."), std::string::npos);
}

}  // namespace
}  // namespace e2e
