// The real joviad-daemon on 127.0.0.1 with a port of its choosing, in a
// folder of its own (home, data folders, library file), with fake_game
// playing every game and the lobby.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client.hpp"
#include "json/value.hpp"
#include "platform/process.hpp"

namespace e2e {

// One game of the library file, played by fake_game with this script.
struct FakeGameEntry {
  std::string id;
  std::string script;  // FAKE_GAME_SCRIPT, steps one per line
  Framing framing = Framing::lines;
  std::map<std::string, std::string> env = {};  // more launch environment
  std::optional<std::string> command = {};      // instead of fake_game
  int min_players = 1;
  int max_players = 4;
  std::optional<std::string> play_with = {};  // "phone", "controller_or_phone", …; none: controllers
};

struct DaemonOptions {
  std::vector<FakeGameEntry> games = {};
  // The lobby's game id (one of `games`); none runs without a lobby.
  std::optional<std::string> lobby = {};
  // More daemon environment (e.g. JOVIAD_EXIT_WITH_LOBBY); an empty value sets
  // the variable to the empty text.
  std::map<std::string, std::string> env = {};
  // Background installs of the catalog folder's games (JOVIAD_NO_PREWARM unset).
  bool prewarm = false;
  // Variables the daemon does not get, set by default or not (e.g.
  // JOVIAD_TEST_NO_CONTROLLERS).
  std::vector<std::string> unset = {};
  // The daemon's open-file limit (soft and hard); none: the test's own.
  std::optional<int> open_files = {};
};

class Daemon {
 public:
  // Starts the daemon and waits until it logs its bound address; a daemon
  // that does not start fails the test and leaves `addr()` empty.
  explicit Daemon(DaemonOptions options, std::filesystem::path folder);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // "127.0.0.1:PORT".
  const std::string& addr() const { return addr_; }
  const std::filesystem::path& folder() const { return folder_; }
  // The daemon's process id; 0 when it is not running.
  pid_t pid() const { return process_ ? process_->pid() : 0; }

  std::unique_ptr<Client> connect(Framing framing);
  // A connection that said hello as an overlay; its welcome is in `welcome`.
  std::unique_ptr<Client> overlay(Framing framing, std::optional<json::Value>* welcome = nullptr);

  // Everything fake_game received as this game (every process of it), after
  // its "fake_game.started" lines.
  std::vector<json::Value> transcript(const std::string& game) const;
  // Waits until the game's transcript holds a message for which `wanted`
  // holds, or one of this type; returns the first such message.
  std::optional<json::Value> await_in_transcript(const std::string& game,
                                                 const std::function<bool(const json::Value&)>& wanted,
                                                 std::chrono::milliseconds patience = kPatience) const;
  std::optional<json::Value> await_in_transcript(const std::string& game, std::string_view type,
                                                 std::chrono::milliseconds patience = kPatience) const;
  // The "fake_game.started" records of this game, one per process.
  std::vector<json::Value> starts(const std::string& game) const;

  // The daemon's standard output and error so far.
  std::string log() const;
  // Waits until the log holds this text.
  bool await_log(std::string_view text, std::chrono::milliseconds patience = kPatience) const;

  // Whether the daemon ended by itself in time; its exit status then.
  std::optional<platform::WaitStatus> exited_within(std::chrono::milliseconds patience = kPatience);
  // Sends SIGTERM and waits up to `bound` for the daemon to end: how long
  // it took, or the bound when it did not end.
  std::chrono::milliseconds time_to_stop(std::chrono::milliseconds bound);
  // Asks the daemon to end (SIGTERM) and waits for it; SIGKILL after
  // `kPatience` (a failure). Then checks that no fake_game it started is
  // still alive, kills any that is, and fails the test for it.
  void stop();

 private:
  void write_library(const DaemonOptions& options) const;
  // The game's "fake_game.started" records, or else the messages it received.
  std::vector<json::Value> game_log(const std::string& game, bool starts) const;
  std::vector<pid_t> game_pids() const;

  std::filesystem::path folder_;
  std::optional<platform::Child> process_;
  std::optional<platform::WaitStatus> status_;
  std::string addr_;
};

// Whether a process with this pid runs (a zombie has ended).
bool process_runs(pid_t pid);

// The path of a program built beside the tests.
std::filesystem::path built_program(const std::string& name);

}  // namespace e2e
