// A failure that can repeat many times a second (every save while the disk
// is full) is told in two lines, not one per failure: one when the first
// failure of a streak happens, one with the count once an attempt works
// again. The caller writes both lines; a Streak only says when.
//
//   if (streak.failed()) log.warn({{"error", e}}, "could not save ...");
//   if (auto failed = streak.worked()) log.info({{"failed", failed}}, "saving works again");
#pragma once

#include <atomic>
#include <cstdint>

namespace logging {

class Streak {
 public:
  // Counts a failure; true when it starts a streak (the one to log).
  bool failed() { return failures_.fetch_add(1, std::memory_order_relaxed) == 0; }
  // Ends a streak: the number of failures it had, 0 when none was under way.
  std::uint64_t worked() { return failures_.exchange(0, std::memory_order_relaxed); }
  // Failures since the streak started.
  std::uint64_t failing() const { return failures_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> failures_ = 0;
};

}  // namespace logging
