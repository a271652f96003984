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

  // Blocks until a watched event came since the last wait returned, or until
  // `timeout` (none: no limit); takes the events that came.
  void wait(std::optional<std::chrono::milliseconds> timeout);

 private:
  explicit ChangeWatch(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace joviad::daemon
