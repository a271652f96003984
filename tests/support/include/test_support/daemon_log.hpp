// Reading what a daemon started by a test wrote: the address its "listening"
// line announces (the daemon binds port 0 in tests). Whole files: read_all.
#pragma once

#include <optional>
#include <sstream>
#include <string>

#include "test_support/temp_dir.hpp"

namespace test_support {

// The value of the field `addr` on the line that announces the listener.
inline std::optional<std::string> listening_addr(const std::string& log) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("listening") == std::string::npos) continue;
    auto at = line.find(" addr=");
    if (at == std::string::npos) continue;
    auto value = line.substr(at + 6, line.find(' ', at + 6) - (at + 6));
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

}  // namespace test_support
