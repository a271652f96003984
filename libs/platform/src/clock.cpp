#include "platform/clock.hpp"

namespace platform {

std::int64_t RealClock::wall_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Clock::MonotonicTime RealClock::monotonic() const { return std::chrono::steady_clock::now(); }

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

}  // namespace platform
