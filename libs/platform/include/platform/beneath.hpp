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

// Whether `text` holds a byte below 0x20 (NUL, line breaks, the other C0
// controls): such a path names no file anything here makes or hands out.
bool has_control_byte(std::string_view text);

// Whether `name` can stand as one entry of a folder and mean just that
// entry: not empty, not "." or "..", no "/" and no control byte below 0x20.
// The kernel reads a name only up to its first NUL, so "..\0" would open
// the parent and "a\0b" would name "a"; the other control bytes are refused
// with it, as no file a player or a package means to make carries them.
bool is_plain_name(std::string_view name);

class BeneathFolder {
 public:
  // Opens `root`, then each component of `below` in turn (each must be a
  // plain name and not a link); missing folders are made when `create` is
  // set, `root` with its missing parents. A link among the components fails
  // with "<path> passes through a symbolic link", a component that is no
  // plain name with "<path> is not a plain folder name", a `root` holding a
  // NUL with "<root> holds a NUL byte".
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
  // through a link) and renames it over `name`, as replace_file does: the
  // temporary synced before the rename, the folder after it. A link at
  // `name` is replaced, not followed. On failure `name` keeps its content.
  // Both names must be plain names.
  std::expected<void, Error> replace(const std::string& name, const std::string& temporary,
                                     std::string_view content) const;
  // Removes the file `name`, a plain name (a link is removed, not followed).
  std::expected<void, Error> remove(const std::string& name) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  BeneathFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;  // for error texts
};

}  // namespace platform
