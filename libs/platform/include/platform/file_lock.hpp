// An exclusive advisory lock on a file (flock). Two locks on the same file
// conflict whether they are taken by two processes or twice within one
// process, since each lock opens the file anew. The lock is released when the
// object is destroyed (or the process ends). The descriptor is close-on-exec,
// so child processes do not inherit the lock.
#pragma once

#include <expected>
#include <filesystem>

#include "platform/error.hpp"

namespace platform {

class FileLock {
 public:
  // Opens (creating with mode 0600 when missing) and locks `path` without
  // waiting. A lock held elsewhere gives an error of kind `locked`:
  // "<path> is locked by another user of the file".
  static std::expected<FileLock, Error> try_lock(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  FileLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void release();

  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace platform
