// Services of the computer the host runs on that the night only asks for:
// the front application (noted before a launch and given the screen back
// afterwards), the host's music player and the browser. On Linux they do
// nothing but show the recovery page; tests record the calls.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "joviad/daemon/error.hpp"
#include "joviad/protocol/vote.hpp"

namespace joviad::daemon {

class HostServices {
 public:
  virtual ~HostServices() = default;
  // The process id of the frontmost application, or none.
  virtual std::optional<int> frontmost_pid() = 0;
  // Brings that application back to the front when it runs and is not active.
  virtual void restore_frontmost(int pid) = 0;
  // Controls the named music application; the outcome is the service's to log.
  virtual void control_music(const std::string& application, protocol::MediaAction action) = 0;
  // Tells the last known music player to play.
  virtual void resume_last_music() = 0;
  // Opens the lobby recovery page in the host's browser.
  virtual std::expected<void, Error> open_recovery() = 0;
};

// The services of this platform: no front application and no music player
// to control; the recovery page is shown through the local web server's
// browser hand-off.
std::shared_ptr<HostServices> platform_services();

// Runs work once a delay has passed, away from the shared state (the work
// must not touch it). The runtime's: timed on the event loop, run on the
// blocking pool (Runtime::run_later).
using RunLater = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

}  // namespace joviad::daemon
