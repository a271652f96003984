// The threads of this process, counted in /proc/self/task: a test takes the
// count before it makes an owner of threads and checks that destroying the
// owner leaves the same count (every thread it started was joined).
#pragma once

#include <cstddef>
#include <filesystem>

namespace test_support {

inline std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

}  // namespace test_support
