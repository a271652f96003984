// The application object the link receiver runs in: our stand-in for the
// desktop's application services (the shared application with its delegate,
// the event loop, the main dispatch queue and termination).
//
// On Linux links arrive as the process's arguments, the way a desktop file's
// "%u" handler passes them, and nothing can arrive later; a process there has
// no Dock icon or menu bar to hide (the desktop file keeps the handler out of
// menus instead).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.hpp"

namespace joviad::link {

class Application;

// What the application tells its delegate. Both calls come from `run`, on
// the thread that runs it.
class AppDelegate {
 public:
  virtual ~AppDelegate() = default;
  // Once, when the application is up, before any link is delivered.
  virtual void did_finish_launching(Application& app) = 0;
  // The links the application was asked to open, in the order they came.
  virtual void open_urls(Application& app, const std::vector<std::string>& urls) = 0;
};

// Blocks until the monotonic time `deadline` of the application's clock.
using WaitUntil = std::function<void(platform::Clock::MonotonicTime deadline)>;

// The real wait, on the steady clock.
void sleep_until(platform::Clock::MonotonicTime deadline);

class Application {
 public:
  // `arguments` are the process's arguments after the program name; every
  // one that does not start with '-' is a link to open. `clock` and
  // `wait_until` drive the main queue (tests pass a manual clock and a wait
  // that moves it).
  explicit Application(std::vector<std::string> arguments, platform::Clock& clock = platform::real_clock(),
                       WaitUntil wait_until = sleep_until);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Not owned; must outlive `run`.
  void set_delegate(AppDelegate* delegate) { delegate_ = delegate; }
  const std::vector<std::string>& arguments() const { return arguments_; }

  // Runs `block` on the main queue once `delay` has passed on the clock.
  // Blocks due at the same time run in the order they were scheduled.
  void after(std::chrono::nanoseconds delay, std::function<void()> block);
  // Ends the event loop as soon as the running callback or block returns.
  void terminate() { terminated_ = true; }
  bool terminated() const { return terminated_; }

  // The event loop: tells the delegate that launching finished, hands it
  // the links among the arguments (when there are any and it has not ended
  // the application), then runs the main queue's blocks as they come due.
  // Returns once terminated, or when no block is left to wait for.
  void run();

 private:
  struct Scheduled {
    platform::Clock::MonotonicTime due;
    std::uint64_t order;
    std::function<void()> block;
  };

  std::vector<std::string> arguments_;
  platform::Clock& clock_;
  WaitUntil wait_until_;
  AppDelegate* delegate_ = nullptr;
  std::vector<Scheduled> queue_;  // the main queue's pending blocks
  std::uint64_t scheduled_ = 0;   // blocks scheduled so far, for their order
  bool terminated_ = false;
};

}  // namespace joviad::link
