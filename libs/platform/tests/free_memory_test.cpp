#include "platform/free_memory.hpp"

#include <gtest/gtest.h>

#include "test_support/eventually.hpp"

namespace platform {
namespace {

// However often it is asked, the heap is trimmed off the caller's thread and
// at most once every kTrimEvery; a request made meanwhile is not lost.
TEST(FreeMemory, TrimsOnItsOwnThreadAtMostOnceEveryFewSeconds) {
  const unsigned long before = free_memory_trims();
  return_free_memory_soon();
  ASSERT_TRUE(test_support::eventually([&] { return free_memory_trims() == before + 1; }));
  const auto asked = std::chrono::steady_clock::now();
  for (int i = 0; i < 10000; ++i) return_free_memory_soon();
  EXPECT_EQ(free_memory_trims(), before + 1);
  ASSERT_TRUE(test_support::eventually([&] { return free_memory_trims() == before + 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kTrimEvery - std::chrono::seconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(free_memory_trims(), before + 2);
}

}  // namespace
}  // namespace platform
