// The host's music: every two seconds the watch asks the two music players
// it knows what they play and hands each change to the night; the night's
// media commands go to the player that was reported. All talk with the
// players goes through `pgrep` and `osascript`, run by name with fixed
// arguments under a 5-second limit; where the tools are missing (Linux)
// nothing is reported and nothing is controlled.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "joviad/daemon/host_services.hpp"
#include "joviad/daemon/host/seams.hpp"
#include "joviad/protocol/vote.hpp"

namespace joviad::daemon::nowplaying {

using protocol::NowPlaying;

// The players known, in the order every search walks them.
inline constexpr std::array<const char*, 2> kPlayers = {"Spotify", "Music"};
inline constexpr std::chrono::milliseconds kToolLimit{5000};
inline constexpr std::chrono::milliseconds kWatchPeriod{2000};

// Runs `program` with `args` (input empty, output captured) for at most
// `limit`: its standard output (invalid UTF-8 replaced) when it exits with
// status 0 in time; none otherwise.
std::optional<std::string> output(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit = kToolLimit);

namespace platform {
// The AppleScript texts, exactly as sent.
std::string query_script(const std::string& app);
std::string control_script(const std::string& app, const std::string& verb);
// The query script's answer: state, title and artist between tabs.
std::optional<NowPlaying> parse(std::string_view text, const std::string& source);
std::optional<NowPlaying> query(const std::string& app);
bool is_running(const std::string& app);
// Sends the action's verb to a known player; a name it does not know is refused.
void control(const std::string& source, protocol::MediaAction action);
}  // namespace platform

// One look at the players: the first playing one, else the first paused one.
std::optional<NowPlaying> poll();

// The watch's decision after each poll; owns the last reported value.
class Watch {
 public:
  // The value to report when it changed: a paused result counts only for
  // the player reported last.
  std::optional<std::optional<NowPlaying>> next(std::optional<NowPlaying> polled);

 private:
  std::optional<NowPlaying> last_;
};

// Resumes the first known player that runs.
void resume_last();

// Starts the watch: a look every kWatchPeriod through `later` (timed on the
// event loop, the tools run on the blocking pool), each change posted to the
// night as `NowPlaying`; with `off` (JOVIAD_NO_MUSIC) it says so and starts
// nothing. It ends when `later` drops its work (the runtime stopped).
void spawn_now_playing_watch(SharedPoster post, bool off, RunLater later);

// The host services with the music players wired in: each control runs as
// a short job of `run_blocking`, never on the caller's thread.
std::shared_ptr<HostServices> music_services(std::shared_ptr<HostServices> base,
                                             std::function<void(std::function<void()>)> run_blocking);

}  // namespace joviad::daemon::nowplaying
