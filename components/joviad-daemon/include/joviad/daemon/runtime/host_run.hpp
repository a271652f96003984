// The host proper around its main loop: the shared state on a strand of its
// own, one task per connection, and the two ticks.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "joviad/daemon/error.hpp"
#include "joviad/daemon/host/host.hpp"
#include "joviad/daemon/runtime/runtime.hpp"
#include "joviad/daemon/host/shared.hpp"
#include "joviad/daemon/store_link/store_link.hpp"
#include "channel/channel.hpp"
#include "net/tcp.hpp"

namespace joviad::daemon {

// What the host proper starts from besides its listener.
struct HostInputs {
  std::vector<protocol::GameMeta> library;
  std::optional<installer::PrewarmHandle> prewarm;
  // Install reports for the night, pumped from a thread of their own.
  std::optional<channel::Receiver<protocol::InstallStatus>> install_status;
  HostStart start;
  // The player store, opened and loaded; none: the night keeps nothing.
  std::shared_ptr<OpenedStore> store;
  HostSeams seams;
  bool web = false;  // JOVIAD_WEB: a lost lobby opens the recovery page
  // JOVIAD_ONBOARDING_FILE as read at start and as the web server writes it.
  std::shared_ptr<const OnboardingStatus> onboarding;
  // Page origins besides loopback ones that may open a WebSocket.
  std::vector<std::string> allowed_origins;
};

// The host proper: the shared state on a strand of its own, one task per
// connection, and the 1-second and 200-millisecond ticks with the lobby
// watch (the latter only when something pending needs it, or an exit
// request or a child's end asks for it). It runs on the runtime's threads
// from `start` on.
class HostRun {
 public:
  // Reads the listener's address (logged as "joviad daemon listening"),
  // builds the shared state and starts the night.
  static std::expected<std::unique_ptr<HostRun>, Error> start(Runtime& runtime, net::Listener listener,
                                                              HostInputs inputs);
  ~HostRun();
  HostRun(const HostRun&) = delete;
  HostRun& operator=(const HostRun&) = delete;

  // The bound address of the host socket, e.g. "127.0.0.1:40123": what games
  // get as JOVIAD_ADDR.
  const std::string& addr() const;
  // Ends the night as an exit request does: on a tick that comes at once,
  // with every child killed. Any thread.
  void stop();
  // Waits for the end of the night: success, or the error that ended it.
  std::expected<void, Error> wait();

  struct Impl;

 private:
  explicit HostRun(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace joviad::daemon
