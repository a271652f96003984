/*
 * Reads the system's wall and steady clocks and works out second boundaries.
 */
#include "platform/clock.hpp"
#include "platform/ticks.hpp"

namespace platform {

std::int64_t RealClock::wall_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Clock::MonotonicTime RealClock::monotonic() const { return std::chrono::steady_clock::now(); }

// The result is strictly later than `now`: both 12.0 s and 12.3 s give 13 s, counted from the
// clock's epoch.
std::chrono::steady_clock::time_point next_whole_second(std::chrono::steady_clock::time_point now) {
  auto whole = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
  return std::chrono::steady_clock::time_point(whole + std::chrono::seconds(1));
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

}  // namespace platform
