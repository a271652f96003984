// How the daemon starts a game's or the lobby's process.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace joviad::protocol {

// Program, arguments, working folder and extra environment of a process.
// Nothing is validated: every text is stored and written as given. A present
// but empty `cwd` differs from an absent one and is written back.
struct LaunchSpec {
  std::string command{};
  std::vector<std::string> args{};
  std::optional<std::string> cwd{};
  std::map<std::string, std::string> env{};  // ascending byte order of names

  friend bool operator==(const LaunchSpec&, const LaunchSpec&) = default;
};

}  // namespace joviad::protocol
