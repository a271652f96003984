#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "joviad/daemon/runtime/runtime.hpp"
#include "log_targets.hpp"
#include "platform/thread.hpp"

namespace joviad::daemon {

namespace {

const logging::Logger& log = daemon_log();

// The one pool for blocking work: file systems, outside programs, and the
// cloud bridge's and live control's HTTP exchanges (a poll, a ticket request
// and a remote request can be in flight at once, each up to its time limit).
constexpr std::size_t kBlockingThreads = 6;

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
  std::mutex kept_mutex;
  std::vector<std::jthread> kept;
  std::stop_source stopping;
};

Runtime::Runtime(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = kThreads;
  // The io_context's signal service is made here, before any thread runs:
  // asio makes a service outside its registry's lock, and two threads making
  // the first signal sets at once make two, of which the one thrown away
  // takes the signals' pipe out of the loop's poll as it goes. No signal,
  // SIGTERM included, would be seen again.
  { boost::asio::signal_set makes_the_service(impl_->io); }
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

void Runtime::run_later(std::chrono::milliseconds delay, std::function<void()> work) {
  auto timer = std::make_shared<boost::asio::steady_timer>(impl_->io, delay);
  timer->async_wait([timer, &pool = impl_->blocking, work = std::move(work)](boost::system::error_code ec) mutable {
    if (!ec) boost::asio::post(pool, std::move(work));
  });
}

void Runtime::keep(std::jthread thread) {
  if (!thread.joinable()) return;
  std::lock_guard lock(impl_->kept_mutex);
  impl_->kept.push_back(std::move(thread));
}

std::stop_token Runtime::stopping() const { return impl_->stopping.get_token(); }

void Runtime::stop() {
  impl_->stopping.request_stop();
  std::vector<std::jthread> kept;
  {
    std::lock_guard lock(impl_->kept_mutex);
    kept.swap(impl_->kept);
  }
  for (auto& thread : kept) thread.request_stop();
  kept.clear();  // joins them
  impl_->work.reset();
  impl_->io.stop();
  for (auto& thread : impl_->threads) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
  impl_->blocking.stop();
  impl_->blocking.join();
}

}  // namespace joviad::daemon
