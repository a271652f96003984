// The identity of a game build: its launch command and the size and
// modification time of the file it starts. A held game whose stamp changed
// is a new build and may be warmed again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "joviad/protocol/launch.hpp"

namespace joviad::daemon {

struct BuildStamp {
  std::string spec;                       // the launch command as compact JSON
  std::optional<std::int64_t> modified;   // nanoseconds of the file's modification time
  std::uint64_t size = 0;

  // None when the executable cannot be examined. A relative command is
  // looked for in the working folder when it exists there.
  static std::optional<BuildStamp> of(const protocol::LaunchSpec& spec);

  friend bool operator==(const BuildStamp&, const BuildStamp&) = default;
};

}  // namespace joviad::daemon
