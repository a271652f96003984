#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/core.h>
#include <poll.h>
#include <sched.h>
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

// Everything the started process does before it runs the program, made
// ready beforehand: it shares this process's memory until then, so it may
// only make system calls.
struct SpawnPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: the caller's
  int fds[3];       // -1: the caller's own
  bool own_group;
  bool die_with_starter;
  pid_t starter;
  sigset_t none;
  int failure = 0;  // the errno of the step that failed; 0 when the program runs
};

int run_spawn_plan(void* arg) {
  auto* plan = static_cast<SpawnPlan*>(arg);
  auto fail = [plan](int code) {
    plan->failure = code;
    ::_exit(127);
  };
  // Ignored signals survive exec; handled ones are reset by it.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &default_action, nullptr);
  }
  if (plan->own_group && ::setpgid(0, 0) != 0) fail(errno);
  if (plan->die_with_starter) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail(errno);
    // The starter died before the signal was asked for: it will never come.
    if (::getppid() != plan->starter) fail(ESRCH);
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (plan->fds[fd] >= 0 && ::dup2(plan->fds[fd], fd) < 0) fail(errno);
  }
  // Only standard input, output and error are passed on (no listening sockets).
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) fail(errno);
  if (plan->cwd != nullptr && ::chdir(plan->cwd) != 0) fail(errno);
  ::sigprocmask(SIG_SETMASK, &plan->none, nullptr);
  ::execve(plan->program, plan->argv, plan->envp);
  fail(errno);
  return 127;
}

// Splits "pid (name) S ppid pgrp ..." as /proc/<pid>/stat gives it; the name
// may hold anything, ")" included.
std::optional<ProcessStat> parse_stat(const std::string& text) {
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 > text.size()) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  ProcessStat stat;
  std::string skip;
  fields >> stat.state >> stat.parent >> stat.group;
  // session, tty, tpgid, flags, four fault counts, four times, priority,
  // nice, threads, itrealvalue: then the start time.
  for (int i = 0; i < 16; ++i) fields >> skip;
  fields >> stat.start_time;
  if (!fields) return std::nullopt;
  return stat;
}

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

namespace {

// What /proc/<pid>/environ holds, split into its entries; none when it
// cannot be read.
std::optional<std::vector<std::string>> environment_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> entries;
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(std::move(entry));
  return entries;
}

bool carries(pid_t pid, std::string_view mark) {
  auto entries = environment_of(pid);
  return entries && std::find(entries->begin(), entries->end(), mark) != entries->end();
}

// Calls `each` with the pid of every process but this one.
void for_each_process(const std::function<void(pid_t)>& each) {
  const pid_t self = ::getpid();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    if (pid != self) each(pid);
  }
}

// Whether every process left in the group is a zombie: nothing of it runs,
// though the group lives on until their parents (outside it) collect them.
bool only_zombies_in(pid_t group) {
  bool running = false;
  for_each_process([&](pid_t pid) {
    if (running) return;
    auto stat = process_stat(pid);
    running = stat && stat->group == group && stat->state != 'Z';
  });
  return !running;
}

// Signals every process carrying the mark through a descriptor of its own,
// taken before the mark is read again, so a pid reused meanwhile is never
// signalled.
void signal_marked(std::string_view mark, int sig) {
  for (pid_t pid : processes_with_entry([&](std::string_view entry) { return entry == mark; })) {
    int fd = pidfd_open(pid);
    if (fd < 0) continue;
    if (carries(pid, mark)) (void)pidfd_send_signal(fd, sig);
    ::close(fd);
  }
}

}  // namespace

std::optional<ProcessStat> process_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  return parse_stat(text);
}

std::vector<pid_t> processes_with_entry(const std::function<bool(std::string_view)>& wanted) {
  std::vector<pid_t> found;
  for_each_process([&](pid_t pid) {
    auto entries = environment_of(pid);
    if (entries && std::any_of(entries->begin(), entries->end(), wanted)) found.push_back(pid);
  });
  return found;
}

struct Child::State {
  pid_t pid;
  int fd;  // the pidfd
  bool own_group;
  std::optional<std::string> mark;
  std::mutex mutex;
  std::optional<WaitStatus> status;  // kept once collected
  // The group was seen empty after the process ended: it is never signalled
  // again, since its id may then be reused.
  bool group_gone = false;
  // When SIGKILL is to follow a `terminate`.
  std::optional<std::chrono::steady_clock::time_point> kill_at;

  State(pid_t pid, int fd, bool own_group, std::optional<std::string> mark)
      : pid(pid), fd(fd), own_group(own_group), mark(std::move(mark)) {}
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
  // until it was found empty. What left the group is reached by the mark.
  void signal(int sig) {
    if (own_group && !group_gone) {
      if (::kill(-pid, sig) != 0 && errno == ESRCH && status) group_gone = true;
    } else if (!status) {
      (void)pidfd_send_signal(fd, sig);
    }
    if (mark) signal_marked(*mark, sig);
  }

  // With the mutex held: whether nothing of the group runs any more.
  // Members orphaned to this process are collected here, or they would
  // keep the group alive as zombies; zombies whose parents are elsewhere
  // run no more, though they keep the group's id taken.
  bool group_ended() {
    if (!own_group || group_gone) return true;
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PGID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (info.si_pid == 0) break;
    }
    if (::kill(-pid, 0) != 0 && errno == ESRCH) group_gone = true;
    return group_gone || only_zombies_in(pid);
  }

  // With the mutex held: whether no process carrying the mark runs. Those
  // orphaned to this process are collected.
  bool marked_ended() {
    if (!mark) return true;
    const pid_t self = ::getpid();
    bool running = false;
    for (pid_t marked : processes_with_entry([&](std::string_view entry) { return entry == *mark; })) {
      auto stat = process_stat(marked);
      if (!stat) continue;
      if (stat->state != 'Z') {
        running = true;
      } else if (stat->parent == self) {
        siginfo_t info{};
        (void)::waitid(P_PID, static_cast<id_t>(marked), &info, WEXITED | WNOHANG);
      }
    }
    return !running;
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

  SpawnPlan plan{.program = program->c_str(),
                 .argv = argv.data(),
                 .envp = envp.data(),
                 .cwd = options.cwd ? options.cwd->c_str() : nullptr,
                 .fds = {options.stdin_fd, options.stdout_fd, options.stderr_fd},
                 .own_group = options.own_group,
                 .die_with_starter = options.die_with_starter,
                 .starter = ::getpid(),
                 .none = {}};
  sigemptyset(&plan.none);
  // The new process runs on a stack of its own in this process's memory
  // until it runs the program; this thread waits for that (CLONE_VFORK).
  // No signal handler may run in it meanwhile: all are blocked until it has
  // reset them.
  std::vector<char> stack(64 * 1024);
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  auto& owned = owned_pids();
  std::unique_lock listing(owned.mutex);
  pid_t pid = ::clone(run_spawn_plan, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return std::unexpected(start_error(options.command, std::strerror(clone_error), clone_error));
  if (plan.failure != 0) {
    int ignored = 0;
    ::waitpid(pid, &ignored, 0);
    return std::unexpected(start_error(options.command, std::strerror(plan.failure), plan.failure));
  }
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
  return Child(std::make_unique<State>(pid, fd, options.own_group, options.mark));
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
  return state_->group_ended() && state_->marked_ended();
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
  for_each_process([&](pid_t pid) {
    auto proc = process_stat(pid);
    if (!proc || proc->parent != self || proc->state != 'Z' || owned.pids.contains(pid)) return;
    siginfo_t info{};
    (void)::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  });
}

}  // namespace platform
