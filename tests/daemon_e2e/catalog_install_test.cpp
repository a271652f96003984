// Catalog games install in the background while the daemon runs: each
// step reaches overlays in the party's `installs`, and a finished game joins
// the shelf. The builds (and a published catalog feed) come from a loopback
// HTTPS server trusted through a test certificate authority.
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "crypto/sha256.hpp"
#include "encoding/hex.hpp"
#include "json/read.hpp"
#include "scenario.hpp"
#include "test_support/https_server.hpp"

namespace e2e {
namespace {

using test_support::ArchiveItem;

std::string sha256_hex(const std::string& bytes) { return encoding::to_hex(crypto::sha256(bytes)); }

// A build holding one fake game program.
std::string fake_game_build() {
  return test_support::make_archive(
      {{.name = "run", .content = "#!/bin/sh\nexec '" + built_program("fake_game").string() + "' \"$@\"\n",
        .mode = 0755}},
      false);
}

std::string entry_json(const std::string& id, const std::string& url, const std::string& build) {
  return R"({"id":")" + id + R"(","title":")" + id +
         R"(","players":{"min":1,"max":4},"price":"free","integration":{"level":"planned"},)"
         R"("downloads":{"mac":{"url":")" + url + R"(","sha256":")" + sha256_hex(build) +
         R"(","entrypoint":"run"}}})";
}

// The install state the party shows for `game`; "" when it shows none.
std::string install_state(const json::Value& party, const std::string& game) {
  const auto& installs = at(party, {"installs"});
  if (!installs.is_array()) return "";
  for (const auto& status : installs.as_array())
    if (text_at(status, {"game"}) == game) return text_at(status, {"state"});
  return "";
}

bool on_shelf(const json::Value& party, const std::string& game) {
  const auto& library = at(party, {"library"});
  if (!library.is_array()) return false;
  for (const auto& meta : library.as_array())
    if (text_at(meta, {"id"}) == game) return true;
  return false;
}

// Opens the gate when the test ends, however it ends, so the server's
// thread is never left waiting.
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> opened = promise.get_future().share();
  bool open_ = false;
  void open() {
    if (!open_) promise.set_value();
    open_ = true;
  }
  ~Gate() { open(); }
};

class CatalogInstallTest : public DaemonTest {
 protected:
  void write(const std::filesystem::path& relative, const std::string& text) {
    std::filesystem::create_directories((dir_.path() / relative).parent_path());
    std::ofstream(dir_.path() / relative, std::ios::binary) << text;
  }
  test_support::TestAuthority ca_;
  test_support::HttpsServer server_{ca_};
};

TEST_P(CatalogInstallTest, ACatalogGameInstallsInTheBackgroundAndJoinsTheShelf) {
  Gate gate;
  const std::string build = fake_game_build();
  server_.serve("/racer.tgz", {.body = build, .hold = [opened = gate.opened] { opened.wait(); }});
  write("catalog/racer.json", entry_json("racer", server_.url("/racer.tgz"), build));
  ASSERT_TRUE(start({.env = {{"SSL_CERT_FILE", ca_.ca_file().string()}}, .prewarm = true}));
  auto viewer = overlay();

  // The download is held at the server: the party shows the game queued, or
  // already downloading when the overlay came after the download began.
  auto party = await_party(*viewer, [](const json::Value& p) {
    const auto state = install_state(p, "racer");
    return state == "queued" || state == "downloading";
  });
  EXPECT_FALSE(on_shelf(party, "racer"));
  gate.open();

  std::vector<std::string> states{install_state(party, "racer")};
  while (states.back() != "installed" && states.back() != "failed") {
    auto message = viewer->next_of("party_state");
    ASSERT_TRUE(message) << "no install progress after " << states.back();
    const auto& now = at(*message, {"party"});
    std::string state = install_state(now, "racer");
    if (state != states.back()) states.push_back(state);
    if (state == "installed") {
      EXPECT_TRUE(on_shelf(now, "racer"));
    }
  }
  std::vector<std::string> steps{"queued", "downloading", "verifying", "extracting", "installed"};
  if (states.front() == "downloading") steps.erase(steps.begin());
  EXPECT_EQ(states, steps);
  EXPECT_TRUE(daemon().await_log("background install joined the shelf"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_.path() / "installs" / "racer" / sha256_hex(build) / "run"));
}

// A download that stalls after its first 256 KiB does not hold the stop
// until its time limit: the daemon ends within seconds, and nothing of the
// build is left installed.
TEST_P(CatalogInstallTest, AStopCutsAStalledDownload) {
  const std::string build = fake_game_build() + std::string(512 * 1024, '\0');
  server_.serve("/racer.tgz", {.body = build, .piece = 256 * 1024, .pause = std::chrono::minutes(10)});
  write("catalog/racer.json", entry_json("racer", server_.url("/racer.tgz"), build));
  ASSERT_TRUE(start({.env = {{"SSL_CERT_FILE", ca_.ca_file().string()}}, .prewarm = true}));
  auto viewer = overlay();
  await_party(*viewer, [](const json::Value& p) { return install_state(p, "racer") == "downloading"; });
  const auto took = daemon().time_to_stop(std::chrono::seconds(60));
  std::cout << "stop during a stalled download: " << took.count() << " ms\n";
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "installs" / "racer" / sha256_hex(build)));
}

TEST_P(CatalogInstallTest, APublishedCatalogIsFetchedStoredAndItsGamesInstalled) {
  const std::string build = fake_game_build();
  server_.serve("/kart.tgz", {.body = build});
  const std::string document = R"({"schema":1,"revision":")" + std::string(64, 'a') + R"(","games":[)" +
                               entry_json("kart", server_.url("/kart.tgz"), build) + "]}\n";
  server_.serve("/feed.json", {.body = document});
  std::filesystem::create_directories(dir_.path() / "catalog");
  auto published = dir_.path() / "published" / "catalog.json";
  ASSERT_TRUE(start({.env = {{"SSL_CERT_FILE", ca_.ca_file().string()},
                             {"JOVIAD_CATALOG_FEED", server_.url("/feed.json")},
                             {"JOVIAD_PUBLISHED_CATALOG", published.string()}},
                     .prewarm = true}));
  auto viewer = overlay();
  auto party = await_party(*viewer, [](const json::Value& p) {
    return install_state(p, "kart") == "installed" && on_shelf(p, "kart");
  });
  EXPECT_TRUE(on_shelf(party, "kart"));
  EXPECT_TRUE(daemon().await_log("Published game catalog refreshed"));
  EXPECT_EQ(test_support::read_all(published), document);
}

INSTANTIATE_TEST_SUITE_P(Lines, CatalogInstallTest, ::testing::Values(Framing::lines), framing_name);

}  // namespace
}  // namespace e2e
