// Waiting in a test for something another thread or process brings about:
//
//   ASSERT_TRUE(test_support::eventually([&] { return server.requests() == 2; }));
//
// asks `done` again every `poll` until it holds or `patience` is used up, and
// says whether it held; it never waits longer than it must.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

template <class Done>
bool eventually(Done done, std::chrono::milliseconds patience = std::chrono::seconds(20),
                std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace test_support
