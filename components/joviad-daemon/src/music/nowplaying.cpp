/*
 * Asks the host's music players what they play by running pgrep and osascript as child processes,
 * and sends them play, pause and skip commands the same way. A repeating look polls the players
 * and passes the answer through a Watch, which lets only changes out; each change is posted to the
 * shared state as a command. A look asks for the next one only when it is finished, so a slow
 * player delays the watch but does not pile up looks. The HostServices wrapper at the end hands
 * music calls to run_blocking, because they wait for a child process.
 */
#include "joviad/daemon/music/nowplaying.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/core.h>

#include "joviad/daemon/host/shared.hpp"
#include "log_targets.hpp"
#include "platform/data_dir.hpp"
#include "platform/run.hpp"
#include "platform/utf8.hpp"

namespace joviad::daemon::nowplaying {

namespace {

const logging::Logger& log = daemon_log();
namespace utf8 = ::platform::utf8;

// The words are AppleScript commands that control_script places after "to". Resume is "play" and
// not "playpause", which would pause a player that is already playing.
const char* verb_of(protocol::MediaAction action) {
  switch (action) {
    case protocol::MediaAction::PlayPause: return "playpause";
    case protocol::MediaAction::NextTrack: return "next track";
    case protocol::MediaAction::PreviousTrack: return "previous track";
    case protocol::MediaAction::Resume: return "play";
  }
  return "play";
}

// A tool missing from this host is said once; the night goes on without it.
void note_missing(const std::string& program, const std::string& error) {
  // Both statics are shared by every caller in the process. The insert succeeds once per program,
  // so a missing osascript gives one info line and after that only debug lines.
  static std::mutex mutex;
  static std::set<std::string> said;
  std::lock_guard lock(mutex);
  if (said.insert(program).second) {
    log.info({{"program", program}}, "the host's music player cannot be asked here; no host music is shown");
  }
  log.debug({{"program", program}, {"error", error}}, "could not ask about the host's music");
}

}  // namespace

// Gives nullopt when the program cannot be run, takes longer than the limit or exits with a
// failure. An empty string is a success that printed nothing, and is_running depends on that
// difference.
std::optional<std::string> output(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit) {
  ::platform::SpawnOptions options;
  options.command = program;
  options.args = args;
  options.env = ::platform::process_environment();
  auto ran = ::platform::run_captured(std::move(options), limit);
  if (!ran) {
    if (ran.error().timed_out && program != "pgrep") {
      log.warn({{"program", program}}, "gave up waiting for the host's music player");
    } else if (ran.error().timed_out) {
      // pgrep only looks for a player; a slow answer on a busy machine is
      // asked again at the next poll and is nothing to warn about.
      log.debug({{"program", program}}, "gave up waiting for the host's music player");
    } else if (ran.error().error.kind == ::platform::ErrorKind::not_found) {
      note_missing(program, ran.error().error.message);
    } else {
      log.debug({{"program", program}, {"error", ran.error().error.message}}, "could not ask about the host's music");
    }
    return std::nullopt;
  }
  // Not logged, because failure can be an ordinary answer: pgrep exits with 1 when no process
  // matches.
  if (!ran->status.success()) return std::nullopt;
  return utf8::lossy(ran->out);
}

namespace platform {

// The script answers with state, title and artist separated by tabs, the layout parse expects. A
// stopped player answers with empty text, which parse turns into nullopt. The name is put between
// the quotes unescaped, so it must be a plain application name such as those in kPlayers.
std::string query_script(const std::string& app) {
  const std::string indent(16, ' ');
  return fmt::format(
      "tell application \"{0}\"\n"
      "{1}if player state is stopped then return \"\"\n"
      "{1}set t to current track\n"
      "{1}return (player state as text) & tab & (name of t) & tab & (artist of t)\n"
      "            end tell",
      app, indent);
}

std::string control_script(const std::string& app, const std::string& verb) {
  return fmt::format("tell application \"{}\" to {}", app, verb);
}

// For example "playing\tSong\tBand\n" gives title "Song", artist "Band" and playing true.
std::optional<NowPlaying> parse(std::string_view text, const std::string& source) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Pieces that are not in the text stay empty, so "paused\tSong" gives an empty artist. Text
  // after a third tab is dropped.
  std::string_view pieces[3];
  for (int i = 0; i < 3 && !text.empty(); ++i) {
    auto tab = text.find('\t');
    pieces[i] = text.substr(0, tab);
    text = tab == std::string_view::npos ? std::string_view() : text.substr(tab + 1);
    if (tab == std::string_view::npos) break;
  }
  auto state = utf8::trim(pieces[0]);
  auto title = utf8::trim(pieces[1]);
  if (title.empty()) return std::nullopt;
  // Winding through a track counts as playing; any other state, "paused" included, does not.
  bool playing = state == "playing" || state == "rewinding" || state == "fast forwarding";
  return NowPlaying{std::string(title), std::string(utf8::trim(pieces[2])), playing, source};
}

std::optional<NowPlaying> query(const std::string& app) {
  auto answer = output("osascript", {"-e", query_script(app)});
  if (!answer) return std::nullopt;
  return parse(*answer, app);
}

// Must come before query or control: telling an application something in AppleScript starts it if
// it is not running. The -x makes pgrep match the whole process name. A timeout also reads as not
// running, so that player is passed over this time.
bool is_running(const std::string& app) { return output("pgrep", {"-x", app}).has_value(); }

void control(const std::string& source, protocol::MediaAction action) {
  // Only a name found in kPlayers goes into the script; any other source is logged and dropped.
  auto known = std::find(kPlayers.begin(), kPlayers.end(), source);
  if (known == kPlayers.end()) {
    log.warn({{"source", source}}, "asked to control a music player we don't know");
    return;
  }
  std::string app = *known;
  std::string verb = verb_of(action);
  log.debug({{"app", app}, {"verb", verb}}, "controlling the host's music");
  (void)output("osascript", {"-e", control_script(app, verb)});
}

}  // namespace platform

// The first playing player in kPlayers order wins, and a paused one is returned only if none
// plays. With the first player paused and the second playing, the second is returned.
std::optional<NowPlaying> poll() {
  std::optional<NowPlaying> paused;
  for (const char* app : kPlayers) {
    if (!platform::is_running(app)) continue;
    auto found = platform::query(app);
    if (!found) continue;
    if (found->playing) return found;
    if (!paused) paused = std::move(found);
  }
  return paused;
}

// The outer nullopt means nothing changed; an inner nullopt is a change too, and says the music
// stopped.
std::optional<std::optional<NowPlaying>> Watch::next(std::optional<NowPlaying> polled) {
  // A paused track counts only if its player is the one reported last. A player already paused at
  // the first poll is therefore not reported, while pausing the track being shown is reported with
  // playing false.
  if (polled && !polled->playing && !(last_ && last_->source == polled->source)) polled.reset();
  if (polled == last_) return std::nullopt;
  if (polled) {
    log.debug({{"title", polled->title}, {"playing", polled->playing}, {"source", polled->source}},
              "host music changed");
  } else {
    log.debug("host music stopped");
  }
  last_ = polled;
  return polled;
}

// Sends "play" to the first running player in kPlayers order and stops there, so at most one
// player is started.
void resume_last() {
  for (const char* app : kPlayers) {
    if (!platform::is_running(app)) continue;
    platform::control(app, protocol::MediaAction::Resume);
    return;
  }
  log.debug("no music player running to resume");
}

namespace {

// The watch between its looks: what it reported last, and how it goes on.
struct Watching {
  // The pending callback holds the shared_ptr, which keeps this state alive from one look to the
  // next.
  SharedPoster post;
  RunLater later;
  Watch state;
};

void look(const std::shared_ptr<Watching>& watching) {
  if (auto changed = watching->state.next(poll())) {
    // Polling is done before this point, so the posted closure only dispatches and the shared
    // state does not wait for a player.
    watching->post([track = std::move(*changed)](Shared& shared) {
      shared.dispatch(core::command::NowPlaying{track}, nullptr);
    });
  }
  watching->later(kWatchPeriod, [watching] { look(watching); });
}

}  // namespace

void spawn_now_playing_watch(SharedPoster post, bool off, RunLater later) {
  if (off) {
    log.info("not watching the host's music (JOVIAD_NO_MUSIC)");
    return;
  }
  if (!post || !later) return;  // a host core without a runtime
  // The later function is copied, not moved, because the next line still calls it.
  auto watching = std::make_shared<Watching>(Watching{std::move(post), later, Watch{}});
  later(kWatchPeriod, [watching] { look(watching); });
}

namespace {

// Wraps another HostServices and changes only the two music calls. The base is used without a
// check, so it must not be null.
class MusicServices final : public HostServices {
 public:
  MusicServices(std::shared_ptr<HostServices> base, std::function<void(std::function<void()>)> run_blocking)
      : base_(std::move(base)), run_blocking_(std::move(run_blocking)) {}
  std::optional<int> frontmost_pid() override { return base_->frontmost_pid(); }
  void restore_frontmost(int pid) override { base_->restore_frontmost(pid); }
  void control_music(const std::string& application, protocol::MediaAction action) override {
    // The arguments are captured by value, since the job may run after this call has returned.
    run_blocking_([application, action] { platform::control(application, action); });
  }
  void resume_last_music() override { run_blocking_([] { resume_last(); }); }
  std::expected<void, Error> open_recovery() override { return base_->open_recovery(); }

 private:
  std::shared_ptr<HostServices> base_;
  std::function<void(std::function<void()>)> run_blocking_;
};

}  // namespace

std::shared_ptr<HostServices> music_services(std::shared_ptr<HostServices> base,
                                             std::function<void(std::function<void()>)> run_blocking) {
  return std::make_shared<MusicServices>(std::move(base), std::move(run_blocking));
}

}  // namespace joviad::daemon::nowplaying
