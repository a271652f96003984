// Sleeping until a file or folder changes, through inotify: the gamepad
// backends wait on it while nothing can have happened, instead of looking
// again many times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>

namespace joviad::daemon {

class ChangeWatch {
 public:
  struct Target {
    std::filesystem::path path;
    std::uint32_t events;  // inotify event bits (IN_MODIFY, IN_CREATE, ...)
  };
  // Watches every target that can be watched; none when not one can.
  static std::unique_ptr<ChangeWatch> open(std::initializer_list<Target> targets);
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Blocks until a watched event came since the last wait returned, until
  // `timeout` (none: no limit) or until `stop` is requested; takes the
  // events that came.
  void wait(std::optional<std::chrono::milliseconds> timeout, std::stop_token stop = {});

 private:
  ChangeWatch(int fd, int wake) : fd_(fd), wake_(wake) {}
  int fd_;
  // Written when a waiter's stop is requested, so the wait wakes at once.
  int wake_;
};

}  // namespace joviad::daemon
