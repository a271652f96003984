// Reading what a daemon started by a test wrote: whole files, and the address
// its "listening" line announces (the daemon binds port 0 in tests).
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace test_support {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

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
