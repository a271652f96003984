#include "platform/atomic_file.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "platform/disk_waits.hpp"
#include "platform/random.hpp"

namespace platform {
namespace {

// Closes the descriptor and removes the temporary unless dismissed.
class TemporaryGuard {
 public:
  TemporaryGuard(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TemporaryGuard() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryGuard(const TemporaryGuard&) = delete;
  TemporaryGuard& operator=(const TemporaryGuard&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor; false (errno set) when close reports an error.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  void keep() { path_.clear(); }

 private:
  std::string path_;
  int fd_;
};

std::expected<void, Error> write_all(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno("could not write " + path));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, Error> sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno("could not open the folder " + folder.string()));
  int rc = ::fsync(fd);
  int code = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(Error::from_errno("could not sync the folder " + folder.string(), code));
  return {};
}

}  // namespace

std::expected<void, Error> replace_file(const std::filesystem::path& target, std::string_view content,
                                        const ReplaceOptions& options) {
  check_disk_wait();
  if (!target.has_filename()) {
    return std::unexpected(Error{ErrorKind::invalid_input, 0, "no file name in " + target.string()});
  }
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";

  // A hidden sibling with a random suffix, created exclusively: concurrent
  // writers (threads or processes) each get their own.
  mode_t create_mode = options.mode.value_or(0666);
  int fd = -1;
  std::string temporary;
  if (options.temporary) {
    temporary = options.temporary->native();
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, create_mode);
    if (fd < 0) return std::unexpected(Error::from_errno("could not create " + temporary));
  }
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = (folder / fmt::format(".{}.{:016x}.tmp", target.filename().native(), os_random().next_u64())).native();
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
    if (fd < 0 && (errno != EEXIST || attempt >= 8)) {
      return std::unexpected(Error::from_errno("could not create a temporary file beside " + target.string()));
    }
  }
  TemporaryGuard guard(temporary, fd);

  // open() applies the umask; an asked-for mode is set exactly.
  if (options.mode && ::fchmod(fd, *options.mode) != 0) {
    return std::unexpected(Error::from_errno("could not set the mode of " + temporary));
  }
  if (auto written = write_all(fd, content, temporary); !written) return written;
  if (::fsync(fd) != 0) return std::unexpected(Error::from_errno("could not sync " + temporary));
  if (!guard.close()) return std::unexpected(Error::from_errno("could not close " + temporary));
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return std::unexpected(Error::from_errno("could not move the new content into " + target.string()));
  }
  guard.keep();
  // The new name is in place; syncing the folder makes the rename survive a crash.
  return sync_folder(folder);
}

}  // namespace platform
