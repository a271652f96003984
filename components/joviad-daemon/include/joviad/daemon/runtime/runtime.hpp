// The daemon's asynchronous runtime: one io_context served by a few
// threads, a pool of its own for blocking work, and the few named threads
// that wait on something else; every one of them is joined when it stops.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace joviad::daemon {

// One io_context served by a few threads, and a pool of its own for
// blocking work (file systems, transfers, outside programs).
class Runtime {
 public:
  // `threads` 0: two.
  explicit Runtime(std::size_t threads = 0);
  // Stops both and joins their threads; tasks still waiting are dropped.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io();
  // The one pool for blocking work; coroutines await it through net::on_pool.
  boost::asio::thread_pool& blocking();
  // Runs `work` on the blocking pool once `delay` has passed, timed on the
  // event loop; dropped when the runtime stops first.
  void run_later(std::chrono::milliseconds delay, std::function<void()> work);
  // Keeps a named OS thread of the night's (controller input, a channel's
  // reader): stop() asks it to stop and joins it, before the loop's threads.
  void keep(std::jthread thread);
  // Requested first thing when the runtime stops: network exchanges on the
  // blocking pool that take it end then, instead of holding up the join.
  std::stop_token stopping() const;
  // Stops the loop and the pool and joins their threads (idempotent).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace joviad::daemon
