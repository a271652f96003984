/*
 * Drives a desktop host through restarting into a ready update or another lobby, and checks what
 * it refuses, writes and logs. The fixture keeps the hand-over paths in a temporary folder and
 * stands a fake catalog in for the lobbies on disk. A restart that goes ahead leaves the party in
 * resume.json and sets exit_requested; the refusals are checked by the absence of that file. The
 * polling and waiting tests move the fixture's clock by hand, then call the host's refresh or
 * unattended check themselves.
 */
#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "json/read.hpp"
#include "log/capture.hpp"
#include "temp_dir.hpp"

namespace joviad::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::HostTest;

// Lobbies found on disk; saving records the id or fails as told.
struct FakeLobbies final : LobbyCatalog {
  std::vector<protocol::LobbyChoice> available;
  // True means saved, false that the lobby was gone by then, and an error that the write failed;
  // the host words the last two refusals differently.
  std::expected<bool, Error> save_result = true;
  std::vector<GameId> saved;
  std::vector<protocol::LobbyChoice> list(const HostPaths&) override { return available; }
  std::expected<bool, Error> save(const HostPaths&, const GameId& lobby) override {
    // An id is recorded for a true result alone, so a non-empty list means a save that worked, not
    // one merely tried.
    if (save_result && *save_result) saved.push_back(lobby);
    return save_result;
  }
};

struct HostUpdateTest : HostTest {
  testing::TempDir dir;
  std::shared_ptr<FakeLobbies> lobbies = std::make_shared<FakeLobbies>();

  // A desktop host with its hand-over paths and two lobbies, "arcade" running.
  void start_desktop(bool restartable = true) {
    // start() sets up a fresh shared state, so it has to come before the lines that fill in paths,
    // lobby and update settings.
    start({testing::game_with_launch("quiz"), testing::game_with_launch("arcade")});
    lobbies->available = {{"arcade", "Arcade", false}, {"lounge", "The Lounge", false}};
    shared->seams.lobby_catalog = lobbies;
    shared->lobby.paths = HostPaths{dir / "lobby.json", dir / "games", std::nullopt};
    shared->lobby.game = "arcade";
    shared->desktop = true;
    if (restartable) shared->updates.host_update = HostUpdate{dir / "ready.json", dir / "resume.json", dir / "splash"};
  }
  json::Value resume() const { return *json::parse(testing::read_all(dir / "resume.json")); }
  // Ann joins and plays quiz: the night is no longer between games.
  void play_a_game() {
    auto overlay = hello(R"({"type":"hello","role":"overlay"})");
    say(overlay, R"({"type":"join_party","name":"Ann"})");
    // token_of(0) belongs to the first launch recorded, so a test that starts the host repeatedly
    // must clear launcher->spawned before coming here.
    auto game = hello(R"({"type":"hello","role":"game","game":"quiz","token":")" + launcher->token_of(0) + "\"}");
    say(game, R"({"type":"ready","session":")" + game.outbox->of<protocol::server::Prepare>()[0].session.to_string() +
                  "\"}");
    ASSERT_FALSE(shared->night().between_games());
  }
};

// With no version ready the host refuses; once one is set it saves the party and asks to exit. The
// file's mode must come down to owner read and write (0600), so that other accounts cannot read
// the party.
TEST_F(HostUpdateTest, AnUpdateRestartSavesThePartyPrivately) {
  start_desktop();
  EXPECT_EQ(shared->restart_for_update().error().message, "no update is ready");
  shared->updates.ready = "2.0";
  logging::CaptureSink capture("info");
  ASSERT_TRUE(shared->restart_for_update());
  EXPECT_TRUE(shared->exit_requested);
  EXPECT_EQ(capture.find("restarting into a host update; party saved").size(), 1u);
  auto saved = resume();
  ASSERT_EQ(saved.as_object().size(), 2u);
  EXPECT_EQ(saved.as_object()[0].key, "party");
  EXPECT_TRUE(saved.find("party")->is_object());
  EXPECT_TRUE(saved.find("web")->is_null());
  EXPECT_EQ(fs::status(dir / "resume.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// exit_requested must stay false when the save fails, because exiting without the file would lose
// the party.
TEST_F(HostUpdateTest, APartyThatCannotBeSavedKeepsTheHostRunning) {
  start_desktop();
  shared->updates.ready = "2.0";
  fs::create_directory(dir / "resume.tmp");  // the temporary beside resume.json cannot be made
  auto refused = shared->restart_for_update();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("could not save the party: ")) << refused.error().message;
  EXPECT_NE(refused.error().message.find("resume.tmp"), std::string::npos) << refused.error().message;
  EXPECT_FALSE(shared->exit_requested);
  EXPECT_FALSE(fs::exists(dir / "resume.json"));
}

TEST_F(HostUpdateTest, NoUpdateDuringAGame) {
  start_desktop();
  play_a_game();
  shared->updates.ready = "2.0";
  EXPECT_EQ(shared->restart_for_update().error().message, "finish the current game before updating");
  EXPECT_FALSE(fs::exists(dir / "resume.json"));
}

// The update-ready file is read at once, then at most every 5 seconds; a
// change is logged once and broadcast.
TEST_F(HostUpdateTest, UpdateReadinessIsPolledEveryFiveSeconds) {
  // The first refresh, at 0 ms, finds nothing but still starts the interval. At 4999 ms the file
  // exists and is not looked at; at 5000 ms it is, so the limit itself counts as due.
  start_desktop();
  auto overlay = hello(R"({"type":"hello","role":"overlay"})");
  logging::CaptureSink capture("info");
  shared->refresh_update_ready();  // no file yet: nothing ready, nothing said
  dir.write("ready.json", R"({"version":"2.0"})");
  clock.advance(4999ms);
  shared->refresh_update_ready();
  EXPECT_FALSE(shared->updates.ready);
  overlay.outbox->clear();
  clock.advance(1ms);
  shared->refresh_update_ready();
  EXPECT_EQ(shared->updates.ready, "2.0");
  auto changed = capture.find("host update readiness changed");
  ASSERT_EQ(changed.size(), 1u);
  ASSERT_EQ(overlay.outbox->of<protocol::server::PartyState>().size(), 1u);
  EXPECT_EQ(overlay.outbox->of<protocol::server::PartyState>()[0].party.update_ready, "2.0");
  clock.advance(5s);
  shared->refresh_update_ready();
  EXPECT_EQ(capture.find("host update readiness changed").size(), 1u);
}

// With a runtime the file is read on the blocking pool, one read at a time,
// and what it read is taken on the strand it posts back to.
TEST_F(HostUpdateTest, WithARuntimeTheUpdateReadyFileIsReadOffTheStrand) {
  start_desktop();
  dir.write("ready.json", R"({"version":"2.0"})");
  std::vector<std::function<void()>> jobs;
  std::vector<std::function<void(Shared&)>> posted;
  // Jobs and posts are queued here instead of run, which lets the test stop between the read, the
  // post and the moment the result is taken.
  shared->seams.run_later = [&](std::chrono::milliseconds, std::function<void()> job) { jobs.push_back(std::move(job)); };
  shared->poster = [&](std::function<void(Shared&)> hold) { posted.push_back(std::move(hold)); };
  shared->refresh_update_ready();
  ASSERT_EQ(jobs.size(), 1u);
  clock.advance(5s);
  shared->refresh_update_ready();
  EXPECT_EQ(jobs.size(), 1u) << "a second read while the first is on its way";
  jobs[0]();
  EXPECT_FALSE(shared->updates.ready);
  ASSERT_EQ(posted.size(), 1u);
  posted[0](*shared);
  EXPECT_EQ(shared->updates.ready, "2.0");
  clock.advance(5s);
  shared->refresh_update_ready();
  EXPECT_EQ(jobs.size(), 2u);
}

// With an update ready, an idle couch and no game, the host restarts into
// the update after 60 seconds; a player on the couch starts the wait over.
TEST_F(HostUpdateTest, AnUnattendedUpdateWaitsForSixtyQuietSeconds) {
  start_desktop();
  shared->updates.ready = "2.0";
  // The wait starts at 0 s, is cleared when Ann is active at 30 s, and starts again at 30 s once
  // she sleeps. At 89 s the host still runs; at 90 s the full 60 have passed. Had the first start
  // been kept, the check at 89 s would already restart.
  shared->maybe_update_unattended();
  clock.advance(30s);
  auto overlay = hello(R"({"type":"hello","role":"overlay"})");
  say(overlay, R"({"type":"join_party","name":"Ann"})");
  const auto ann = shared->snapshot().players.at(0).id;
  shared->dispatch(core::command::BindController{ann, "ordinal:0"}, nullptr);
  ASSERT_EQ(shared->night().presence.at(ann).state, protocol::PresenceState::Active);
  shared->maybe_update_unattended();  // Ann is on the couch
  EXPECT_FALSE(shared->instants.unattended_since);
  shared->dispatch(core::command::PresenceTick{75s}, nullptr);
  ASSERT_EQ(shared->night().presence.at(ann).state, protocol::PresenceState::Sleeping);
  shared->maybe_update_unattended();
  clock.advance(59s);
  shared->maybe_update_unattended();
  EXPECT_FALSE(shared->exit_requested);
  clock.advance(1s);
  logging::CaptureSink capture("info");
  shared->maybe_update_unattended();
  EXPECT_TRUE(shared->exit_requested);
  EXPECT_EQ(capture.find("restarting into a host update; party saved").size(), 1u);
  EXPECT_TRUE(fs::exists(dir / "resume.json"));
}

// The rows also pin down the order of the checks: the running lobby succeeds even during a game
// and saves nothing, and an unknown one is refused as not installed before the game is considered.
TEST_F(HostUpdateTest, SwitchingLobbies) {
  struct Case {
    std::string name;
    std::string lobby;
    bool restartable;
    bool during_game;
    std::expected<bool, Error> save_result;
    std::optional<std::string> refusal;  // none: switched
    bool saved;
  };
  const std::vector<Case> cases{
      {"the running lobby", "arcade", true, true, true, std::nullopt, false},
      {"not offered, even during a game", "attic", true, true, true, "that lobby is not installed", false},
      {"during a game", "lounge", true, true, true, "finish the current game before switching lobbies", false},
      {"the config cannot be written", "lounge", true, false, std::unexpected(Error::other("disk full")),
       "could not save the lobby: disk full", false},
      {"gone when saving", "lounge", true, false, false, "that lobby is not installed", false},
      {"no hand-over: next time", "lounge", false, false, true, "The Lounge opens the next time you start Tavelo",
       true},
      {"restart into the lobby", "lounge", true, false, true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // The launcher, the catalog and the temporary folder outlive a row, so what the previous one
    // left is removed first.
    launcher->spawned.clear();
    lobbies->saved.clear();
    fs::remove(dir / "resume.json");
    start_desktop(c.restartable);
    lobbies->save_result = c.save_result;
    if (c.during_game) play_a_game();
    logging::CaptureSink capture("info");
    auto switched = shared->switch_lobby(c.lobby);
    EXPECT_EQ(switched ? std::nullopt : std::optional(switched.error().message), c.refusal) << c.name;
    EXPECT_EQ(!lobbies->saved.empty(), c.saved) << c.name;
    // The first row succeeds too but must not restart, so the restarting row is picked by name;
    // rename both together.
    bool restarted = c.name == "restart into the lobby";
    EXPECT_EQ(shared->exit_requested, restarted) << c.name;
    if (restarted) {
      EXPECT_EQ(resume().find("lobby")->as_string(), "The Lounge");
      auto line = capture.find("restarting into another lobby; party saved");
      ASSERT_EQ(line.size(), 1u);
      EXPECT_EQ(line[0].field("lobby"), "lounge");
    } else {
      EXPECT_FALSE(fs::exists(dir / "resume.json")) << c.name;
    }
  }
}

}  // namespace
}  // namespace joviad::daemon
