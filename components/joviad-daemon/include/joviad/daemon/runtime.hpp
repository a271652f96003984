// The daemon as a running program: the asynchronous runtime, the host
// proper around its main loop, and the program's start-up.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "joviad/daemon/error.hpp"
#include "joviad/daemon/host.hpp"
#include "joviad/daemon/shared.hpp"
#include "joviad/installer/channel.hpp"
#include "net/tcp.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace joviad::daemon {

// One io_context served by a few threads, and a pool of its own for
// blocking work (file systems, transfers, outside programs).
class Runtime {
 public:
  // `threads` 0: between 2 and 4, after the machine's cores.
  explicit Runtime(std::size_t threads = 0);
  // Stops both and joins their threads; tasks still waiting are dropped.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io();
  boost::asio::thread_pool& blocking();
  // Stops the loop and the pool and joins their threads (idempotent).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What the host proper starts from besides its listener.
struct HostInputs {
  std::vector<protocol::GameMeta> library;
  std::optional<installer::PrewarmHandle> prewarm;
  // Install reports for the night, pumped from a thread of their own.
  std::optional<installer::Receiver<protocol::InstallStatus>> install_status;
  HostStart start;
  HostSeams seams;
  bool web = false;  // JOVIAD_WEB: a lost lobby opens the recovery page
  std::optional<std::filesystem::path> onboarding_file;  // JOVIAD_ONBOARDING_FILE
  // Page origins besides loopback ones that may open a WebSocket.
  std::vector<std::string> allowed_origins;
};

// The host proper: the shared state on a strand of its own, one task per
// connection, and the 1-second and 200-millisecond ticks with the lobby
// watch. It runs on the runtime's threads from `start` on.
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
  // Ends the night as an exit request does: on the next 200-millisecond
  // tick, with every child killed. Any thread.
  void stop();
  // Waits for the end of the night: success, or the error that ended it.
  std::expected<void, Error> wait();

  struct Impl;

 private:
  explicit HostRun(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The program after its arguments were read: start-up, the night, and the
// exit status (1 after "Error: " and the diagnostic on standard error).
// `launcher` starts the games and the lobby.
int daemon_main(const std::vector<std::string>& args, std::shared_ptr<ProcessLauncher> launcher);

}  // namespace joviad::daemon
