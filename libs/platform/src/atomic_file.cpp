/*
 * Replaces a file's content so that whoever opens the name finds either the old bytes or the new
 * ones, never half a write. replace_at fills a temporary, syncs and closes it, renames it over the
 * target and then syncs the folder. That order matters: a rename before the sync could leave the
 * name with missing data after a crash. Relative paths are resolved against the folder descriptor
 * `at`, for which replace_file passes the working folder. TemporaryGuard cleans up on each early
 * return after the temporary is open.
 */
#include "platform/atomic_file.hpp"

#include "replace_at.hpp"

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
  TemporaryGuard(int at, std::string path, int fd) : at_(at), path_(std::move(path)), fd_(fd) {}
  ~TemporaryGuard() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlinkat(at_, path_.c_str(), 0);
  }
  TemporaryGuard(const TemporaryGuard&) = delete;
  TemporaryGuard& operator=(const TemporaryGuard&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor; false (errno set) when close reports an error.
  bool close() {
    int fd = fd_;
    // Cleared before the call, so the destructor cannot close the same number again, when another
    // thread may already have been given it.
    fd_ = -1;
    return ::close(fd) == 0;
  }
  void keep() { path_.clear(); }

 private:
  int at_;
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
    // write may take fewer bytes than asked: after 4096 of 10000, the loop goes on with the
    // remaining 5904.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, Error> sync_folder(int at, const std::filesystem::path& folder, const std::string& shown) {
  int fd = ::openat(at, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno("could not open the folder " + shown));
  int rc = ::fsync(fd);
  int code = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(Error::from_errno("could not sync the folder " + shown, code));
  return {};
}

}  // namespace

std::expected<void, Error> replace_file(const std::filesystem::path& target, std::string_view content,
                                        const ReplaceOptions& options) {
  return replace_at(AT_FDCWD, {}, target, content, options);
}

std::expected<void, Error> replace_at(int at, const std::filesystem::path& shown, const std::filesystem::path& target,
                                      std::string_view content, const ReplaceOptions& options) {
  check_disk_wait();
  const std::string shown_target = (shown / target).string();
  if (!target.has_filename()) {
    return std::unexpected(Error{ErrorKind::invalid_input, 0, "no file name in " + shown_target});
  }
  std::filesystem::path folder = target.parent_path();
  // For a target `a.txt` parent_path is empty, and openat needs a name for the folder itself.
  if (folder.empty()) folder = ".";

  // A hidden sibling with a random suffix, created exclusively: concurrent
  // writers (threads or processes) each get their own.
  mode_t create_mode = options.mode.value_or(0666);
  int fd = -1;
  std::string temporary;
  if (options.temporary) {
    temporary = options.temporary->native();
    // Without O_EXCL a leftover under this name is truncated and reused, so writers that run at
    // once must not share a name.
    fd = ::openat(at, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, create_mode);
    if (fd < 0) return std::unexpected(Error::from_errno("could not create " + (shown / temporary).string()));
  }
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = (folder / fmt::format(".{}.{:016x}.tmp", target.filename().native(), os_random().next_u64())).native();
    fd = ::openat(at, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
    // Only a name clash is retried: attempts 0 to 8 make nine tries, and another error ends the
    // loop at once.
    if (fd < 0 && (errno != EEXIST || attempt >= 8)) {
      return std::unexpected(Error::from_errno("could not create a temporary file beside " + shown_target));
    }
  }
  TemporaryGuard guard(at, temporary, fd);
  const std::string shown_temporary = (shown / temporary).string();

  // open() applies the umask; an asked-for mode is set exactly.
  if (options.mode && ::fchmod(fd, *options.mode) != 0) {
    return std::unexpected(Error::from_errno("could not set the mode of " + shown_temporary));
  }
  if (auto written = write_all(fd, content, shown_temporary); !written) return written;
  if (::fsync(fd) != 0) return std::unexpected(Error::from_errno("could not sync " + shown_temporary));
  if (!guard.close()) return std::unexpected(Error::from_errno("could not close " + shown_temporary));
  if (::renameat(at, temporary.c_str(), at, target.c_str()) != 0) {
    return std::unexpected(Error::from_errno("could not move the new content into " + shown_target));
  }
  // The temporary's name is gone after the rename, so the guard must not unlink it. From here on a
  // failed folder sync is reported although the target already holds the new content.
  guard.keep();
  // The new name is in place; syncing the folder makes the rename survive a crash.
  return sync_folder(at, folder, (folder == "." && !shown.empty() ? shown : shown / folder).string());
}

}  // namespace platform
