#include "controllers/change_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace joviad::daemon {

std::unique_ptr<ChangeWatch> ChangeWatch::open(std::initializer_list<Target> targets) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  bool any = false;
  for (const auto& target : targets) any = ::inotify_add_watch(fd, target.path.c_str(), target.events) >= 0 || any;
  if (!any) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<ChangeWatch>(new ChangeWatch(fd));
}

ChangeWatch::~ChangeWatch() { ::close(fd_); }

void ChangeWatch::wait(std::optional<std::chrono::milliseconds> timeout) {
  pollfd ready{fd_, POLLIN, 0};
  int waited = ::poll(&ready, 1, timeout ? static_cast<int>(timeout->count()) : -1);
  if (waited <= 0) return;
  alignas(inotify_event) char events[4096];
  while (::read(fd_, events, sizeof events) > 0) {
  }
}

}  // namespace joviad::daemon
