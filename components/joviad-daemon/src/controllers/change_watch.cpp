/*
 * Waits on two descriptors with one poll: an inotify instance for the watched paths and an eventfd
 * that a stop callback writes, so that a stop request ends even a wait without a timeout. An
 * object exists only when both descriptors do, and its destructor closes both.
 */
#include "controllers/change_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace joviad::daemon {

std::unique_ptr<ChangeWatch> ChangeWatch::open(std::initializer_list<Target> targets) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  bool any = false;
  // The call stands left of || so that it runs for every target, even after one has succeeded.
  for (const auto& target : targets) any = ::inotify_add_watch(fd, target.path.c_str(), target.events) >= 0 || any;
  int wake = any ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
  if (wake < 0) {  // nothing watched, or no wake-up to stop a wait with
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<ChangeWatch>(new ChangeWatch(fd, wake));
}

ChangeWatch::~ChangeWatch() {
  ::close(fd_);
  ::close(wake_);
}

void ChangeWatch::wait(std::optional<std::chrono::milliseconds> timeout, std::stop_token stop) {
  std::stop_callback wake_up(stop, [this] {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  });
  if (stop.stop_requested()) return;
  pollfd ready[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  int waited = ::poll(ready, 2, timeout ? static_cast<int>(timeout->count()) : -1);
  if (waited <= 0) return;
  if (ready[1].revents != 0) {
    // The stop stays requested: a later wait returns at once anyway.
    std::uint64_t drained = 0;
    (void)!::read(wake_, &drained, sizeof drained);
  }
  if (ready[0].revents == 0) return;
  alignas(inotify_event) char events[4096];
  // Events left in the queue would make the next poll return at once.
  while (::read(fd_, events, sizeof events) > 0) {
  }
}

}  // namespace joviad::daemon
