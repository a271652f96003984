// Small file reads shared by the host's file protocols.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace joviad::daemon {

// The whole file, or none when it cannot be read or is longer than `limit`
// bytes.
std::optional<std::string> read_file_limited(const std::filesystem::path& path, std::size_t limit);

// The whole file, or none when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Whether `path` lies at or below `folder`, compared by whole components (so
// "games/racer-2" is not within "games/racer").
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace joviad::daemon
