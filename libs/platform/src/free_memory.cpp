#include "platform/free_memory.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/thread.hpp"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// The trimming thread, started by the first request and stopped when the
// program ends.
class Trimmer {
 public:
  void request() {
    {
      std::lock_guard lock(mutex_);
      if (asked_) return;
      asked_ = true;
      if (!thread_.joinable()) thread_ = start_named_thread("trim-heap", [this](std::stop_token stop) { run(stop); });
    }
    wake_.notify_one();
  }
  unsigned long trims() const {
    std::lock_guard lock(mutex_);
    return trims_;
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    Clock::time_point last{};
    while (wake_.wait(lock, stop, [&] { return asked_; })) {
      // At most one trim every kTrimEvery: what is asked meanwhile waits.
      if (!wake_.wait_until(lock, stop, last + kTrimEvery, [] { return false; })) {
        if (stop.stop_requested()) return;
        asked_ = false;
        lock.unlock();
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
        lock.lock();
        last = Clock::now();
        ++trims_;
      }
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  bool asked_ = false;
  unsigned long trims_ = 0;
  // Declared last: stopped and joined before the rest goes.
  std::jthread thread_;
};

Trimmer& trimmer() {
  static Trimmer one;
  return one;
}

}  // namespace

void map_large_blocks_apart(std::size_t bytes) {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
#else
  (void)bytes;
#endif
}

void return_free_memory_soon() { trimmer().request(); }

unsigned long free_memory_trims() { return trimmer().trims(); }

}  // namespace platform
