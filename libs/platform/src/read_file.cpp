#include "platform/read_file.hpp"

#include <cerrno>

#include <fcntl.h>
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
      int code = errno;
      ::close(fd);
      return std::unexpected(Error::from_errno("could not read " + path.string(), code));
    }
    if (n == 0) break;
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
