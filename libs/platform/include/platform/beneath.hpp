// File operations below a folder that never pass through a symbolic link:
// each path component under the folder is opened with O_NOFOLLOW, so a link
// planted inside (by a sync, another program or a careless user) cannot
// send a write elsewhere. The folder itself is opened as given.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform {

class BeneathFolder {
 public:
  // Opens `root`, then each component of `below` in turn (none may be a
  // link, "." or ".."); missing folders are made when `create` is set,
  // `root` with its missing parents. A link among the components fails with
  // "<path> passes through a symbolic link".
  static std::expected<BeneathFolder, Error> open(const std::filesystem::path& root,
                                                  const std::filesystem::path& below, bool create);
  // The same from this folder.
  std::expected<BeneathFolder, Error> sub(const std::filesystem::path& below, bool create) const;

  BeneathFolder(BeneathFolder&& other) noexcept;
  BeneathFolder& operator=(BeneathFolder&& other) noexcept;
  BeneathFolder(const BeneathFolder&) = delete;
  BeneathFolder& operator=(const BeneathFolder&) = delete;
  ~BeneathFolder();

  // Writes `content` to the sibling `temporary` (created or truncated, never
  // through a link) and renames it over `name`; a link at `name` is
  // replaced, not followed. On failure `name` keeps its content.
  std::expected<void, Error> replace(const std::string& name, const std::string& temporary,
                                     std::string_view content) const;
  // Removes the file `name` (a link is removed, not followed).
  std::expected<void, Error> remove(const std::string& name) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  BeneathFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;  // for error texts
};

}  // namespace platform
