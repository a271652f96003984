// The host's music through stand-ins of pgrep and osascript on the PATH:
// what they are asked, how answers read, which player wins, the watch's
// decisions and the 5-second limit.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "joviad/daemon/music/nowplaying.hpp"
#include "log/capture.hpp"
#include "temp_dir.hpp"

namespace joviad::daemon {
namespace {

using namespace nowplaying;
using protocol::MediaAction;

// pgrep finds the players named in `running`; osascript writes its
// arguments to `asked` (NUL-separated) and answers with the file of the
// player its script names, or sleeps when `hang` exists.
struct MusicTools : ::testing::Test {
  testing::TempDir dir;
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";

  void SetUp() override {
    tool("pgrep", "grep -qx \"$2\" '" + file("running") + "' 2>/dev/null\n");
    tool("osascript",
         "printf '%s\\0' \"$@\" >> '" + file("asked") + "'\n"
         "[ -e '" + file("hang") + "' ] && exec sleep 30\n"
         "case \"$2\" in *'\"Spotify\"'*) cat '" + file("Spotify") + "' 2>/dev/null;;\n"
         "  *'\"Music\"'*) cat '" + file("Music") + "' 2>/dev/null;; esac\nexit 0\n");
    setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path.c_str(), 1); }

  std::string file(const std::string& name) const { return (dir.path() / name).string(); }
  void tool(const std::string& name, const std::string& body) {
    std::ofstream(file(name)) << "#!/bin/sh\n" << body;
    ::chmod(file(name).c_str(), 0755);
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(file(name)) << text; }
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    std::string all = testing::read_all(file("asked"));
    for (std::size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
      out.push_back(all.substr(start, end - start));
    }
    return out;
  }
};

TEST(Music, AnswersReadAsStateTitleAndArtist) {
  struct Case {
    std::string answer;
    std::optional<NowPlaying> read;
  };
  const std::vector<Case> cases{
      {"playing\tSong\tArtist\n", NowPlaying{"Song", "Artist", true, "Music"}},
      {"paused\tSong", NowPlaying{"Song", "", false, "Music"}},
      {"playing", std::nullopt},
      {"", std::nullopt},
      {"playing\t   \tArtist", std::nullopt},
      {"Playing\tSong\tArtist", NowPlaying{"Song", "Artist", false, "Music"}},
      {"fast forwarding\t Song \t Artist \t more\n\n", NowPlaying{"Song", "Artist", true, "Music"}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::parse(c.answer, "Music"), c.read) << c.answer;
}

TEST(Music, TheWatchReportsChangesAndPausedMusicOnlyOfThePlayerReportedLast) {
  Watch watch;
  NowPlaying spotify_paused{"A", "", false, "Spotify"};
  NowPlaying music_playing{"B", "", true, "Music"};
  NowPlaying music_paused{"B", "", false, "Music"};
  using Report = std::optional<std::optional<NowPlaying>>;
  EXPECT_EQ(watch.next(std::nullopt), Report());               // nothing at start: nothing sent
  EXPECT_EQ(watch.next(spotify_paused), Report());             // paused, never reported: nothing
  EXPECT_EQ(watch.next(music_playing), Report(music_playing));
  EXPECT_EQ(watch.next(music_playing), Report());              // unchanged
  EXPECT_EQ(watch.next(music_paused), Report(music_paused));   // same player paused
  EXPECT_EQ(watch.next(spotify_paused), Report(std::optional<NowPlaying>()));  // another player's pause: stopped
}

TEST_F(MusicTools, AskedWithTheExactScriptAndThePlayingPlayerWins) {
  write("running", "Spotify\nMusic\n");
  write("Spotify", "paused\tQuiet\tSomeone\n");
  write("Music", "playing\tLoud\tBand\n");
  EXPECT_EQ(poll(), (NowPlaying{"Loud", "Band", true, "Music"}));
  const std::string script =
      "tell application \"Spotify\"\n"
      "                if player state is stopped then return \"\"\n"
      "                set t to current track\n"
      "                return (player state as text) & tab & (name of t) & tab & (artist of t)\n"
      "            end tell";
  auto args = asked();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-e");
  EXPECT_EQ(args[1], script);

  write("Spotify", "playing\tFirst\t\n");
  EXPECT_EQ(poll(), (NowPlaying{"First", "", true, "Spotify"}));
  write("running", "Music\n");
  write("Music", "paused\tLoud\tBand\n");
  EXPECT_EQ(poll(), (NowPlaying{"Loud", "Band", false, "Music"}));
  write("running", "");
  EXPECT_EQ(poll(), std::nullopt);
}

TEST_F(MusicTools, ControlTellsAKnownPlayerAndResumeTheFirstRunning) {
  logging::CaptureSink capture("debug");
  platform::control("music", MediaAction::NextTrack);
  EXPECT_EQ(capture.find("asked to control a music player we don't know").size(), 1u);
  platform::control("Music", MediaAction::NextTrack);
  resume_last();  // nothing runs
  EXPECT_EQ(capture.find("no music player running to resume").size(), 1u);
  write("running", "Music\nSpotify\n");
  resume_last();
  EXPECT_EQ(asked(), (std::vector<std::string>{"-e", "tell application \"Music\" to next track", "-e",
                                               "tell application \"Spotify\" to play"}));
}

TEST_F(MusicTools, AToolThatHangsIsKilledAfterFiveSecondsAndAMissingOneIsSaidOnce) {
  logging::CaptureSink capture("info");
  write("hang", "");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::query("Music"), std::nullopt);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, kToolLimit);
  EXPECT_LT(took, kToolLimit + std::chrono::seconds(3));
  auto gave_up = capture.find("gave up waiting for the host's music player");
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_EQ(gave_up[0].field("program"), "osascript");
  // A slow pgrep only means a busy machine: asked again at the next poll,
  // without a word at info.
  tool("pgrep", "exec sleep 30\n");
  EXPECT_EQ(output("pgrep", {"-x", "Music"}, std::chrono::milliseconds(200)), std::nullopt);
  EXPECT_EQ(capture.find("gave up waiting for the host's music player").size(), 1u);

  EXPECT_EQ(output("no-such-music-tool", {}), std::nullopt);
  EXPECT_EQ(output("no-such-music-tool", {}), std::nullopt);
  EXPECT_EQ(capture.find("the host's music player cannot be asked here; no host music is shown").size(), 1u);
}

// The watch runs on the runtime's timer and pool (here a RunLater that only
// keeps the work): every look is due kWatchPeriod after the last, reports a
// change once, and no thread of its own is started.
TEST_F(MusicTools, TheWatchLooksEveryPeriodThroughRunLaterAndReportsChanges) {
  write("running", "Music\n");
  write("Music", "playing\tLoud\tBand\n");
  std::vector<std::chrono::milliseconds> delays;
  std::function<void()> due;
  RunLater later = [&](std::chrono::milliseconds delay, std::function<void()> work) {
    delays.push_back(delay);
    due = std::move(work);
  };
  int reports = 0;
  SharedPoster post = [&](std::function<void(Shared&)>) { ++reports; };
  spawn_now_playing_watch(post, false, later);
  ASSERT_EQ(delays.size(), 1u);
  for (int look = 0; look < 3; ++look) std::exchange(due, {})();
  EXPECT_EQ(delays, std::vector<std::chrono::milliseconds>(4, kWatchPeriod));
  EXPECT_EQ(reports, 1) << "the same track is reported once";
  write("Music", "paused\tLoud\tBand\n");
  std::exchange(due, {})();
  EXPECT_EQ(reports, 2);

  // Switched off, nothing is scheduled.
  delays.clear();
  spawn_now_playing_watch(post, true, later);
  EXPECT_TRUE(delays.empty());
}

}  // namespace
}  // namespace joviad::daemon
