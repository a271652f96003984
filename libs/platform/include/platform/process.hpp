// Child processes: start a program with an explicit environment, ask without
// waiting whether it ended, stop or kill it, wait for it, and hand it to a
// reaper thread that waits so nobody else has to.
//
// Each child is watched through a pidfd, so a signal or a wait never reaches
// another process that reused the pid. The exit status has one owner: the
// first wait that collects it keeps it, and every later `try_wait` or `wait`
// (from any thread) returns the kept status instead of failing.
//
// A child started in a process group of its own takes what it starts along:
// stopping or killing it signals the whole group, so a program run through a
// script that does not exec it, or a helper it started, ends with it. What
// leaves the group (a helper in a group or session of its own, a program
// that daemonises) is found by the child's mark: an entry of its
// environment that everything it starts inherits and nothing else carries.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "platform/error.hpp"

namespace platform {

// How a process ended, as the raw status waitpid(2) reports it.
struct WaitStatus {
  int raw = 0;

  bool success() const { return raw == 0; }
  // The exit code when the process exited; none when a signal ended it.
  std::optional<int> code() const;
  // The signal that ended the process; none when it exited.
  std::optional<int> signal() const;
  // "exit status: N" or "signal: N".
  std::string display() const;
};

struct SpawnOptions {
  // A path (anything with a '/') is used as it is, relative paths from the
  // working folder; a bare name is looked up on the PATH of `env` (the
  // caller's PATH when `env` has none).
  std::string command;
  std::vector<std::string> args;  // after the command itself (argv[0])
  // The child's working folder; the caller's when none.
  std::optional<std::filesystem::path> cwd;
  // The child's whole environment: nothing of the caller's is added.
  std::map<std::string, std::string> env;
  // Descriptors the child gets as standard input, output and error; -1
  // passes on the caller's own.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Makes the child the leader of a new process group (its id is the
  // child's pid); everything it starts stays in that group unless it leaves.
  bool own_group = false;
  // An entry of `env` ("NAME=value") that only this child and what it
  // starts carry (a fresh random value): stopping, killing and waiting for
  // the child's group take in every process that carries it, in the group
  // or out of it. A program that clears its environment is not found so.
  std::optional<std::string> mark = std::nullopt;
  // The child gets SIGKILL when the thread that started it ends, the
  // caller's process included (the kernel's parent-death signal), so a
  // killed caller leaves no child running. Start such children from a
  // thread that lives as long as they may.
  bool die_with_starter = false;
};

// What /proc tells of a process.
struct ProcessStat {
  pid_t parent = 0;
  pid_t group = 0;
  char state = '?';  // 'Z' for a zombie
  // Clock ticks after boot: with the pid, the process's identity.
  unsigned long long start_time = 0;
};

// None when the process is gone (or /proc cannot be read).
std::optional<ProcessStat> process_stat(pid_t pid);

// Every process of this system (this one left out) whose environment, as it
// was started, holds an entry for which `wanted` holds. Processes whose
// environment cannot be read (another user's) are left out.
std::vector<pid_t> processes_with_entry(const std::function<bool(std::string_view)>& wanted);

class Child {
 public:
  // Starts the program. Standard input, output and error are the caller's;
  // no other descriptor is inherited; signal dispositions and the signal
  // mask are reset to their defaults. A program that cannot be started
  // gives an error naming the command: "could not start <command>: <reason>".
  static std::expected<Child, Error> spawn(const SpawnOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running is killed and waited for (a killed process ends
  // at once); hand it to a `Reaper` first where the caller must not block.
  ~Child();

  pid_t pid() const;

  // None while the process runs; its status once it ended. Thread-safe.
  std::expected<std::optional<WaitStatus>, Error> try_wait();
  // Blocks until the process ended; for a thread that may block. Thread-safe,
  // also alongside `try_wait` on another thread.
  std::expected<WaitStatus, Error> wait();
  // Sends SIGKILL, to the whole group for a child with a group of its own
  // (while any of it is left), else to the process unless its status was
  // already collected. Errors are ignored.
  void kill();
  // Asks the process (and its group) to end: SIGTERM, sent as `kill` sends
  // SIGKILL. A `Reaper` that holds the child sends SIGKILL once `grace` has
  // passed and something of it is still there.
  void terminate(std::chrono::milliseconds grace);
  // Whether the process and, for a child with a group of its own, every
  // process of that group have ended. Collects the process's status and the
  // ended members of its group that were handed to this process as orphans
  // (see `become_child_subreaper`); never blocks.
  bool all_ended();
  // When SIGKILL is to follow the earliest `terminate`; none before one.
  std::optional<std::chrono::steady_clock::time_point> kill_at() const;

  // Gives the process up: it runs on, neither killed nor waited for here,
  // for a program that starts another and ends itself. Once this process
  // has ended, the system reaps the child; until then an ended child stays
  // a zombie.
  void release() &&;

  // A descriptor that becomes readable once the process ended (for poll).
  int wait_fd() const;

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Waits for the children handed to it on a thread of its own, so their ends
// are collected without blocking anyone. A child with a group of its own is
// held until the whole group has ended: what is left of the group once the
// process itself ended is asked to end (SIGTERM), and whatever a `terminate`
// or that request reached and is still there after its grace gets SIGKILL.
// `finish`, and destroying the reaper, stop every child it still holds in
// the same way and wait for them, so none outlives it.
class Reaper {
 public:
  static constexpr std::chrono::milliseconds kGrace{2000};

  explicit Reaper(std::chrono::milliseconds grace = kGrace);
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper();

  // Takes the child; returns at once. `ended`, when given, is called once
  // with the process's status as soon as it is collected, on the reaper's
  // thread; it must not call back into the reaper.
  void adopt(Child child, std::function<void(const WaitStatus&)> ended = {});
  // The number of children not yet reaped (for tests and diagnostics).
  std::size_t pending() const;
  // Asks every child still held to end (SIGTERM to its group; SIGKILL after
  // the grace) and waits until all have ended or `limit` has passed.
  // Children adopted later are still taken and reaped.
  void finish(std::chrono::milliseconds limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::jthread thread_;
};

// Makes this process the reaper of its orphaned descendants (Linux's child
// subreaper): a process that a child started and then left behind becomes
// this process's child instead of init's, so it stays findable and its end
// is collected here, by a `Child`'s group or by `reap_orphans`.
std::expected<void, Error> become_child_subreaper();

// Collects every ended child of this process that no `Child` owns: orphans
// handed over as subreaper. Never blocks; a running orphan is left alone.
void reap_orphans();

}  // namespace platform
