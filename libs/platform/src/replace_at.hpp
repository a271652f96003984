// The one durable whole-file replace, relative to a folder descriptor: what
// replace_file does by path and BeneathFolder::replace does below its folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/atomic_file.hpp"
#include "platform/error.hpp"

namespace platform {

// replace_file's steps, with `target` and `options.temporary` opened
// relative to the folder `at` (a descriptor, or AT_FDCWD for paths) and
// never through a link at their last part; `shown` is the folder `at` names,
// for error texts. The folder synced at the end is `target`'s, opened
// relative to `at` too.
std::expected<void, Error> replace_at(int at, const std::filesystem::path& shown, const std::filesystem::path& target,
                                      std::string_view content, const ReplaceOptions& options);

}  // namespace platform
