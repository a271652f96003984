#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "joviad/protocol/codecs/json.hpp"
#include "log/capture.hpp"
#include "temp_dir.hpp"

namespace joviad::daemon {
namespace {

using namespace std::chrono_literals;
using testing::HostTest;
namespace cmd = core::command;
namespace fx = core::effect;
namespace server = protocol::server;

std::string session_of(const testing::RecordingOutbox& game) {
  return game.of<server::Prepare>().back().session.to_string();
}

// The start request notes how warm the asked-for game was; the game's start
// then logs that note with the milliseconds since the request.
TEST_F(HostTest, StartRequestsNoteHowWarmTheGameWas) {
  logging::CaptureSink capture;
  start({testing::game_with_launch("quiz"), testing::game_with_launch("rally")});
  auto overlay = hello(R"({"type":"hello","role":"overlay"})");
  say(overlay, R"({"type":"join_party","name":"Ann"})");  // quiz is warmed for the shelf
  say(overlay, R"({"type":"play_next","game":"quiz"})");
  auto game = hello(R"({"type":"hello","role":"game","game":"quiz","token":")" + launcher->token_of(0) + "\"}");
  const std::string session = session_of(*game.outbox);
  say(game, R"({"type":"progress","session":")" + session + R"(","percent":40})");
  say(overlay, R"({"type":"play_next","game":"quiz"})");
  auto requested = capture.find("start requested");
  ASSERT_EQ(requested.size(), 2u);
  EXPECT_EQ(requested[0].field("was"), "cold: process starting");
  EXPECT_EQ(requested[1].field("was"), "still loading (Preparing, 40%)");
  EXPECT_EQ(requested[1].field("game"), "quiz");

  clock.advance(1234ms);
  say(game, R"({"type":"ready","session":")" + session + "\"}");
  auto started = capture.find("game started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("game"), "quiz");
  EXPECT_EQ(started[0].field("ms"), "1234");
  EXPECT_EQ(started[0].field("was"), "still loading (Preparing, 40%)");
  EXPECT_FALSE(shared->processes.start_request);
}

// A Start consumes the noted request whether or not the game is connected;
// a Start of another game says so.
TEST_F(HostTest, GameStartedLines) {
  start({testing::game_with_launch("quiz"), testing::game_with_launch("rally")});
  struct Case {
    std::string started;
    bool noted;
    std::string line;  // empty: none
    std::optional<std::string> wanted;
  };
  const std::vector<Case> cases{
      {"quiz", true, "game started", std::nullopt},
      {"rally", true, "game started (not the one asked for)", "quiz"},
      {"quiz", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    logging::CaptureSink capture("info");
    if (c.noted) shared->processes.start_request = StartRequest{"quiz", clock.monotonic(), "warm and ready"};
    clock.advance(25ms);
    shared->apply_effects({fx::ToGame{c.started, SessionId{}, core::to_game::Start{}}}, nullptr);
    EXPECT_FALSE(shared->processes.start_request);
    auto lines = capture.lines();
    if (c.line.empty()) {
      ASSERT_EQ(lines.size(), 1u);
    } else {
      ASSERT_EQ(lines.size(), 2u) << c.started;
      EXPECT_EQ(lines[0].message, c.line);
      EXPECT_EQ(lines[0].field("game"), c.started);
      EXPECT_EQ(lines[0].field("ms"), "25");
      EXPECT_EQ(lines[0].field("was"), "warm and ready");
      EXPECT_EQ(lines[0].field("wanted"), c.wanted);
    }
    EXPECT_EQ(lines.back().message, "no connection for game, dropping command");
  }
}

// A connection asking for the room while the controller router runs leaves
// the decision to the router; a Back+RB chord swallows the game's request
// that the same Back press caused.
TEST_F(HostTest, RoomRequestsFoldIntoBackHandling) {
  struct Case {
    std::string name;
    std::optional<std::chrono::milliseconds> routed_ago;
    bool back_held;
    std::optional<std::chrono::milliseconds> chord_ago;
    bool from_connection;
    std::string line;  // empty: none
    bool pending_request;
    bool opens;
  };
  const std::string held_line = "ignoring a game's request_overlay: Back is held, the room comes on its release";
  const std::string chord_line = "ignoring a game's request_overlay: that Back was part of Back+RB";
  const std::vector<Case> cases{
      {"router live, Back held", 100ms, true, std::nullopt, true, held_line, false, false},
      {"router live", 249ms, false, std::nullopt, true, "", true, false},
      {"router stopped, chord just now", 250ms, false, 100ms, true, chord_line, false, false},
      {"chord long ago", std::nullopt, false, 600ms, true, "", false, true},
      {"no connection", 100ms, true, 100ms, false, "", false, true},
  };
  for (const auto& c : cases) {
    start({});
    clock.advance(10s);
    auto t = clock.monotonic();
    if (c.routed_ago) shared->instants.routed = t - *c.routed_ago;
    if (c.chord_ago) shared->instants.last_chord = t - *c.chord_ago;
    shared->lobby.back_held = c.back_held;
    logging::CaptureSink capture("info");
    auto overlay = std::make_shared<testing::RecordingOutbox>();
    shared->dispatch(cmd::OverlayOpened{}, c.from_connection ? overlay : nullptr);
    auto held = capture.find(held_line);
    auto chord = capture.find(chord_line);
    EXPECT_EQ(held.size() + chord.size(), c.line.empty() ? 0u : 1u) << c.name;
    if (!c.line.empty()) {
      EXPECT_EQ((held.empty() ? chord : held)[0].message, c.line) << c.name;
    }
    EXPECT_EQ(shared->instants.lobby_request.has_value(), c.pending_request) << c.name;
    EXPECT_EQ(shared->night().overlay_open, c.opens) << c.name;
  }
  // A second request 50 ms later keeps the first one's time.
  start({});
  shared->instants.routed = clock.monotonic();
  auto overlay = std::make_shared<testing::RecordingOutbox>();
  shared->dispatch(cmd::OverlayOpened{}, overlay);
  auto first = shared->instants.lobby_request;
  clock.advance(50ms);
  shared->dispatch(cmd::OverlayOpened{}, overlay);
  EXPECT_EQ(shared->instants.lobby_request, first);
}

// Uninstalled catalog games asked for by the party move to the front of the
// install queue; the queue hears the party's size only when it changes.
TEST_F(HostTest, TheInstallQueueHearsOfAskedGamesAndThePartySize) {
  protocol::GameMeta uninstalled;
  uninstalled.id = "cat";
  uninstalled.title = "Cat";
  start({uninstalled}, "", true);
  auto overlay = hello(R"({"type":"hello","role":"overlay"})");
  say(overlay, R"({"type":"next"})");
  EXPECT_TRUE(prewarm_told().empty());  // still nobody in the party
  say(overlay, R"({"type":"queue_game","game":"cat","first":false})");
  say(overlay, R"({"type":"join_party","name":"Ann"})");
  EXPECT_EQ(prewarm_told(), (std::vector<std::string>{"prioritize cat", "players 1"}));
  say(overlay, R"({"type":"pause"})");
  EXPECT_TRUE(prewarm_told().empty());
  auto game = hello(R"({"type":"hello","role":"game","game":"cat"})");
  say(game, R"({"type":"request_start"})");  // not bumped: only the party's choices are
  EXPECT_TRUE(prewarm_told().empty());
}

// A remembered declaration is written only when it changed; an empty one
// forgets the game.
TEST_F(HostTest, DeclaredSettingsAreRemembered) {
  testing::TempDir dir;
  start({testing::game_with_launch("quiz")});
  shared->known_settings = KnownSettings::open(dir / "game-settings.json");
  auto game = hello(R"({"type":"hello","role":"game","game":"quiz"})");
  const std::string declaration =
      R"({"type":"declare_settings","settings":[{"key":"laps","label":"Laps","kind":"number","default":3,"min":1,"max":9}]})";
  say(game, declaration);
  shared->known_settings->flush();
  ASSERT_TRUE(std::filesystem::exists(dir / "game-settings.json"));
  EXPECT_TRUE(shared->known_settings->games().contains("quiz"));
  std::filesystem::remove(dir / "game-settings.json");
  say(game, declaration);  // unchanged: nothing written
  shared->known_settings->flush();
  EXPECT_FALSE(std::filesystem::exists(dir / "game-settings.json"));
  say(game, R"({"type":"declare_settings","settings":[]})");
  shared->known_settings->flush();
  EXPECT_EQ(testing::read_all(dir / "game-settings.json"), "{}");
}

// The player store receives only settings that changed since they were last
// handed over, and saved documents the night holds.
struct RecordingStore final : PlayerStore {
  std::vector<std::string> writes;
  void put_settings(const std::string& owner, const GameId& game, const protocol::SettingsMap&) override {
    writes.push_back("settings " + owner + " " + game);
  }
  void put_data(const std::string& owner, const GameId& game, const core::SavedPlayerData& data) override {
    writes.push_back("data " + owner + " " + game + " " + std::to_string(data.revision));
  }
  void sync_with(const std::string&, const std::map<std::string, std::string>&) override {}
};

TEST_F(HostTest, TheStoreHearsOnlyOfChanges) {
  start({testing::game_with_launch("quiz")});
  auto settings = protocol::read_json<protocol::NestedSettingsMap>(R"({"ann":{"quiz":{"laps":3},"rally":{"cars":2}}})");
  ASSERT_TRUE(settings);
  core::PlayerDataMap data{{"ann", {{"quiz", core::SavedPlayerData{json::Value(1), 2}}}}};
  shared->dispatch(cmd::PlayerStoreSynced{*settings, data}, nullptr);

  // Without a store nothing is handed over and nothing is remembered as handed.
  shared->apply_effects({fx::PlayerSettingsStored{}, fx::PlayerDataStored{"ann", "quiz"}}, nullptr);
  EXPECT_TRUE(shared->store.stored_settings.empty());

  auto store = std::make_shared<RecordingStore>();
  shared->store.player_store = store;
  shared->store.stored_settings["ann"]["rally"] = settings->at("ann").at("rally");  // handed over before
  shared->apply_effects({fx::PlayerSettingsStored{}, fx::PlayerSettingsStored{}, fx::PlayerDataStored{"ann", "quiz"},
                         fx::PlayerDataStored{"bob", "quiz"}},
                        nullptr);
  EXPECT_EQ(store->writes, (std::vector<std::string>{"settings ann quiz", "data ann quiz 2"}));
  EXPECT_EQ(shared->store.stored_settings, *settings);
}

// The host's music: controlled when known; without it only "resume" means
// anything (the last player).
TEST_F(HostTest, MusicEffects) {
  struct Case {
    bool known;
    protocol::MediaAction action;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases{
      {true, protocol::MediaAction::NextTrack, {"music Spotify next_track"}},
      {false, protocol::MediaAction::Resume, {"resume"}},
      {false, protocol::MediaAction::NextTrack, {}},
  };
  for (const auto& c : cases) {
    start({});
    auto services = std::make_shared<testing::RecordingServices>();
    shared->seams.services = services;
    if (c.known) shared->dispatch(cmd::NowPlaying{protocol::NowPlaying{"Song", "Band", true, "Spotify"}}, nullptr);
    shared->apply_effects({fx::MediaControl{c.action}}, nullptr);
    EXPECT_EQ(services->calls(), c.calls);
  }
}

}  // namespace
}  // namespace joviad::daemon
