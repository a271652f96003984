#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "joviad/daemon/runtime.hpp"
#include "log_targets.hpp"
#include "platform/thread.hpp"

namespace joviad::daemon {

namespace {

const logging::Logger& log = daemon_log();

constexpr std::size_t kBlockingThreads = 2;

// Two threads carry a night's load: the web server meets its load goal on
// two (bench/local_web). Each further idle thread only adds wake-ups: every
// handler a timer queues wakes one more of them, and an idle night is to
// wake at most five times a second.
constexpr std::size_t kThreads = 2;

}  // namespace

struct Runtime::Impl {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  boost::asio::thread_pool blocking{kBlockingThreads};
  std::vector<std::thread> threads;
};

Runtime::Runtime(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = kThreads;
  for (std::size_t i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([io = &impl_->io] {
      platform::set_current_thread_name("joviad-runtime");
      // A task that throws is a bug; it is logged and the thread goes on.
      while (true) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          log.error({{"error", e.what()}}, "task failed");
        }
      }
    });
  }
}

Runtime::~Runtime() { stop(); }

boost::asio::io_context& Runtime::io() { return impl_->io; }
boost::asio::thread_pool& Runtime::blocking() { return impl_->blocking; }

void Runtime::stop() {
  impl_->work.reset();
  impl_->io.stop();
  for (auto& thread : impl_->threads) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
  impl_->blocking.stop();
  impl_->blocking.join();
}

}  // namespace joviad::daemon
