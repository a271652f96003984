#include "platform/file_lock.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform {

std::expected<FileLock, Error> FileLock::try_lock(const std::filesystem::path& path) {
  // A fresh open file description per lock: flock locks belong to the
  // description, so a second lock in this same process conflicts as well.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return std::unexpected(Error::from_errno("could not open the lock file " + path.string()));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    if (code == EINTR) continue;
    ::close(fd);
    if (code == EWOULDBLOCK) {
      return std::unexpected(Error{ErrorKind::locked, code, path.string() + " is locked by another user of the file"});
    }
    return std::unexpected(Error::from_errno("could not lock " + path.string(), code));
  }
  return FileLock(path, fd);
}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  // Closing the only descriptor of the description drops the lock.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace platform
