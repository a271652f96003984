/*
 * Checks the background installer: how signals reorder its queue, and whole runs that download
 * builds from a local HTTPS server. The first test applies signals to a queue directly, with no
 * thread or network. The others start a run on a second thread, steer it through a handle and read
 * its progress from a channel on the test's thread. A run stays open for further signals while the
 * handle lives, so each of these tests drops the handle once its last request is in; otherwise the
 * join would wait forever.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.hpp"
#include "test_support/https_server.hpp"
#include "joviad/installer/queue.hpp"
#include "log/capture.hpp"

using namespace joviad::installer;
using joviad::catalog::CatalogEntry;
using joviad::catalog::Players;
using joviad::protocol::InstallState;
using joviad::protocol::InstallStatus;

namespace {

CatalogEntry game(std::string id, Players players) {
  CatalogEntry e;
  e.id = std::move(id);
  e.title = "Title " + e.id;
  e.players = players;
  return e;
}

std::vector<std::string> order(const Prewarm& p) {
  std::vector<std::string> ids;
  for (const auto& e : p.queue) ids.push_back(e.id);
  return ids;
}

// A matching line without the field yields "?", so it shows up as a mismatch instead of quietly
// shortening the list.
std::vector<std::string> fields_of(const logging::CaptureSink& capture, const std::string& message,
                                   const std::string& key) {
  std::vector<std::string> out;
  for (const auto& line : capture.find(message)) out.push_back(line.field(key).value_or("?"));
  return out;
}

}  // namespace

TEST(PrewarmSignals, PartySizeOrderAndBumps) {
  logging::CaptureSink capture;
  auto [handle, receiver] = prewarm_channel();
  Prewarm p;
  p.queue = {game("a", {.min = 2, .max = 4, .best = 4}), game("b", {.min = 1, .max = 2}),
             game("c", {.min = 2, .max = 6, .best = 3}), game("d", {.min = 3, .max = 8})};

  handle.set_players(3);
  // For a party of 3, c comes first because 3 is its best size. Next come a (2 to 4) and d (3 to
  // 8), which fit and keep their order, and b (1 to 2) goes last.
  apply_signals(p, std::nullopt, &receiver);
  EXPECT_EQ(order(p), (std::vector<std::string>{"c", "a", "d", "b"}));

  handle.set_players(4);  // the last size of a batch wins; 0 changes nothing
  handle.set_players(0);
  // Had the 4 counted, a would lead, as 4 is its best size. The later 0 replaces it and then
  // leaves the order alone.
  apply_signals(p, std::nullopt, &receiver);
  EXPECT_EQ(order(p), (std::vector<std::string>{"c", "a", "d", "b"}));

  handle.prioritize("d");
  handle.prioritize("nobody");
  handle.prioritize("a");
  // Bumps apply in the order sent, each going to the very front: c a d b becomes d c a b, then a d
  // c b. The unknown id is ignored.
  apply_signals(p, std::nullopt, &receiver);
  EXPECT_EQ(order(p), (std::vector<std::string>{"a", "d", "c", "b"}));

  // A bump outranks the size sort of its own batch, and takes back a failure.
  p.failed.emplace("e", game("e", {.min = 1, .max = 1}));
  handle.set_players(2);
  handle.prioritize("b");
  // The signal passed in directly applies before the bumps waiting in the channel. Sorting for 2
  // gives a c b d, since d needs 3 players; e then returns from the failed games to the front, and
  // b goes ahead of it.
  apply_signals(p, Prioritize{"e"}, &receiver);
  EXPECT_EQ(order(p), (std::vector<std::string>{"b", "e", "a", "c", "d"}));
  EXPECT_TRUE(p.failed.empty());

  // The batch that ended in 0 logged nothing, so just the sizes 3 and 2 appear.
  EXPECT_EQ(fields_of(capture, "prewarm: reordered for the party's size", "players"),
            (std::vector<std::string>{"3", "2"}));
  EXPECT_EQ(fields_of(capture, "prewarm: bumped to the front of the queue", "game"),
            (std::vector<std::string>{"d", "a", "e", "b"}));
}

// A run's world: an HTTPS server for the builds, a catalog folder and an
// install folder beside it.
struct PrewarmRun : ::testing::Test {
  // The members are ready before this body runs. Their order matters: the server and tls use ca,
  // sandbox refers into temp, and catalog is built from sandbox.
  PrewarmRun() { fs::create_directories(catalog); }
  test_support::TestAuthority ca;
  test_support::HttpsServer server{ca};
  const http::Settings tls{.ca_file = ca.ca_file().string()};
  test_support::TempDir temp;
  const fs::path& sandbox = temp.path();
  fs::path catalog = sandbox / "catalog";
};

TEST_F(PrewarmRun, FailedGameWaitsUntilPrioritized) {
  const std::string alpha_body = test_support::make_archive({{.name = "run", .content = "a", .mode = 0755}}, false);
  const std::string beta_body = "beta build";
  server.serve("/alpha.tgz", {.body = alpha_body});
  // Writes a catalog file for a game with a "mac" download. Just an archive gets an entrypoint; a
  // plain download is itself the file to run.
  auto entry = [&](const std::string& id, const std::string& path, const std::string& body, bool archive) {
    std::ofstream(catalog / (id + ".json"))
        << R"({"id":")" << id << R"(","title":")" << id << R"(","players":{"min":1,"max":4},"price":"free",)"
        << R"("integration":{"level":"planned"},"downloads":{"mac":{"url":")" << server.url(path)
        << R"(","sha256":")" << hex(crypto::sha256(body)) << '"' << (archive ? R"(,"entrypoint":"run")" : "")
        << "}}}";
  };
  entry("alpha", "/alpha.tgz", alpha_body, true);
  entry("beta", "/beta", beta_body, false);
  // Without downloads gamma is not eligible, which is why the logged count is 2 and no report
  // names it.
  std::ofstream(catalog / "gamma.json")
      << R"({"id":"gamma","title":"G","players":{"min":1,"max":4},"price":"free","integration":{"level":"planned"}})";

  logging::CaptureSink capture;
  auto [handle, signals] = prewarm_channel();
  auto [progress, reports] = progress_channel();
  std::vector<PrewarmResult> results;
  // Kept in an optional so that the loop below can destroy the handle while the run is still
  // going.
  std::optional<PrewarmHandle> held(std::move(handle));
  std::thread run([&, signals = std::move(signals), progress = std::move(progress)]() mutable {
    results = prewarm_all_reporting({catalog}, sandbox / "games", tls, std::move(signals), std::move(progress));
  });

  std::vector<std::pair<std::string, InstallState>> seen;
  std::optional<std::string> failure_label;
  while (auto status = reports.recv()) {
    seen.emplace_back(status->game, status->state);
    // Acts on the first failure alone. By a second one the handle would already be gone.
    if (status->state == InstallState::Failed && !failure_label) {
      failure_label = status->label;
      // The file must be in place before the bump, or the retry could meet the same 404.
      server.serve("/beta", {.body = beta_body});
      held->prioritize("beta");
      held.reset();  // the run ends once the queue is empty again
    }
  }
  run.join();

  using S = InstallState;
  // Both games are announced as Queued up front, and each attempt then starts with its own Queued.
  // Beta's first attempt goes straight to Failed, because a 404 arrives before any download
  // progress.
  const std::vector<std::pair<std::string, InstallState>> expected = {
      {"alpha", S::Queued},   {"beta", S::Queued},      {"alpha", S::Queued},    {"alpha", S::Downloading},
      {"alpha", S::Downloading}, {"alpha", S::Verifying}, {"alpha", S::Extracting}, {"alpha", S::Installed},
      {"beta", S::Queued},    {"beta", S::Failed},      {"beta", S::Queued},     {"beta", S::Downloading},
      {"beta", S::Downloading}, {"beta", S::Verifying}, {"beta", S::Extracting}, {"beta", S::Installed},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(failure_label, "download failed: HTTP 404 Not Found fetching " + server.url("/beta"));
  // One result per attempt, not per game: alpha, the failed beta and the retried beta.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].outcome);
  EXPECT_FALSE(results[1].outcome);
  ASSERT_TRUE(results[2].outcome);
  // With no entrypoint, the executable is named after the last part of the download's URL.
  EXPECT_EQ(results[2].outcome->executable, sandbox / "games" / "beta" / hex(crypto::sha256(beta_body)) / "beta");
  EXPECT_TRUE(fs::is_regular_file(results[2].outcome->dir / ".joviad-entry.json"));

  EXPECT_EQ(fields_of(capture, "prewarming eligible games", "count"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(fields_of(capture, "prewarm failed", "game"), (std::vector<std::string>{"beta"}));
  EXPECT_EQ(fields_of(capture, "prewarm failed", "error"), (std::vector<std::string>{*failure_label}));
  EXPECT_EQ(fields_of(capture, "prewarm: bumped to the front of the queue", "game"),
            (std::vector<std::string>{"beta"}));

  // An invalid catalog installs and reports nothing.
  std::ofstream(catalog / "broken.json") << "{";
  auto [tx, rx] = progress_channel();
  EXPECT_TRUE(prewarm_all_reporting({catalog}, sandbox / "games", tls, std::nullopt, tx).empty());
  // tx is still alive in this scope, so a blocking recv could wait forever; try_recv just looks.
  EXPECT_FALSE(rx.try_recv());
  ASSERT_EQ(capture.find("catalogue invalid, skipping prewarm").size(), 1u);
  // One unreadable file stops the whole run, although the alpha and beta files beside it are still
  // valid.
  EXPECT_EQ(capture.find("catalogue invalid, skipping prewarm")[0].field("problems"),
            R"(["broken.json: EOF while parsing an object at line 1 column 1"])");
}

TEST_F(PrewarmRun, APlaytestIsInstalledBeforeTheNextCatalogGameAndReportsToItsOwnSink) {
  const std::string body = "a build";
  server.serve("/alpha", {.body = body});
  server.serve("/racer", {.body = body});
  std::ofstream(catalog / "alpha.json")
      << R"({"id":"alpha","title":"alpha","players":{"min":1,"max":4},"price":"free",)"
      << R"("integration":{"level":"planned"},"downloads":{"mac":{"url":")" << server.url("/alpha")
      << R"(","sha256":")" << hex(crypto::sha256(body)) << R"("}}})";
  // Has no file in the catalog folder, so the run learns of it through the handle alone.
  CatalogEntry racer = game("racer", {.min = 1, .max = 2});
  racer.downloads["mac"] = joviad::catalog::Download{.url = server.url("/racer"), .sha256 = hex(crypto::sha256(body))};

  // Every report in one list, in the order they were made: the queue's own
  // through its channel, the playtest's through its sink.
  std::mutex mutex;
  std::vector<std::string> seen;
  // Called from the test's thread for the channel and from the run for the sink, hence the lock.
  auto note = [&](const std::string& sink, const InstallStatus& status) {
    std::lock_guard lock(mutex);
    seen.push_back(sink + " " + status.game + " " + std::to_string(static_cast<int>(status.state)));
  };
  std::optional<std::expected<InstalledGame, InstallError>> outcome;
  auto [handle, signals] = prewarm_channel();
  std::optional<PrewarmHandle> held(std::move(handle));
  // Sent before the run starts, so the playtest is already waiting when the run picks its first
  // game.
  held->install_playtest({racer, sandbox / "games" / ".playtests",
                          [&](InstallStatus status) { note("sink", status); },
                          [&](std::expected<InstalledGame, InstallError> result) {
                            outcome = std::move(result);
                            held.reset();  // the run ends once the queue is empty
                          }});
  auto [progress, reports] = progress_channel();
  std::thread run([&, signals = std::move(signals), progress = std::move(progress)]() mutable {
    prewarm_all_reporting({catalog}, sandbox / "games", tls, std::move(signals), std::move(progress));
  });
  while (auto status = reports.recv()) note("queue", *status);
  run.join();

  ASSERT_TRUE(outcome && *outcome);
  // Both games have the same bytes and digest; the separate root and the id keep their folders
  // apart.
  EXPECT_EQ((*outcome)->dir, sandbox / "games" / ".playtests" / "racer" / hex(crypto::sha256(body)));
  const auto at = [](InstallState state) { return std::to_string(static_cast<int>(state)); };
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), "queue alpha " + at(InstallState::Queued));
  // The playtest's reports all come before the catalog game's install.
  auto racer_done = std::find(seen.begin(), seen.end(), "sink racer " + at(InstallState::Installed));
  // Starts past the first element, which is the up-front announcement, to find the Queued that
  // opens alpha's actual install.
  auto alpha_next = std::find(seen.begin() + 1, seen.end(), "queue alpha " + at(InstallState::Queued));
  ASSERT_NE(racer_done, seen.end());
  EXPECT_LT(racer_done - seen.begin(), alpha_next - seen.begin());
  EXPECT_EQ(seen.back(), "queue alpha " + at(InstallState::Installed));
  EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [](const std::string& s) {
    return s.starts_with("queue racer") || s.starts_with("sink alpha");
  }));
}
