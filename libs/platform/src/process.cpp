#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/core.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/data_dir.hpp"

namespace platform {

namespace {

constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

Error start_error(const std::string& command, std::string reason, int code = 0,
                  ErrorKind kind = ErrorKind::os) {
  return Error{kind, code, fmt::format("could not start {}: {}", command, reason)};
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file to execute: `command` itself when it names a path, else the first
// executable match on the search path.
std::expected<std::string, Error> resolve_program(const SpawnOptions& options) {
  const auto& command = options.command;
  if (command.empty()) return std::unexpected(start_error("''", "empty command", 0, ErrorKind::invalid_input));
  if (command.find('/') != std::string::npos) return command;
  std::string search;
  if (auto path = options.env.find("PATH"); path != options.env.end()) {
    search = path->second;
  } else if (auto own = process_env("PATH")) {
    search = std::move(*own);  // as execvp does: the caller's own search path
  } else {
    search = kDefaultPath;
  }
  std::size_t start = 0;
  while (start <= search.size()) {
    auto end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + command;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::unexpected(start_error(command, "not found on PATH", ENOENT, ErrorKind::not_found));
}

WaitStatus status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return WaitStatus{(info.si_status & 0xff) << 8};
    case CLD_DUMPED:
      return WaitStatus{info.si_status | 0x80};
    default:  // CLD_KILLED
      return WaitStatus{info.si_status};
  }
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int fd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
}

// The pids of the children a `Child` owns and has not yet collected, so that
// `reap_orphans` leaves their statuses to their owners. A start holds the
// lock from the spawn until its pid is listed.
struct OwnedPids {
  std::mutex mutex;
  std::set<pid_t> pids;
};

OwnedPids& owned_pids() {
  static OwnedPids owned;
  return owned;
}

void disown(pid_t pid) {
  auto& owned = owned_pids();
  std::lock_guard lock(owned.mutex);
  owned.pids.erase(pid);
}

// The parent and state of a process from /proc; none when it is gone.
struct ProcEntry {
  pid_t parent = 0;
  char state = '?';
};

std::optional<ProcEntry> proc_entry(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // "pid (name) S ppid ...": the name may hold anything, ")" included.
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 > text.size()) return std::nullopt;
  ProcEntry entry;
  entry.state = text[close + 2];
  entry.parent = static_cast<pid_t>(std::strtol(text.c_str() + close + 4, nullptr, 10));
  return entry;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::optional<int> WaitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> WaitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

std::string WaitStatus::display() const {
  if (auto sig = signal()) return fmt::format("signal: {}", *sig);
  return fmt::format("exit status: {}", code().value_or(raw));
}

struct Child::State {
  pid_t pid;
  int fd;  // the pidfd
  bool own_group;
  std::mutex mutex;
  std::optional<WaitStatus> status;  // kept once collected
  // The group was seen empty after the process ended: it is never signalled
  // again, since its id may then be reused.
  bool group_gone = false;
  // When SIGKILL is to follow a `terminate`.
  std::optional<std::chrono::steady_clock::time_point> kill_at;

  State(pid_t pid, int fd, bool own_group) : pid(pid), fd(fd), own_group(own_group) {}
  ~State() {
    ::close(fd);
    if (!status) disown(pid);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // With the mutex held.
  void collected(const siginfo_t& info) {
    status = status_of(info);
    disown(pid);
  }

  // With the mutex held. While the leader is not collected its pid (the
  // group's id) cannot be reused; after that the group is signalled only
  // until it was found empty.
  void signal(int sig) {
    if (own_group && !group_gone) {
      if (::kill(-pid, sig) != 0 && errno == ESRCH && status) group_gone = true;
      return;
    }
    if (!status) (void)pidfd_send_signal(fd, sig);
  }
};

std::expected<Child, Error> Child::spawn(const SpawnOptions& options) {
  auto program = resolve_program(options);
  if (!program) return std::unexpected(program.error());
  if (options.cwd) {
    struct stat info {};
    int code = ::stat(options.cwd->c_str(), &info) != 0 ? errno : S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    if (code != 0) {
      return std::unexpected(start_error(
          options.command, fmt::format("working folder {}: {}", options.cwd->string(), std::strerror(code)), code));
    }
  }

  std::vector<std::string> env_texts;
  env_texts.reserve(options.env.size());
  for (const auto& [name, value] : options.env) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_texts{options.command};
  arg_texts.insert(arg_texts.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  // Ignored signals and the blocked mask survive exec; a child gets neither.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (options.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, options.stdin_fd, 0);
  if (options.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, options.stdout_fd, 1);
  if (options.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, options.stderr_fd, 2);
  // Only standard input, output and error are passed on (no listening sockets).
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str());
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_group) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  pid_t pid = 0;
  auto& owned = owned_pids();
  std::unique_lock listing(owned.mutex);
  int rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(start_error(options.command, std::strerror(rc), rc));
  owned.pids.insert(pid);
  listing.unlock();

  // Nobody else reaps our children, so the pid is still ours here.
  int fd = pidfd_open(pid);
  if (fd < 0) {
    int code = errno;
    ::kill(pid, SIGKILL);
    int ignored = 0;
    ::waitpid(pid, &ignored, 0);
    disown(pid);
    return std::unexpected(start_error(options.command, fmt::format("pidfd_open: {}", std::strerror(code)), code));
  }
  return Child(std::make_unique<State>(pid, fd, options.own_group));
}

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&& other) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  kill();
  (void)wait();
  (void)all_ended();  // collects the group's orphans that already ended
}

pid_t Child::pid() const { return state_->pid; }
int Child::wait_fd() const { return state_->fd; }

std::expected<std::optional<WaitStatus>, Error> Child::try_wait() {
  std::lock_guard lock(state_->mutex);
  if (state_->status) return state_->status;
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(state_->fd), &info, WEXITED | WNOHANG) != 0) {
    if (errno != EINTR) return std::unexpected(Error::from_errno(fmt::format("waiting for process {}", state_->pid)));
  }
  if (info.si_pid == 0) return std::nullopt;
  state_->collected(info);
  return state_->status;
}

std::expected<WaitStatus, Error> Child::wait() {
  for (;;) {
    auto status = try_wait();
    if (!status) return std::unexpected(status.error());
    if (*status) return **status;
    // Wait without the lock, so a `try_wait` elsewhere is never held up.
    pollfd ready{state_->fd, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
      return std::unexpected(Error::from_errno(fmt::format("waiting for process {}", state_->pid)));
    }
  }
}

void Child::release() && { state_.reset(); }

void Child::kill() {
  std::lock_guard lock(state_->mutex);
  state_->signal(SIGKILL);
}

void Child::terminate(std::chrono::milliseconds grace) {
  std::lock_guard lock(state_->mutex);
  state_->signal(SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  if (!state_->kill_at || deadline < *state_->kill_at) state_->kill_at = deadline;
}

bool Child::all_ended() {
  auto status = try_wait();
  if (status && !*status) return false;  // an error: the process is not ours to wait for any more
  std::lock_guard lock(state_->mutex);
  if (!state_->own_group || state_->group_gone) return true;
  // Members orphaned to this process are collected here, or they would
  // keep the group alive as zombies.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PGID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (info.si_pid == 0) break;
  }
  if (::kill(-state_->pid, 0) != 0 && errno == ESRCH) state_->group_gone = true;
  return state_->group_gone;
}

std::optional<std::chrono::steady_clock::time_point> Child::kill_at() const {
  std::lock_guard lock(state_->mutex);
  return state_->kill_at;
}

std::expected<void, Error> become_child_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return std::unexpected(Error::from_errno("becoming the reaper of orphaned processes"));
  }
  return {};
}

void reap_orphans() {
  const pid_t self = ::getpid();
  auto& owned = owned_pids();
  std::lock_guard lock(owned.mutex);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto proc = proc_entry(name);
    if (!proc || proc->parent != self || proc->state != 'Z') continue;
    const auto pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    if (owned.pids.contains(pid)) continue;
    siginfo_t info{};
    (void)::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  }
}

}  // namespace platform
