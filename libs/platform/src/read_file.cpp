/*
 * Loads a whole file, either copied into a string or mapped read-only into memory, and refuses one
 * larger than the caller's limit. Both ways turn a failed system call into an Error and close the
 * descriptor before they return. A MappedFile then owns its mapping alone: moving hands it over,
 * and the destructor unmaps it.
 */
#include "platform/read_file.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::expected<std::string, Error> read_file(const std::filesystem::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno("could not open " + path.string()));
  std::string bytes;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may overwrite errno.
      int code = errno;
      ::close(fd);
      return std::unexpected(Error::from_errno("could not read " + path.string(), code));
    }
    if (n == 0) break;
    // Checked before appending, so bytes never outgrows limit; a file of exactly limit bytes
    // passes.
    if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return std::unexpected(Error::from_errno("could not read " + path.string(), EFBIG));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace platform

namespace platform {

std::expected<MappedFile, Error> MappedFile::open(const std::filesystem::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno("could not open " + path.string()));
  struct ::stat status {};
  if (::fstat(fd, &status) != 0) {
    int code = errno;
    ::close(fd);
    return std::unexpected(Error::from_errno("could not read " + path.string(), code));
  }
  if (S_ISDIR(status.st_mode) || static_cast<std::size_t>(status.st_size) > limit) {
    ::close(fd);
    return std::unexpected(Error::from_errno("could not read " + path.string(), S_ISDIR(status.st_mode) ? EISDIR : EFBIG));
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  // mmap refuses a length of zero, so an empty file becomes a null mapping, which the destructor
  // skips.
  if (size == 0) {
    ::close(fd);
    return MappedFile(nullptr, 0);
  }
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // A mapping outlives its descriptor, so the file can be closed at once; errno is saved first and
  // matters only if mmap failed.
  int code = errno;
  ::close(fd);
  if (data == MAP_FAILED) return std::unexpected(Error::from_errno("could not read " + path.string(), code));
  return MappedFile(data, size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // The old mapping goes first, or its address would be lost; the self-check keeps a move onto
    // itself from unmapping what it holds.
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

}  // namespace platform
