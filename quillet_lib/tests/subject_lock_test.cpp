/*
 * Checks a table of locks keyed by text: one key admits one holder, other keys go on undisturbed,
 * and idle entries are removed once the table has grown past its limit. Blocking is shown by a
 * short wait that must time out, and progress by a long wait that must not.
 */
#include "quillet/base/subject_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>

namespace quillet {
namespace {

TEST(SubjectLocks, SameKeyWaitsDifferentKeysDoNot) {
  SubjectLocks locks;
  // Kept in an optional so that the test can choose the moment of release.
  auto first = std::make_optional(locks.lock("a"));
  std::atomic<bool> got{false};
  auto waiter = std::async(std::launch::async, [&] {
    auto g = locks.lock("a");
    got = true;
  });
  auto other = std::async(std::launch::async, [&] { auto g = locks.lock("b"); });
  EXPECT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(got);
  // Must come before waiter.get(), which would otherwise wait forever.
  first.reset();
  waiter.get();
  EXPECT_TRUE(got);
}

TEST(SubjectLocks, PrunesIdleEntriesPastTheLimit) {
  SubjectLocks locks;
  // Each guard is a temporary that is released at the end of its statement, so the entries left
  // behind are idle.
  for (int i = 0; i < 1024; ++i) locks.lock("k" + std::to_string(i));
  locks.lock("one-more");  // 1024 entries before: nothing pruned
  EXPECT_EQ(locks.size(), 1025u);
  // Now 1025 entries are found, more than 1024, so the idle ones go and only the new key remains.
  locks.lock("new");
  EXPECT_EQ(locks.size(), 1u);

  SubjectLocks held_table;
  auto held = held_table.lock("held");
  for (int i = 0; i < 1024; ++i) held_table.lock("k" + std::to_string(i));
  held_table.lock("new");
  // The held entry and the new one: 1024 idle keys were removed around the held one.
  EXPECT_EQ(held_table.size(), 2u);
  // Had the held entry been dropped, this would get a fresh lock for the same key and not wait.
  auto blocked = std::async(std::launch::async, [&] { auto g = held_table.lock("held"); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  { auto release = std::move(held); }
  blocked.get();
}

// A std::mutex must be unlocked by the thread that locked it, so a guard that can move between
// threads needs another kind of lock.
TEST(SubjectLocks, AGuardMayBeReleasedOnAnotherThread) {
  SubjectLocks locks;
  auto guard = std::make_optional(locks.lock("k"));
  // The holder hands its guard to a worker, which releases it there.
  std::async(std::launch::async, [g = std::move(*guard)]() mutable { auto released = std::move(g); }).get();
  // Destroys the guard that was moved from, which must not release the key a second time.
  guard.reset();
  auto again = std::async(std::launch::async, [&] { auto g = locks.lock("k"); });
  EXPECT_EQ(again.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace quillet
