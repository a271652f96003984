// Playtest offers: which are taken, the ledger that makes repeats harmless,
// a failed install's retry and a finished build joining the shelf.
#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "joviad/daemon/projects/playtests.hpp"
#include "joviad/installer/folders.hpp"
#include "json/read.hpp"
#include "log/capture.hpp"
#include "temp_dir.hpp"

namespace joviad::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sixty-four lower-case hex digits, the form the checksum check accepts. The last test also uses
// it as the build's folder name and in its marker.
const std::string kSha(64, 'a');

// The offer's entry: `extra` goes before the closing brace; an unreachable
// URL makes a fetch fail at once.
std::string entry_text(const std::string& id = "racer", const std::string& sha = kSha, const std::string& extra = "") {
  // `extra` lands after the brace that closes downloads, at the top level of the entry, so it has
  // to begin with its own comma.
  return R"({"id":")" + id + R"(","title":"Racer","players":{"min":1,"max":4},"price":"free",)"
         R"("integration":{"level":"planned"},"downloads":{"mac":{"url":"https://127.0.0.1:1/r.tgz","sha256":")" +
         sha + R"(","entrypoint":"run"}})" + extra + "}";
}

// `versions` maps a platform key to the build's version, as in {"mac", "2.3"}; the finished game's
// tagline shows it.
protocol::Playtest offer(const std::string& text, std::map<std::string, std::string> versions = {}) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return {*value, std::move(versions)};
}

// Splits an offer from its install: taking one only queues a job here, so a test can look at the
// ledger, move the clock or make another offer before the install runs.
struct PlaytestTest : testing::HostTest {
  testing::TempDir dir;
  std::vector<installer::InstallPlaytest> jobs;
  PlaytestInstaller run = [this](installer::InstallPlaytest job) { jobs.push_back(std::move(job)); };

  void SetUp() override {
    start({testing::game_with_launch("quiz")});
    shared->seams.settings.install_dir = dir.path() / "games";
    // Runs the posted work at once on the calling thread, so an install's result is in the shared
    // state when install() returns.
    shared->poster = [this](std::function<void(Shared&)> hold) { hold(*shared); };
  }
  void take(const protocol::Playtest& playtest) { start_playtest(*shared, playtest, run); }
  // As the install queue runs it.
  void install(const installer::InstallPlaytest& job) { installer::install_playtest(job, shared->seams.settings.tls); }
  void run_jobs() {
    // The queue is emptied before the first job runs, so a job queued meanwhile would wait for the
    // next call and not disturb this loop.
    auto now = std::move(jobs);
    jobs.clear();
    for (auto& job : now) install(job);
  }
  // The result points into the night's library: use it before the library changes. Null means the
  // game is not on the shelf.
  const protocol::GameMeta* on_shelf(const std::string& id) const {
    for (const auto& meta : shared->night().library)
      if (meta.id == id) return &meta;
    return nullptr;
  }
};

TEST_F(PlaytestTest, InvalidOffersAreIgnoredWithTheReason) {
  struct Case {
    std::string entry;
    std::string error;  // a part of the warning's error
  };
  const std::vector<Case> cases{
      {entry_text("racer", kSha, R"(,"bogus":1)"), "unknown field"},
      {entry_text("a/b"), "id must be lowercase kebab-case"},
      {entry_text("a.b"), "id must be lowercase kebab-case"},
      {entry_text("racer", "xyz"), "mac sha256 must be 64 hex chars"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so the count of one below covers this offer alone.
    logging::CaptureSink capture("info");
    take(offer(c.entry));
    auto warned = capture.find("ignoring a playtest with an invalid catalogue entry");
    ASSERT_EQ(warned.size(), 1u) << c.entry;
    EXPECT_NE(warned[0].field("error").value_or("").find(c.error), std::string::npos) << *warned[0].field("error");
    // The reason names the fault but gives no column of the entry's text.
    EXPECT_EQ(warned[0].field("error").value_or("").find("column"), std::string::npos) << *warned[0].field("error");
  }
  // A refused offer leaves nothing behind: no job, no ledger entry and no install folder.
  EXPECT_TRUE(jobs.empty());
  EXPECT_TRUE(shared->playtest_builds.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "games"));

  // The cloud's own bookkeeping keys are dropped before reading.
  take(offer(entry_text("racer", kSha, R"(,"origin":"x","platforms":[],"artifact_hashes":{},"entry_source":"y")")));
  // The first bad case had this same id and hash, so a ledger entry left by it would have blocked
  // this offer.
  EXPECT_EQ(jobs.size(), 1u);
}

TEST_F(PlaytestTest, TheLedgerTakesEachBuildOnceAndLeavesTheHostsOwnGamesAlone) {
  logging::CaptureSink capture("info");
  take(offer(entry_text()));
  take(offer(entry_text()));
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_EQ(capture.find("installing a playtest build").size(), 1u);

  take(offer(entry_text("lobby")));
  take(offer(entry_text("quiz")));  // its launch command has no working folder
  take(offer(entry_text("quiz")));
  // One line for two quiz offers: the first refusal is noted in the ledger, under an empty build.
  EXPECT_EQ(capture.find("playtest build ignored: this machine registers the game itself").size(), 1u);
  EXPECT_EQ(shared->playtest_builds.at("quiz").build, "");
  // With a local shelf the offer is passed over without a ledger entry, unlike the refusal of
  // quiz.
  shared->seams.settings.local_shelf = true;
  take(offer(entry_text("other")));
  shared->seams.settings.local_shelf = false;
  take(offer(entry_text("another")));
  // Only one job more than after the racer offers: "another" is taken like any new game, while
  // lobby, quiz and "other" queue nothing.
  EXPECT_EQ(jobs.size(), 2u);
  EXPECT_FALSE(shared->playtest_builds.contains("other"));

  // Another build of a game is always taken.
  take(offer(entry_text("racer", std::string(64, 'B'))));
  // The ledger keeps the hash in lower case, though it was offered in capitals.
  EXPECT_EQ(shared->playtest_builds.at("racer").build, std::string(64, 'b'));
  EXPECT_EQ(jobs.size(), 3u);
}

TEST_F(PlaytestTest, AFailedInstallIsRetriedOnlyAMinuteLater) {
  take(offer(entry_text()));
  logging::CaptureSink capture("info");
  // The fetch from the unreachable URL fails within this call, and the ledger notes the time from
  // the test's clock.
  run_jobs();
  auto failed = capture.find("playtest install failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("game"), "racer");
  // The failure also reaches the party's snapshot, not only the log.
  auto party = shared->night().snapshot();
  ASSERT_FALSE(party.installs.empty());
  EXPECT_EQ(party.installs.back().state, protocol::InstallState::Failed);
  ASSERT_TRUE(shared->playtest_builds.at("racer").failed_at);

  clock.advance(30s);
  take(offer(entry_text()));
  EXPECT_TRUE(jobs.empty());
  // 30 s after the failure was too early; now it is 90 s, past the minute, and the same build is
  // taken again.
  clock.advance(60s);
  take(offer(entry_text()));
  EXPECT_EQ(jobs.size(), 1u);
  // Taking the build again clears the failure time.
  EXPECT_FALSE(shared->playtest_builds.at("racer").failed_at);
}

TEST_F(PlaytestTest, AFinishedBuildJoinsTheShelfUnlessAnotherWasOfferedMeanwhile) {
  // The build is in place already: the install finds its marker.
  const std::string folder = "games/.playtests/racer/" + kSha;
  auto version = dir / folder;
  dir.write(folder + "/run", "#!");
  // The marker names the same hash and URL as the offer, so the install succeeds although nothing
  // could be fetched from that URL.
  dir.write(folder + "/" + std::string(installer::kMarkerFile), installer::write_marker({kSha, "https://127.0.0.1:1/r.tgz"}));

  take(offer(entry_text(), {{"mac", "2.3"}}));
  take(offer(entry_text("racer", std::string(64, 'b'))));  // build B recorded: A's result is dropped
  logging::CaptureSink capture("info");
  // The front job is build A's; by now the ledger names build B for racer, so A may finish but
  // must not reach the shelf.
  install(jobs.front());
  EXPECT_FALSE(on_shelf("racer"));
  EXPECT_TRUE(capture.find("playtest build joined the shelf").empty());

  jobs.clear();
  // The ledger still holds build B, so A counts as another build and is taken afresh; B's job was
  // cleared without running.
  take(offer(entry_text(), {{"mac", "2.3"}}));
  run_jobs();
  const auto* meta = on_shelf("racer");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->tagline, "Test build 2.3, newer than the store version");
  EXPECT_EQ(capture.find("playtest build joined the shelf").size(), 1u);
  ASSERT_TRUE(shared->processes.launch_specs.contains("racer"));
  // The launch command is the entry's entrypoint, resolved inside the build's own folder.
  EXPECT_EQ(shared->processes.launch_specs.at("racer").command, (version / "run").string());
  EXPECT_FALSE(registered_locally(*shared, "racer"));  // its working folder is in the install folder
}

}  // namespace
}  // namespace joviad::daemon
