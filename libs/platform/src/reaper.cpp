// The reaper: one thread that polls the wait descriptors of its children
// and an eventfd that tells it about new ones (or that it is to stop).
#include <cstdint>
#include <mutex>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "platform/thread.hpp"

namespace platform {

struct Reaper::State {
  mutable std::mutex mutex;
  std::vector<Child> children;
  bool stop = false;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  ~State() {
    if (wake >= 0) ::close(wake);
  }

  void notify() const {
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  void run() {
    for (;;) {
      std::vector<pollfd> fds{{wake, POLLIN, 0}};
      {
        std::lock_guard lock(mutex);
        if (stop) return;
        for (const auto& child : children) fds.push_back({child.wait_fd(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR: look again
      std::uint64_t drained = 0;
      (void)!::read(wake, &drained, sizeof drained);
      std::lock_guard lock(mutex);
      if (stop) return;
      // Children are only appended elsewhere, so the polled ones keep their
      // places; walk back to erase safely.
      for (std::size_t i = fds.size() - 1; i >= 1; --i) {
        if (fds[i].revents == 0) continue;
        auto& child = children[i - 1];
        auto status = child.try_wait();
        // An error means the status can no longer be collected: drop it too.
        if (!status || *status) children.erase(children.begin() + static_cast<std::ptrdiff_t>(i - 1));
      }
    }
  }
};

Reaper::Reaper()
    : state_(std::make_unique<State>()),
      thread_(start_named_thread("reaper", [state = state_.get()] { state->run(); })) {}

Reaper::~Reaper() {
  std::vector<Child> left;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    left = std::move(state_->children);
    state_->children.clear();
  }
  state_->notify();
  thread_.join();
  for (auto& child : left) child.kill();
  // Destroying `left` waits for each of them.
}

void Reaper::adopt(Child child) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stop) return;  // the child's destructor kills and waits
    state_->children.push_back(std::move(child));
  }
  state_->notify();
}

std::size_t Reaper::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->children.size();
}

}  // namespace platform
