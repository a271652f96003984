// The clock seam. Code that reads the time takes a `Clock&` (default
// `real_clock()`), so tests can drive time with a `ManualClock`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform {

class Clock {
 public:
  using MonotonicTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Wall time in milliseconds since the Unix epoch (may jump).
  virtual std::int64_t wall_ms() const = 0;
  // Monotonic time for durations and deadlines; never goes back.
  virtual MonotonicTime monotonic() const = 0;
};

class RealClock final : public Clock {
 public:
  std::int64_t wall_ms() const override;
  MonotonicTime monotonic() const override;
};

// The process's real clock (one shared instance; thread-safe).
Clock& real_clock();

// A clock that moves only when told. Thread-safe: reads and moves may come
// from different threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t wall_ms = 1'700'000'000'000) : wall_ms_(wall_ms) {}

  std::int64_t wall_ms() const override { return wall_ms_.load(); }
  MonotonicTime monotonic() const override {
    return MonotonicTime(std::chrono::nanoseconds(mono_ns_.load()));
  }

  // Moves both the wall and the monotonic time forward.
  void advance(std::chrono::nanoseconds by) {
    mono_ns_ += by.count();
    wall_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(by).count();
  }
  // Sets the wall time only (as a clock change would); monotonic time stays.
  void set_wall_ms(std::int64_t wall_ms) { wall_ms_ = wall_ms; }

 private:
  std::atomic<std::int64_t> wall_ms_;
  std::atomic<std::int64_t> mono_ns_ = 0;
};

}  // namespace platform
