// Path checks shared by the host's game folders.
#pragma once

#include <filesystem>

namespace joviad::daemon {

// Whether `path` lies at or below `folder`, compared by whole components (so
// "games/racer-2" is not within "games/racer").
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace joviad::daemon
