// The launcher's start-up progress file (JOVIAD_WELCOME_FILE): the progress
// with two decimals, a line feed and the text. Written in place, and only
// when the launcher already created the file.
#pragma once

#include <string_view>

namespace joviad::daemon::welcome {

// Replaces the file's content with the progress line; nothing when the
// variable is unset or the file does not exist. Write failures are ignored.
void step(std::string_view text, float progress);

// Removes the file (the lobby is ready); failures are ignored.
void done();

}  // namespace joviad::daemon::welcome
