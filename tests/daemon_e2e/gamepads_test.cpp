// Gamepads against the real daemon: scripted pads (JOVIAD_TEST_GAMEPADS)
// and stand-in music tools on the PATH.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "json/write.hpp"
#include "scenario.hpp"

namespace e2e {
namespace {

using Gamepads = DaemonTest;
INSTANTIATE_TEST_SUITE_P(Framings, Gamepads, ::testing::Values(Framing::lines), framing_name);

const std::string kLobby = "hello lobby\nwait welcome\nhang";

// The pads of a test: steps appended to the script the daemon reads.
struct Pads {
  std::filesystem::path script;
  mutable std::size_t written = 0;  // steps appended so far
  explicit Pads(std::filesystem::path path) : script(std::move(path)) { std::ofstream(script) << ""; }
  void operator()(const std::string& steps) const {
    std::ofstream(script, std::ios::app) << steps << "\n";
    written += std::count(steps.begin(), steps.end(), '\n') + 1;
  }
  // Appends the steps and waits until the daemon's pads have taken them, so
  // the next steps are read (and sampled) apart from these.
  bool take(const std::string& steps) const {
    (*this)(steps);
    return eventually([&] { return steps_read() >= written; });
  }
  std::size_t steps_read() const {
    std::ifstream in(script.string() + ".read");
    std::size_t last = 0;
    for (std::size_t n = 0; in >> n;) last = n;
    return last;
  }
  std::string rumbles() const { return test_support::read_all(script.string() + ".rumble"); }
};

std::vector<json::Value> frames(const Daemon& daemon, const std::string& game) {
  std::vector<json::Value> out;
  for (auto& message : daemon.transcript(game)) {
    if (type_of(message) == "controller_frame") out.push_back(std::move(message));
  }
  return out;
}

// The pad with this token in a frame; null when it is not there.
const json::Value& pad_in(const json::Value& frame, std::string_view token) {
  static const json::Value none;
  const auto& list = at(frame, {"controllers"});
  if (!list.is_array()) return none;
  for (const auto& pad : list.as_array()) {
    if (text_at(pad, {"controller"}) == token) return pad;
  }
  return none;
}

std::int64_t buttons_of(const json::Value& pad) {
  const auto& buttons = at(pad, {"buttons"});
  return buttons.is_null() ? 0 : buttons.as_number().as_i64();
}

DaemonOptions with_pads(const Pads& pads, std::vector<FakeGameEntry> games) {
  DaemonOptions options{.games = std::move(games), .lobby = "lobby"};
  options.env["JOVIAD_TEST_GAMEPADS"] = pads.script.string();
  options.unset = {"JOVIAD_TEST_NO_CONTROLLERS"};
  return options;
}

TEST_P(Gamepads, FramesComeEverySixteenMillisecondsAndHideWhatTheHostKeeps) {
  Pads pads(dir_.path() / "pads");
  ASSERT_TRUE(start(with_pads(pads, {{.id = "lobby", .script = kLobby, .env = {{"JOVIAD_LOBBY_API", "1"}}}})));
  auto first = daemon().await_in_transcript("lobby", "controller_frame");
  ASSERT_TRUE(first);
  EXPECT_EQ(json::to_compact(*first), R"({"type":"controller_frame","controllers":[]})");
  // Frames keep coming, and never faster than one each 16 ms or so: a busy
  // machine sends fewer, never more.
  auto before = frames(daemon(), "lobby").size();
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return frames(daemon(), "lobby").size() >= before + 30; }));
  auto counted = frames(daemon(), "lobby").size() - before;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  EXPECT_LE(counted / seconds, 70.0);

  // A stick fully up and a trigger fully pulled.
  pads("connect 0\naxis 0 left_y 1\naxis 0 right_trigger 1");
  auto moved = daemon().await_in_transcript("lobby", [](const json::Value& m) {
    return json::to_compact(at(pad_in(m, "ordinal:0"), {"axes"})) == "[0,-32767,0,0,0,32767]";
  });
  EXPECT_TRUE(moved);

  // A pad that arrives with A held shows A released until A is let go.
  pads("connect 1\npress 1 a");
  ASSERT_TRUE(daemon().await_log("runtime controller devices changed controllers=\"[ordinal:0, ordinal:1]\""));
  ASSERT_TRUE(pads.take("release 1 a"));
  pads("press 1 a");
  auto pressed = daemon().await_in_transcript("lobby", [](const json::Value& m) {
    return buttons_of(pad_in(m, "ordinal:1")) == 1;
  });
  ASSERT_TRUE(pressed);
  auto all = frames(daemon(), "lobby");
  auto first_seen = std::find_if(all.begin(), all.end(), [](const auto& m) { return !pad_in(m, "ordinal:1").is_null(); });
  ASSERT_NE(first_seen, all.end());
  EXPECT_EQ(buttons_of(pad_in(*first_seen, "ordinal:1")), 0);

  // Back is the host's: the lobby never sees it.
  ASSERT_TRUE(pads.take("press 0 back"));
  pads("release 0 back");
  EXPECT_TRUE(daemon().await_log("Back released on a controller; opening the lobby"));
  for (const auto& frame : frames(daemon(), "lobby")) {
    ASSERT_EQ(buttons_of(pad_in(frame, "ordinal:0")) & 0x40, 0) << json::to_compact(frame);
  }
}

// A joins the pad's player; a game's rumble for that seat reaches the pad,
// capped at 5 s; Back+RB skips to the next game. The warm beta, stopped by
// the host when alpha is asked for, goes at info, never with a warning
// (its connection often ends with a reset).
TEST_P(Gamepads, APadJoinsRumblesAndSkipsToTheNextGame) {
  Pads pads(dir_.path() / "pads");
  const std::string rumble =
      R"(send {"type":"rumble","session":"$session","seat":0,"weak":1000,"strong":2000,"ms":9000})";
  ASSERT_TRUE(start(with_pads(
      pads, {{.id = "lobby", .script = kLobby, .env = {{"JOVIAD_LOBBY_API", "1"}}},
             {.id = "alpha", .script = "autoready\nhello\nwait start\n" + rumble + "\nhang"},
             {.id = "beta", .script = "autoready\nhello\nhang"}})));
  auto party = overlay();
  ASSERT_TRUE(party);
  ASSERT_TRUE(daemon().await_log("game connected game=lobby"));
  ASSERT_TRUE(daemon().await_log("game connected game=beta"));
  pads("connect 0\npress 0 a");
  auto joined = await_party(*party, [](const json::Value& p) { return !player_id(p, "Player 1").empty(); });
  ASSERT_FALSE(joined.is_null());
  pads("release 0 a");

  party->send(R"({"type":"play_next","game":"alpha"})");
  EXPECT_TRUE(eventually([&] { return pads.rumbles().find("rumble 0 1000 2000 5000\n") != std::string::npos; }));

  // Beta may already be on the playlist the shelf made, so an earlier party
  // state would pass for the queued one: Back+RB must not reach the night
  // before the request does.
  party->send(R"({"type":"queue_next","game":"beta"})");
  ASSERT_TRUE(daemon().await_log(R"(dispatch command="QueueNext { game: GameId(\"beta\") }")"));
  auto queued = await_party(*party, [](const json::Value& p) {
    const auto& entries = at(p, {"playlist", "entries"});
    if (!entries.is_array()) return false;
    for (const auto& entry : entries.as_array()) {
      if (text_at(entry, {"game"}) == "beta") return true;
    }
    return false;
  });
  ASSERT_FALSE(queued.is_null());
  pads("press 0 back\npress 0 rb");
  EXPECT_TRUE(daemon().await_log("Back+RB pressed on a controller; skipping to the next game"));
  EXPECT_TRUE(daemon().await_in_transcript("beta", "start"));
  pads("release 0 rb back");
  for (const auto& frame : frames(daemon(), "alpha")) {
    ASSERT_EQ(buttons_of(pad_in(frame, "ordinal:0")) & 0x60, 0) << json::to_compact(frame);
  }

  // Read once the daemon has ended, so every connection's end is written.
  daemon().stop();
  const std::string log = daemon().log();
  const auto stopped = log.find(" INFO joviad_daemon: stopping a game the night no longer needs game=beta\n");
  ASSERT_NE(stopped, std::string::npos);
  const auto gone = log.find(" INFO joviad_daemon: game disconnected game=beta\n", stopped);
  EXPECT_LT(gone, log.find("Back+RB pressed on a controller"));
  const auto warned = log.find(" WARN joviad_daemon: connection ended");
  EXPECT_EQ(warned, std::string::npos) << log.substr(warned, log.find('\n', warned) - warned);
}

// Controller input off: no frames, but Back still starts a lobby that
// crashed; while it is connected Back starts nothing.
TEST_P(Gamepads, BackStartsTheLobbyWhenNothingRuns) {
  Pads pads(dir_.path() / "pads");
  auto options = with_pads(pads, {{.id = "lobby",
                                   .script = "hello\nwait welcome\nexit 1",
                                   .env = {{"FAKE_GAME_SCRIPT_2", "hello\nwait welcome\nhang"}}}});
  options.unset.clear();  // JOVIAD_TEST_NO_CONTROLLERS stays
  ASSERT_TRUE(start(options));
  EXPECT_TRUE(daemon().await_log("not watching the host's music (JOVIAD_NO_MUSIC)"));
  ASSERT_TRUE(daemon().await_log("game disconnected game=lobby"));
  pads("connect 4\npress 4 a\nrelease 4 a\npress 4 guide\nrelease 4 guide\npress 4 back\nrelease 4 back");
  EXPECT_TRUE(daemon().await_log("back pressed with nothing running — launching the lobby lobby_game=lobby"));
  ASSERT_TRUE(eventually([&] { return daemon().starts("lobby").size() == 2; }));
  // The first lobby's welcome is in the transcript already: wait until the
  // second one has connected.
  auto connected = [&] {
    const std::string log = daemon().log();
    std::size_t count = 0;
    for (auto at = log.find("game connected game=lobby"); at != std::string::npos;
         at = log.find("game connected game=lobby", at + 1)) {
      ++count;
    }
    return count;
  };
  ASSERT_TRUE(eventually([&] { return connected() == 2; }));
  pads("press 4 back\nrelease 4 back");
  EXPECT_TRUE(daemon().await_log("back pressed while the lobby runs; nothing to launch"));
  EXPECT_EQ(daemon().starts("lobby").size(), 2u);
  EXPECT_TRUE(frames(daemon(), "lobby").empty());
}

// A lobby outside the lobby watch's care that ends before it connects is
// reaped and no longer counts as launching: the next Back starts it again.
TEST_P(Gamepads, BackRelaunchesALobbyThatEndedBeforeConnecting) {
  Pads pads(dir_.path() / "pads");
  auto options = with_pads(pads, {{.id = "lobby",
                                   .script = "exit 1",
                                   .env = {{"FAKE_GAME_SCRIPT_2", "hello\nwait welcome\nhang"}}}});
  options.unset.clear();  // JOVIAD_TEST_NO_CONTROLLERS stays
  ASSERT_TRUE(start(options));
  ASSERT_TRUE(daemon().await_log("game exited before connecting game=lobby"));
  pads("connect 4\npress 4 back\nrelease 4 back");
  EXPECT_TRUE(daemon().await_log("back pressed with nothing running — launching the lobby lobby_game=lobby"));
  ASSERT_TRUE(eventually([&] { return daemon().starts("lobby").size() == 2; }));
  EXPECT_TRUE(daemon().await_in_transcript("lobby", "welcome"));
}

// The host's music from a stand-in osascript, and the party's skip going
// back to it.
TEST_P(Gamepads, TheHostsMusicShowsAndIsControlled) {
  auto bin = dir_.path() / "bin";
  std::filesystem::create_directories(bin);
  auto asked = dir_.path() / "asked";
  auto tool = [&](const std::string& name, const std::string& body) {
    std::ofstream(bin / name) << "#!/bin/sh\n" << body;
    ::chmod((bin / name).c_str(), 0755);
  };
  tool("pgrep", "[ \"$2\" = Music ]\n");
  tool("osascript", "printf '%s\\n' \"$2\" >> '" + asked.string() + "'\nprintf 'playing\\tSong\\tArtist\\n'\n");
  DaemonOptions options{.games = {}, .unset = {"JOVIAD_NO_MUSIC"}};
  options.env["PATH"] = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ASSERT_TRUE(start(options));
  auto party = overlay();
  ASSERT_TRUE(party);
  auto playing = await_party(*party, [](const json::Value& p) { return text_at(p, {"now_playing", "title"}) == "Song"; });
  ASSERT_FALSE(playing.is_null());
  EXPECT_EQ(text_at(playing, {"now_playing", "source"}), "Music");
  EXPECT_EQ(at(playing, {"now_playing", "playing"}), json::Value(true));
  party->send(R"({"type":"media_control","action":"next_track"})");
  EXPECT_TRUE(eventually([&] {
    return test_support::read_all(asked).find("tell application \"Music\" to next track") != std::string::npos;
  }));
}

}  // namespace
}  // namespace e2e
