// The threads of this process, counted in /proc/self/task: a test takes the
// count before it makes an owner of threads and checks that destroying the
// owner leaves the same count (every thread it started was joined). Their
// names tell which threads are still there.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace test_support {

inline std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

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
