// The reaper: one thread that polls the wait descriptors of its children
// and an eventfd that tells it about new ones (or that it is to stop or
// finish). Groups left behind by an ended process have no descriptor: while
// one lingers, the thread looks again, soon at first and then less and less
// often, so a group that cannot be emptied does not keep it busy.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "platform/thread.hpp"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFirstGroupLook = std::chrono::milliseconds(20);
constexpr auto kLastGroupLook = std::chrono::milliseconds(1000);

}  // namespace

struct Reaper::State {
  struct Held {
    Child child;
    std::function<void(const WaitStatus&)> ended;  // cleared once called
    bool leader_ended = false;  // its descriptor stays readable: no longer polled
    // How long until the next look at what is left of the group; doubles
    // with each look.
    std::chrono::milliseconds group_look = kFirstGroupLook;
    std::optional<Clock::time_point> next_group_look = std::nullopt;
  };

  explicit State(std::chrono::milliseconds grace) : grace(grace) {}

  const std::chrono::milliseconds grace;
  mutable std::mutex mutex;
  std::condition_variable emptied;
  std::vector<Held> children;
  bool stop = false;
  bool finishing = false;
  // A finish has waited its time: what still held on is not waited for again.
  bool finished = false;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  ~State() {
    if (wake >= 0) ::close(wake);
  }

  void notify() const {
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // One look at every child, with the mutex held: collects what ended,
  // asks what is left of a group (or everything, when finishing) to end,
  // kills what outlived its grace. Returns the status callbacks to call and
  // how long the thread may sleep.
  std::vector<std::pair<std::function<void(const WaitStatus&)>, WaitStatus>> look(int& timeout_ms) {
    std::vector<std::pair<std::function<void(const WaitStatus&)>, WaitStatus>> calls;
    auto now = Clock::now();
    std::optional<Clock::time_point> next;
    auto sooner = [&](Clock::time_point when) { next = next ? std::min(*next, when) : when; };
    for (std::size_t i = children.size(); i-- > 0;) {
      auto& held = children[i];
      auto status = held.child.try_wait();
      if (status && *status && held.ended) calls.emplace_back(std::exchange(held.ended, {}), **status);
      // An error means the status can no longer be collected: only the group is left to watch.
      const bool leader_ended = held.leader_ended = !status || *status;
      if (held.child.all_ended()) {
        children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (finishing || leader_ended) {
        if (!held.child.kill_at()) held.child.terminate(grace);
      }
      // Past the grace every look kills again: a process the group started
      // meanwhile is not spared.
      if (auto kill_at = held.child.kill_at()) {
        if (now >= *kill_at) {
          held.child.kill();
        } else {
          sooner(*kill_at);
        }
      }
      if (leader_ended) {
        if (!held.next_group_look || now >= *held.next_group_look) {
          held.next_group_look = now + held.group_look;
          held.group_look = std::min(held.group_look * 2, kLastGroupLook);
        }
        sooner(*held.next_group_look);
      }
    }
    if (children.empty()) emptied.notify_all();
    if (!next) {
      timeout_ms = -1;
    } else {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
    }
    return calls;
  }

  void run() {
    int timeout_ms = -1;
    for (;;) {
      std::vector<pollfd> fds{{wake, POLLIN, 0}};
      {
        std::lock_guard lock(mutex);
        if (stop) return;
        for (const auto& held : children) {
          if (!held.leader_ended) fds.push_back({held.child.wait_fd(), POLLIN, 0});
        }
      }
      if (::poll(fds.data(), fds.size(), timeout_ms) < 0) continue;  // EINTR: look again
      std::uint64_t drained = 0;
      (void)!::read(wake, &drained, sizeof drained);
      std::vector<std::pair<std::function<void(const WaitStatus&)>, WaitStatus>> calls;
      {
        std::lock_guard lock(mutex);
        if (stop) return;
        calls = look(timeout_ms);
      }
      for (auto& [ended, status] : calls) ended(status);
    }
  }
};

Reaper::Reaper(std::chrono::milliseconds grace)
    : state_(std::make_unique<State>(grace)),
      thread_(start_named_thread("reaper", [state = state_.get()] { state->run(); })) {}

Reaper::~Reaper() {
  if (!state_->finished) finish(state_->grace + std::chrono::seconds(5));
  std::vector<State::Held> left;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    left = std::move(state_->children);
    state_->children.clear();
  }
  state_->notify();
  thread_.join();
  // Destroying what is left kills each group and waits for each process.
}

void Reaper::adopt(Child child, std::function<void(const WaitStatus&)> ended) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stop) return;  // the child's destructor kills and waits
    state_->children.push_back({std::move(child), std::move(ended)});
  }
  state_->notify();
}

std::size_t Reaper::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->children.size();
}

void Reaper::finish(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  state_->finishing = true;
  state_->notify();
  state_->emptied.wait_for(lock, limit, [&] { return state_->children.empty(); });
  state_->finished = true;
}

}  // namespace platform
