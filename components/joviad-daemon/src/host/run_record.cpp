/*
 * Writes down the processes a daemon starts, so that a later daemon can end those left running
 * when the first was killed. open first calls end_left_behind, which reads the files of daemons
 * that no longer run, signals the recorded processes and removes the files; then it creates this
 * daemon's own file. started adds a line per process, and the destructor removes the file, so an
 * orderly end leaves nothing to find.
 */
#include "joviad/daemon/host/run_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "crypto/sha256.hpp"
#include "encoding/hex.hpp"
#include "log_targets.hpp"
#include "platform/process.hpp"

namespace joviad::daemon {

namespace fs = std::filesystem;

namespace {

const logging::Logger& log = daemon_log();

constexpr auto kLook = std::chrono::milliseconds(50);
// How long killed processes are given to be gone before the files go.
constexpr auto kKillWait = std::chrono::seconds(1);

// Hashes the whole NAME=value entry, so the file holds the mark's name and not its value.
std::string digest_of(std::string_view mark) { return encoding::to_hex(crypto::sha256(mark)); }

std::optional<unsigned long long> start_time_of(pid_t pid) {
  auto stat = platform::process_stat(pid);
  if (!stat) return std::nullopt;
  return stat->start_time;
}

// Whether the process with this pid runs and started at `start`.
bool same_process(pid_t pid, unsigned long long start) {
  // Pids are reused, so the start time is compared too. A zombie has ended and counts as not
  // running.
  auto stat = platform::process_stat(pid);
  return stat && stat->state != 'Z' && stat->start_time == start;
}

// "daemon-<pid>-<start time>": the daemon a file belongs to.
std::optional<std::pair<pid_t, unsigned long long>> daemon_of(const std::string& name) {
  if (!name.starts_with("daemon-")) return std::nullopt;
  std::istringstream in(name.substr(7));
  pid_t pid = 0;
  char dash = 0;
  unsigned long long start = 0;
  // daemon-12-345 gives 12 and 345; text after the second number fails the eof test.
  if (!(in >> pid >> dash >> start) || dash != '-' || !in.eof()) return std::nullopt;
  return std::make_pair(pid, start);
}

struct LeftBehind {
  std::set<pid_t> leaders;                                 // still running, as recorded
  std::map<std::string, std::set<std::string>> marks;      // mark name to digests
  std::vector<fs::path> files;

  // What of it runs now: the leaders and every process carrying a mark.
  std::set<pid_t> running() const {
    std::set<pid_t> found;
    for (pid_t leader : leaders) {
      auto stat = platform::process_stat(leader);
      // A zombie counted as running could keep wait_for_end waiting for its full limit.
      if (stat && stat->state != 'Z') found.insert(leader);
    }
    auto marked = platform::processes_with_entry([&](std::string_view entry) {
      auto equals = entry.find('=');
      if (equals == std::string_view::npos) return false;
      auto named = marks.find(std::string(entry.substr(0, equals)));
      // The name is looked up first, so entries with other names are not hashed.
      return named != marks.end() && named->second.contains(digest_of(entry));
    });
    for (pid_t pid : marked) {
      auto stat = platform::process_stat(pid);
      if (stat && stat->state != 'Z') found.insert(pid);
    }
    return found;
  }

  void signal(const std::set<pid_t>& pids, int sig) const {
    // A negative pid addresses a process group; PosixLauncher starts its children in groups of
    // their own. The group is signalled even when the leader is missing from pids, since members
    // may outlive it. Failures for processes already gone are ignored.
    for (pid_t leader : leaders) (void)::kill(-leader, sig);
    for (pid_t pid : pids) (void)::kill(pid, sig);
  }
};

// Waits until nothing of it runs or `limit` passed; what still runs.
std::set<pid_t> wait_for_end(const LeftBehind& left, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto running = left.running();
  while (!running.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(kLook);
    running = left.running();
  }
  return running;
}

}  // namespace

std::size_t end_left_behind(const fs::path& folder, std::chrono::milliseconds grace) {
  LeftBehind left;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    auto daemon = daemon_of(entry.path().filename().string());
    if (!daemon || same_process(daemon->first, daemon->second)) continue;  // not a record, or its daemon runs
    std::ifstream in(entry.path());
    pid_t leader = 0;
    unsigned long long start = 0;
    std::string name;
    std::string digest;
    while (in >> leader >> start >> name >> digest) {
      // A leader that ended is left out, but its mark is still taken, because processes it started
      // may carry it on.
      if (same_process(leader, start)) left.leaders.insert(leader);
      left.marks[name].insert(digest);
    }
    left.files.push_back(entry.path());
  }
  if (left.files.empty()) return 0;
  // The result is counted at this first look: it tells how many were found running.
  auto ended = left.running();
  if (!ended.empty()) {
    left.signal(ended, SIGTERM);
    if (auto stayed = wait_for_end(left, grace); !stayed.empty()) {
      left.signal(stayed, SIGKILL);
      (void)wait_for_end(left, kKillWait);
    }
  }
  // Done last, so that a daemon killed while waiting leaves the records for the next one.
  for (const auto& file : left.files) fs::remove(file, error);
  return ended.size();
}

std::unique_ptr<RunRecord> RunRecord::open(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (auto ended = end_left_behind(folder, platform::Reaper::kGrace); ended > 0) {
    log.info({{"processes", ended}}, "ended what a daemon that was killed left running");
  }
  // The start time goes into the file name, where daemon_of and same_process look for it. A null
  // result means no record, and PosixLauncher then starts children without one.
  auto self = start_time_of(::getpid());
  if (!self) return nullptr;
  auto file = folder / fmt::format("daemon-{}-{}", ::getpid(), *self);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  return std::unique_ptr<RunRecord>(new RunRecord(std::move(file), fd));
}

RunRecord::RunRecord(fs::path file, int fd) : file_(std::move(file)), fd_(fd) {}

RunRecord::~RunRecord() {
  ::close(fd_);
  std::error_code error;
  fs::remove(file_, error);
}

void RunRecord::started(pid_t leader, const std::string& mark) {
  auto start = start_time_of(leader);
  auto equals = mark.find('=');
  // A process already gone has no start time and gets no line.
  if (!start || equals == std::string::npos) return;
  auto line = fmt::format("{} {} {} {}\n", leader, *start, mark.substr(0, equals), digest_of(mark));
  (void)!::write(fd_, line.data(), line.size());
}

}  // namespace joviad::daemon
