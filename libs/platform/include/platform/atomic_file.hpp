// Whole-file replacement: readers see either the old content or the complete
// new content, never a mix, also across a crash.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

#include "platform/error.hpp"

namespace platform {

struct ReplaceOptions {
  // The new file's permission bits, set exactly (e.g. 0600 for secrets) on the
  // temporary before any content is written. Without it: 0666 less the umask.
  std::optional<mode_t> mode{};
  // A fixed temporary (a sibling in the same folder, e.g. resume.tmp beside
  // resume.json) in place of a unique one: an existing file of that name is
  // truncated and takes the mode. Callers that name one write the target
  // from one place at a time.
  std::optional<std::filesystem::path> temporary{};
};

// Writes `content` to a fresh temporary sibling of `target` (a unique name
// in the same folder, created exclusively with the final mode, unless the
// options name the temporary), fsyncs it,
// renames it over `target` and fsyncs the folder. On any failure before the
// rename the temporary is removed and `target` is unchanged. Concurrent
// callers never share a temporary; the last rename wins. A symbolic link at
// `target` is replaced, not followed. An error from the final folder sync
// means the new content is in place but might not survive a crash.
// It waits for the disk: never call it in a NoDiskWaits section.
std::expected<void, Error> replace_file(const std::filesystem::path& target, std::string_view content,
                                        const ReplaceOptions& options = {});

}  // namespace platform
