// The threads of this process, counted in /proc/self/task: a test takes the
// count before it makes an owner of threads and checks that destroying the
// owner leaves the same count (every thread it started was joined). Their
// names tell which threads are still there.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

inline std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// What `count()` gives once it is `want`, or what it still gives after a
// second. A joined thread can stay listed in /proc/self/task for a moment:
// join returns when the kernel clears the thread's id, before the task is
// released. A thread that was not joined is still running and stays counted.
template <class Count>
auto settled_at(Count count, decltype(count()) want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto now = count();
  while (now != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    now = count();
  }
  return now;
}

inline std::size_t thread_count_settled_at(std::size_t want) { return settled_at(thread_count, want); }

// The names of this process's threads (as the OS keeps them: at most 15 bytes).
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names.push_back(name);
  }
  return names;
}

}  // namespace test_support
