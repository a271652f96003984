#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/core.h>
#include <poll.h>
#include <spawn.h>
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
  std::mutex mutex;
  std::optional<WaitStatus> status;  // kept once collected

  State(pid_t pid, int fd) : pid(pid), fd(fd) {}
  ~State() { ::close(fd); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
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
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (options.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, options.stdin_fd, 0);
  if (options.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, options.stdout_fd, 1);
  if (options.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, options.stderr_fd, 2);
  // Only standard input, output and error are passed on (no listening sockets).
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str());

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(start_error(options.command, std::strerror(rc), rc));

  // Nobody else reaps our children, so the pid is still ours here.
  int fd = pidfd_open(pid);
  if (fd < 0) {
    int code = errno;
    ::kill(pid, SIGKILL);
    int ignored = 0;
    ::waitpid(pid, &ignored, 0);
    return std::unexpected(start_error(options.command, fmt::format("pidfd_open: {}", std::strerror(code)), code));
  }
  return Child(std::make_unique<State>(pid, fd));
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
  state_->status = status_of(info);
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
  if (!state_->status) (void)pidfd_send_signal(state_->fd, SIGKILL);
}

}  // namespace platform
