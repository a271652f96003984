/*
 * Describes a game's build by its launch spec as JSON and its executable's size and modification
 * time.
 */
#include "joviad/daemon/host/build_stamp.hpp"

#include <filesystem>

#include <sys/stat.h>

#include "joviad/protocol/codecs/json.hpp"

namespace joviad::daemon {

namespace fs = std::filesystem;

std::optional<BuildStamp> BuildStamp::of(const protocol::LaunchSpec& spec) {
  fs::path executable(spec.command);
  if (executable.is_relative() && spec.cwd) {
    fs::path joined = fs::path(*spec.cwd) / executable;
    std::error_code ec;
    // Otherwise the command stays relative to the daemon's own working directory; stat does not
    // search PATH.
    if (fs::exists(joined, ec)) executable = joined;
  }
  struct stat info {};
  if (::stat(executable.c_str(), &info) != 0) return std::nullopt;
  BuildStamp stamp;
  stamp.spec = protocol::write_json(spec);
  // Nanoseconds in one number: 2 s and 5 ns become 2000000005.
  stamp.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  return stamp;
}

}  // namespace joviad::daemon
