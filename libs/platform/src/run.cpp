/*
 * Runs a child process with no input and collects its output, error output and status within a
 * time limit. Three descriptors are polled together: the two pipes and the one that reports the
 * child's end. The loop finishes normally only when both pipes have closed and the child has been
 * waited for, so a grandchild that still holds a pipe can use up the limit.
 */
#include "platform/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

namespace {

// One descriptor, closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The false marks a failure other than the time limit, which passes true.
std::unexpected<RunFailure> failed(Error error) { return std::unexpected(RunFailure{false, std::move(error)}); }

}  // namespace

std::expected<RunOutput, RunFailure> run_captured(SpawnOptions options, std::chrono::milliseconds limit,
                                                  std::size_t max_output) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return failed(Error::from_errno("creating a pipe"));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return failed(Error::from_errno("creating a pipe"));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  Fd nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (nothing.get() < 0) return failed(Error::from_errno("opening /dev/null"));

  options.stdin_fd = nothing.get();
  options.stdout_fd = out_write.get();
  options.stderr_fd = err_write.get();
  auto child = Child::spawn(options);
  // The parent's copies of the write ends must go, or the pipes would never report their end.
  out_write.reset();
  err_write.reset();
  nothing.reset();
  if (!child) return failed(child.error());

  auto deadline = std::chrono::steady_clock::now() + limit;
  RunOutput result;
  bool out_open = true;
  bool err_open = true;
  bool ended = false;
  char chunk[4096];
  while (out_open || err_open || !ended) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child->kill();
      (void)child->wait();
      return std::unexpected(RunFailure{true, Error{ErrorKind::os, ETIMEDOUT, options.command + " timed out"}});
    }
    // poll ignores a negative descriptor, so a closed pipe or an ended child no longer wakes the
    // loop.
    pollfd fds[3] = {{out_open ? out_read.get() : -1, POLLIN, 0},
                     {err_open ? err_read.get() : -1, POLLIN, 0},
                     {ended ? -1 : child->wait_fd(), POLLIN, 0}};
    // left was rounded down to whole milliseconds; one more keeps poll from waking just short of
    // the deadline.
    if (::poll(fds, 3, static_cast<int>(left.count()) + 1) < 0) {
      if (errno == EINTR) continue;
      return failed(Error::from_errno("waiting for " + options.command));
    }
    auto drain = [&](pollfd& ready, Fd& fd, bool& open, std::string& kept) {
      if (!open || !(ready.revents & (POLLIN | POLLHUP | POLLERR))) return;
      auto got = ::read(fd.get(), chunk, sizeof chunk);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) return;
        open = false;
        return;
      }
      // Output past max_output is still read, so the child does not block on a full pipe. With
      // max_output 5000, two chunks of 4096 keep 4096 and then 904 bytes.
      if (kept.size() < max_output) {
        kept.append(chunk, std::min(static_cast<std::size_t>(got), max_output - kept.size()));
      }
    };
    drain(fds[0], out_read, out_open, result.out);
    drain(fds[1], err_read, err_open, result.err);
    if (!ended && (fds[2].revents & POLLIN)) {
      auto status = child->wait();
      if (!status) return failed(status.error());
      result.status = *status;
      ended = true;
    }
  }
  return result;
}

}  // namespace platform
