/*
 * Checks how a finished background install reaches the host's shelf. A build on disk is first
 * resolved against the catalog into a game's metadata, join_shelf then decides whether that may
 * replace what the host holds, and the pump does both from its own thread as installer reports
 * arrive. The pump changes the shared state through the poster it is given, so the test supplies
 * one that locks and records. A last test covers how the helper threads end.
 */
#include "joviad/daemon/host/install_pump.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "host_fixture.hpp"
#include "joviad/daemon/projects/project_shelf.hpp"
#include "joviad/installer/folders.hpp"
#include "joviad/installer/queue.hpp"
#include "log/capture.hpp"
#include "temp_dir.hpp"
#include "test_support/threads.hpp"

namespace joviad::daemon {
namespace {

namespace fs = std::filesystem;
using protocol::InstallState;
using protocol::InstallStatus;

// One string names the version folder and fills the hash in the catalog entry and the marker, so
// that the three agree.
const std::string kSha(64, 'c');

// A catalog folder with `racer` and an install folder holding its build.
struct Installed {
  // Declared first because the paths below are built from it, and members are initialised in order
  // of declaration.
  testing::TempDir dir;
  fs::path catalog = dir / "catalog";
  fs::path games = dir / "games";
  fs::path version = games / "racer" / kSha;

  Installed() {
    dir.write("catalog/racer.json",
              R"({"id":"racer","title":"Racer","players":{"min":1,"max":4},"price":"free",)"
              R"("integration":{"level":"planned"},"downloads":{"mac":{"url":"https://h/r.tgz","sha256":")" +
                  kSha + R"(","entrypoint":"run"}}})");
    dir.write("games/racer/" + kSha + "/run", "#!");
    dir.write("games/racer/" + kSha + "/" + std::string(installer::kMarkerFile),
              installer::write_marker({kSha, "https://h/r.tgz"}));
  }
};

bool on_shelf(const Shared& shared, const std::string& game) {
  for (const auto& meta : shared.night().library)
    if (meta.id == game) return true;
  return false;
}

struct InstallPumpTest : testing::HostTest {
  Installed installed;
  void SetUp() override { start({testing::game_with_launch("quiz")}); }
};

TEST_F(InstallPumpTest, ResolvesOnlyACheckedInstall) {
  auto meta = resolve_installed_meta({installed.catalog}, installed.games, "racer");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->title, "Racer");
  ASSERT_TRUE(meta->launch);
  EXPECT_EQ(meta->launch->command, (installed.version / "run").string());
  EXPECT_TRUE(fs::exists(installed.version / installer::kEntryFile));  // recorded on the way

  EXPECT_FALSE(resolve_installed_meta({installed.catalog}, installed.games, "quiz"));
  // The build and the entry file from the first call are still in place, so the missing marker
  // alone must make this fail.
  fs::remove(installed.version / installer::kMarkerFile);
  EXPECT_FALSE(resolve_installed_meta({installed.catalog}, installed.games, "racer"));
}

TEST_F(InstallPumpTest, AFinishedInstallJoinsTheShelfUnlessHeldExplicitly) {
  auto meta = *resolve_installed_meta({installed.catalog}, installed.games, "racer");
  const std::string earlier = (installed.games / "racer" / "old").string();
  const std::string sibling = (installed.games / "racer-2" / kSha).string();
  struct Case {
    std::optional<protocol::LaunchSpec> held;
    bool local_shelf;
    bool joins;
  };
  // A held launch gives way when its cwd lies in the game's own install folder, as games/racer/old
  // does: that is an earlier install. With no cwd, or one elsewhere, it was set by hand and stays.
  // games/racer-2 begins with the same text as games/racer but is another folder, so comparing
  // plain string prefixes would wrongly replace it. A local shelf takes no installs at all.
  const std::vector<Case> cases = {
      {std::nullopt, false, true},
      {protocol::LaunchSpec{.command = "/old/run", .cwd = earlier}, false, true},
      {protocol::LaunchSpec{.command = "/mine/run"}, false, false},
      {protocol::LaunchSpec{.command = "/mine/run", .cwd = "/elsewhere"}, false, false},
      {protocol::LaunchSpec{.command = "/mine/run", .cwd = sibling}, false, false},
      {std::nullopt, true, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Starts from a fresh host, or racer would still be on the shelf from an earlier case.
    start({testing::game_with_launch("quiz")});
    if (c.held) shared->processes.launch_specs["racer"] = *c.held;
    shared->seams.settings.local_shelf = c.local_shelf;
    logging::CaptureSink capture;
    join_shelf(*shared, installed.games, meta);
    EXPECT_EQ(on_shelf(*shared, "racer"), c.joins) << i;
    EXPECT_EQ(shared->processes.launch_specs.contains("racer") ? std::optional(shared->processes.launch_specs.at("racer")) : std::nullopt,
              c.joins ? meta.launch : c.held)
        << i;
    EXPECT_EQ(capture.find(c.joins ? "background install joined the shelf"
                                   : "background install kept explicit shelf entry")
                  .size(),
              1u)
        << i;
  }
}

TEST_F(InstallPumpTest, ReportsReachOverlaysAndTheGameJoinsBeforeItsInstalledReport) {
  auto overlay = hello(R"({"type":"hello","role":"overlay"})");
  ASSERT_TRUE(overlay.registration);

  // The test thread owns the shared state; the pump posts to it.
  std::mutex mutex;
  std::condition_variable done;
  // After each hold: the state the night holds for racer, and whether racer is on the shelf.
  std::vector<std::pair<InstallState, bool>> seen;
  bool finished = false;
  auto post = [&](std::function<void(Shared&)> hold) {
    // Runs on the pump's thread, so the lock is what keeps it apart from the test thread's wait
    // and reads below.
    std::lock_guard lock(mutex);
    hold(*shared);
    const auto& installs = shared->night().installs;
    ASSERT_EQ(installs.size(), 1u);
    seen.emplace_back(installs[0].state, on_shelf(*shared, "racer"));
    finished = installs[0].state == InstallState::Installed;
    done.notify_all();
  };
  // Declared after the mutex, the condition and the lists, so it is destroyed, and its thread
  // joined, before they go.
  std::jthread pump;
  {
    auto [sender, receiver] = installer::progress_channel();
    pump = spawn_install_progress_pump(post, std::move(receiver),
                                       {.catalog = {installed.catalog}, .install_dir = installed.games});
    for (auto state : {InstallState::Queued, InstallState::Downloading, InstallState::Verifying,
                       InstallState::Extracting, InstallState::Installed})
      sender.send(InstallStatus{.game = "racer", .title = "Racer", .state = state});
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return finished; }));

  using S = InstallState;
  // Five reports give six holds. The extra one puts racer on the shelf while its state is still
  // Extracting, so that an overlay told Installed can already find the game.
  EXPECT_EQ(seen, (std::vector<std::pair<S, bool>>{{S::Queued, false},
                                                   {S::Downloading, false},
                                                   {S::Verifying, false},
                                                   {S::Extracting, false},
                                                   {S::Extracting, true},
                                                   {S::Installed, true}}));
  EXPECT_TRUE(on_shelf(*shared, "racer"));
  auto states = overlay.outbox->of<protocol::server::PartyState>();
  ASSERT_FALSE(states.empty());
  ASSERT_EQ(states.back().party.installs.size(), 1u);
  EXPECT_EQ(states.back().party.installs[0].state, InstallState::Installed);
}

// The helper threads end when the run lets them go, also while their
// channels are still open: destroying one stops and joins it.
TEST(HelperThreads, DroppingThemStopsAndJoinsThemWithTheirChannelsOpen) {
  const std::size_t before = test_support::thread_count();
  // The sending ends stay in this outer scope and outlive the threads, so a closed channel cannot
  // be what ends them; it has to be the stop made when the handles are destroyed.
  auto [installs, install_reports] = installer::progress_channel();
  auto [lists, shelf_lists] = channel::unbounded<store::ShelfList>();
  {
    SharedPoster post = [](std::function<void(Shared&)>) {};
    auto pump = spawn_install_progress_pump(post, std::move(install_reports), {});
    auto shelf = spawn_project_shelf(post, std::move(shelf_lists));
    EXPECT_EQ(test_support::thread_count(), before + 2);
  }
  EXPECT_EQ(test_support::thread_count_settled_at(before), before);
}

}  // namespace
}  // namespace joviad::daemon
