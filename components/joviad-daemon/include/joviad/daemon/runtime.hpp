// The daemon's asynchronous runtime: one io_context served by a few
// threads, and a pool of its own for blocking work.
#pragma once

#include <cstddef>
#include <memory>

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
  boost::asio::thread_pool& blocking();
  // Stops the loop and the pool and joins their threads (idempotent).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace joviad::daemon
