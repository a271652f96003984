// The folder a fuzz program works in for its whole run: <top>/<prefix>.<pid>
// in /dev/shm (else /tmp), made empty. libFuzzer ends a run without running
// destructors, so folders of earlier runs whose process is gone are removed
// here first.
//
//   static const std::filesystem::path dir = test_support::fuzz_folder("installer_extract_fuzz");
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace test_support {

inline std::filesystem::path fuzz_folder(std::string_view program) {
  namespace fs = std::filesystem;
  const fs::path top = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  const std::string prefix = std::string(program) + ".";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(top, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ec);
  }
  const fs::path dir = top / (prefix + std::to_string(getpid()));
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  return dir;
}

}  // namespace test_support
