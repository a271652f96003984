// Clock, random source and thread names.
#include <array>
#include <chrono>

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/ticks.hpp"
#include "platform/thread.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(1'000);
  Clock& seam = clock;
  auto start = seam.monotonic();
  clock.advance(1500ms);
  EXPECT_EQ(seam.wall_ms(), 2'500);
  EXPECT_EQ(seam.monotonic() - start, 1500ms);
  clock.set_wall_ms(0);  // a clock change moves wall time only
  EXPECT_EQ(seam.wall_ms(), 0);
  EXPECT_EQ(seam.monotonic() - start, 1500ms);

  // The real clock is in the same epoch as the system clock.
  auto system_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::abs(real_clock().wall_ms() - system_ms), 5'000);
}

// Once-a-second work meets on the whole seconds of the monotonic clock; a
// time on a whole second gets the next one, never itself.
TEST(Clock, NextWholeSecondIsStrictlyLater) {
  using Time = std::chrono::steady_clock::time_point;
  const std::pair<Time, Time> cases[] = {
      {Time(0s), Time(1s)},
      {Time(41s + 1ns), Time(42s)},
      {Time(41s + 999ms), Time(42s)},
      {Time(42s), Time(43s)},
  };
  for (const auto& [now, next] : cases) EXPECT_EQ(next_whole_second(now), next) << now.time_since_epoch().count();
}

TEST(Random, SeededSourceRepeatsAndOsSourceFills) {
  SeededRandom a(42), b(42), c(43);
  std::array<std::uint8_t, 13> x{}, y{}, z{};
  a.fill(x);
  b.fill(y);
  c.fill(z);
  EXPECT_EQ(x, y);
  EXPECT_NE(x, z);
  for (int i = 0; i < 100; ++i) EXPECT_LT(a.below(7), 7u);
  EXPECT_EQ(a.below(0), 0u);

  std::array<std::uint8_t, 32> r{}, s{};
  os_random().fill(r);
  os_random().fill(s);
  EXPECT_NE(r, s);
  EXPECT_NE(random_array<32>(), random_array<32>());
  std::array<std::uint8_t, 1000> big{};
  os_random().fill(big);
  EXPECT_NE(big, decltype(big){});
}

TEST(Thread, NamesAreSetAndCutToFifteenBytes) {
  EXPECT_EQ(thread_name_for_os("durable-flush"), "durable-flush");
  EXPECT_EQ(thread_name_for_os("gamepad-input-thread"), "gamepad-input-t");
  // "gamepad-input-é": the é would straddle byte 15, so it is dropped whole.
  EXPECT_EQ(thread_name_for_os("gamepad-input-\xC3\xA9"), "gamepad-input-");

  std::string seen, seen_with_stop;
  start_named_thread("gamepad-input-thread", [&] { seen = current_thread_name(); }).join();
  start_named_thread("flush", [&](std::stop_token stop, int n) {
    seen_with_stop = current_thread_name() + (stop.stop_requested() ? "" : std::to_string(n));
  }, 7).join();
  EXPECT_EQ(seen, "gamepad-input-t");
  EXPECT_EQ(seen_with_stop, "flush7");
}

}  // namespace
}  // namespace platform
