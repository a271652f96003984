#include "platform/thread_kept.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace platform {
namespace {

thread_local ThreadKeptValue<std::string> kept_text;

// Fills the calling thread's kept text; its capacity.
std::size_t fill() {
  kept_text.value.assign(1 << 16, 't');
  return kept_text.value.capacity();
}

// What a thread keeps is let go of on that thread alone, and left usable:
// another thread's kept values stay as they were, and a ThreadKept that is
// gone is not run.
TEST(ThreadKept, LetsGoOfWhatTheCallingThreadKeptOnly) {
  ASSERT_GE(fill(), 1u << 16);
  int gone_runs = 0;
  { ThreadKept gone([&] { ++gone_runs; }); }
  std::promise<void> filled, let_go;
  std::size_t other_before = 0, other_after = 0;
  int other_runs = 0;
  std::thread other([&] {
    ThreadKept counted([&] { ++other_runs; });
    other_before = fill();
    filled.set_value();
    let_go.get_future().wait();
    other_after = kept_text.value.capacity();
  });
  filled.get_future().wait();
  let_go_of_thread_kept();
  let_go.set_value();
  other.join();

  EXPECT_TRUE(kept_text.value.empty());
  EXPECT_LT(kept_text.value.capacity(), 1u << 16);
  EXPECT_EQ(gone_runs, 0);
  EXPECT_EQ(other_after, other_before);
  EXPECT_EQ(other_runs, 0);
  EXPECT_GE(fill(), 1u << 16);
}

}  // namespace
}  // namespace platform
