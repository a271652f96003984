// The launcher's start-up progress file (JOVIAD_WELCOME_FILE): the progress
// with two decimals, a line feed and the text. Replaced whole, and only
// when the launcher already created the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace joviad::daemon::welcome {

// Replaces the file's content with the progress line; nothing when there is
// no file (none named, or it does not exist). A write failure is logged and
// otherwise ignored.
void step(const std::optional<std::filesystem::path>& file, std::string_view text, float progress);

// Removes the file (the lobby is ready); failures are ignored.
void done(const std::optional<std::filesystem::path>& file);

}  // namespace joviad::daemon::welcome
