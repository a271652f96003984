// The host's view of child processes (games and the lobby): start one with a
// chosen environment, ask without waiting whether it ended, stop it with
// everything it started, and hand it to a task that waits for its end; and
// the environment a launch gets. posix_launcher.hpp provides the real launcher; tests use a fake one.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "joviad/daemon/error.hpp"
#include "joviad/protocol/launch.hpp"

namespace joviad::daemon {

// How a process ended: its raw wait status (0 is success).
struct ExitStatus {
  int raw = 0;
  bool success() const { return raw == 0; }
  // "exit status: N" or "signal: N".
  std::string display() const;
};

class ChildProcess {
 public:
  // Dropping a child stops it as `kill` does (its end is still reaped).
  virtual ~ChildProcess() = default;
  // None while it runs; an error when the question cannot be answered.
  virtual std::expected<std::optional<ExitStatus>, Error> try_wait() = 0;
  // Asks the process and everything it started to end; what is still there
  // after a grace is killed while it is being reaped. Errors are ignored.
  virtual void kill() = 0;
  // A descriptor that becomes readable once the process ended, owned by the
  // child; -1 when there is none (the end is then only seen by asking).
  virtual int wait_fd() const { return -1; }
};

// Command, arguments, working folder and the whole environment of a start.
struct SpawnSpec {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  // An entry of `env` ("NAME=value") that this start alone carries, and
  // everything it starts inherits: what leaves the process's group is found
  // by it and stopped with the process.
  std::optional<std::string> mark = std::nullopt;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  virtual std::expected<std::unique_ptr<ChildProcess>, Error> spawn(const SpawnSpec& spec) = 0;
  // Waits for the process, and whatever it started, to end on a task of
  // its own; never blocks the caller. `ended`, when given, gets the
  // process's status once it is collected (on any thread).
  virtual void reap(std::unique_ptr<ChildProcess> child,
                    std::function<void(const ExitStatus&)> ended = {}) = 0;
  // For the end of the host: stops every child still being reaped as `kill`
  // does and waits, boundedly, until they all ended.
  virtual void finish() {}
  // Writes every start down in `folder` (run_record.hpp), after ending what
  // a daemon that was killed left running there.
  virtual void record_in(const std::filesystem::path& /*folder*/) {}
};

// A launch as a person would type it: the command and its arguments, each
// quoted in single quotes when it holds anything but plain characters.
std::string command_line(const protocol::LaunchSpec& spec);

// What differs from the host's own environment for a launch.
struct LaunchContext {
  std::map<std::string, std::string> host_env;  // the host's environment
  std::string addr;                             // JOVIAD_ADDR (the shared state fills it in)
  std::optional<std::string> host_app_id;       // JOVIAD_HOST_APP_ID of the host
  std::optional<std::string> overlay_url;       // JOVIAD_OVERLAY_URL of the host
};

// The environment of a launched game or lobby: the host's, with
// JOVIAD_APP_ID set for the lobby (when the host has one) or removed, then
// the game's own launch variables, then JOVIAD=1, JOVIAD_ADDR,
// JOVIAD_GAME_ID, JOVIAD_TOKEN and JOVIAD_OVERLAY_URL (when the host has it).
std::map<std::string, std::string> launch_environment(const LaunchContext& context, const protocol::LaunchSpec& spec,
                                                      const std::string& game, bool is_lobby,
                                                      const std::string& token);

}  // namespace joviad::daemon
