// Game choices dropped as catalog-request.json beside the onboarding status
// file, against the real daemon: what is taken, what is dropped without a
// trace, and the status file's bytes afterwards.
#include <chrono>
#include <thread>

#include "web_client.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

class CatalogRequests : public WebTest {
 protected:
  // "alpha" in the library (never connecting, so nothing starts to play);
  // onboarding finished, so only the request watcher is at work.
  void SetUp() override {
    dir_.write("onboarding.json", R"({"complete":true})");
    ASSERT_TRUE(start_web({.games = {{.id = "alpha", .script = "hang"}},
                           .env = {{"JOVIAD_ONBOARDING_FILE", status_file().string()},
                                   {"JOVIAD_BROWSER_REQUEST", (dir_ / "browser-request").string()}}}));
  }
  std::filesystem::path status_file() { return dir_ / "onboarding.json"; }

  // Drops the request as its writer does (whole, by a rename) and waits
  // until the watcher has taken it and let go of its claimed copy.
  bool drop(const std::string& request) {
    dir_.write("request.tmp", request);
    std::filesystem::rename(dir_ / "request.tmp", dir_ / "catalog-request.json");
    return eventually([&] {
      bool pending = std::filesystem::exists(dir_ / "catalog-request.json");
      for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        pending = pending || entry.path().extension() == ".processing";
      }
      return !pending;
    });
  }

  // The status file once it holds `wanted`; what it holds last otherwise.
  std::string await_status(const std::string& wanted) {
    std::string held;
    eventually([&] { return (held = test_support::read_all(status_file())) == wanted; });
    return held;
  }
};
INSTANTIATE_TEST_SUITE_P(Framings, CatalogRequests, ::testing::Values(Framing::websocket), framing_name);

TEST_P(CatalogRequests, QueuesWellFormedChoicesAndRecordsTheOutcome) {
  // Dropped without a trace: the status file keeps its bytes.
  for (const std::string& request : std::vector<std::string>{R"({"game":"Alpha"})", R"({"game":"lobby"})", R"({"game":"demo-game"})",
                                    R"({"game":")" + std::string(81, 'a') + R"("})", R"({"game":7})", "not json"}) {
    ASSERT_TRUE(drop(request)) << request;
    EXPECT_EQ(test_support::read_all(status_file()), R"({"complete":true})") << request;
  }

  // Taken, but neither a catalog download here nor in the library.
  const std::string longest(80, 'a');
  ASSERT_TRUE(drop(R"({"game":")" + longest + R"("})"));
  const std::string failed = R"({"complete":false,"error":")" + longest +
                             R"( is not available on this computer. Add or update the game, then restart Tavelo. )"
                             R"(Your choice is saved.","game":")" + longest + R"("})";
  EXPECT_EQ(await_status(failed), failed);
  EXPECT_TRUE(daemon().await_log("Catalog selection could not reach the lobby; saved for next launch"));

  // A game of the library: queued, and it can be launched.
  ASSERT_TRUE(drop(R"({"game":"alpha","from":"catalog"})"));
  const std::string queued = R"({"complete":true,"game":"alpha"})";
  EXPECT_EQ(await_status(queued), queued);
  auto party = overlay();
  ASSERT_TRUE(party);
  EXPECT_FALSE(await_party(*party, [](const json::Value& p) { return text_at(p, {"warming", "game"}) == "alpha"; })
                   .is_null());
}

}  // namespace
}  // namespace e2e
