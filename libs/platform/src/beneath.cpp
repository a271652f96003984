/*
 * Holds a folder open by descriptor and reaches what lies under it without passing through
 * symbolic links or `..`. open follows links in the root itself, then sub walks the rest one name
 * at a time, opening each folder relative to the one before. replace and remove act on a single
 * plain name in the held folder, so they still reach that folder if its path is renamed meanwhile.
 * A BeneathFolder owns its descriptor, while path_ is used here for error texts.
 */
#include "platform/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "replace_at.hpp"

namespace platform {

namespace fs = std::filesystem;

bool has_control_byte(std::string_view text) {
  // The cast matters where char is signed: byte 0xC3 of a UTF-8 name would be -61 and count as
  // below 0x20.
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !has_control_byte(name);
}

namespace {

// `path` for an error text: a control byte is written as \xNN, so the text
// shows what was refused and never carries a NUL or a line break.
std::string printable(const fs::path& path) {
  std::string out;
  for (char c : path.native()) {
    if (static_cast<unsigned char>(c) < 0x20)
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    else
      out += c;
  }
  return out;
}

std::unexpected<Error> not_plain(const fs::path& shown, std::string_view what) {
  return std::unexpected(Error{ErrorKind::invalid_input, 0, printable(shown) + " is not a plain " + std::string(what)});
}

// Opens the folder `name` inside `parent`, making it first when asked.
std::expected<int, Error> open_component(int parent, const fs::path& shown, const std::string& name, bool create) {
  if (!is_plain_name(name)) return not_plain(shown, "folder name");
  // EEXIST is no failure: the folder may be there already, or another process may have just made
  // it, and the openat below checks what the name is.
  if (create && ::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
    return std::unexpected(Error::from_errno("could not make " + shown.string()));
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  const int code = errno;
  struct stat info {};
  // Opening a link with O_DIRECTORY and O_NOFOLLOW can fail with ENOTDIR just as a plain file
  // does, so the entry itself is looked at to name the right cause.
  if ((code == ELOOP || code == ENOTDIR) && ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode))
    return std::unexpected(Error{ErrorKind::os, ELOOP, shown.string() + " passes through a symbolic link"});
  return std::unexpected(Error::from_errno("could not open " + shown.string(), code));
}

}  // namespace

std::expected<BeneathFolder, Error> BeneathFolder::open(const fs::path& root, const fs::path& below, bool create) {
  // c_str would end at the NUL, so a different, shorter path would be opened.
  if (root.native().find('\0') != std::string::npos)
    return std::unexpected(Error{ErrorKind::invalid_input, 0, printable(root) + " holds a NUL byte"});
  if (create) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(Error::from_errno("could not make " + root.string(), ec.value()));
  }
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::from_errno("could not open " + root.string()));
  BeneathFolder folder(fd, root);
  if (below.empty()) return folder;
  return folder.sub(below, create);
}

std::expected<BeneathFolder, Error> BeneathFolder::sub(const fs::path& below, bool create) const {
  if (below.is_absolute())
    return std::unexpected(Error{ErrorKind::invalid_input, 0, printable(below) + " is not a relative path"});
  // The walk closes each folder after trying to open the next, so it starts from a duplicate and
  // leaves fd_ to this object.
  int current = ::dup(fd_);
  if (current < 0) return std::unexpected(Error::from_errno("could not open " + path_.string()));
  fs::path shown = path_;
  // For `a/b/` the parts are `a`, `b` and an empty one; a `..` part is refused by open_component.
  for (const auto& part : below) {
    if (part.empty()) continue;  // a trailing separator
    shown /= part;
    auto next = open_component(current, shown, part.string(), create);
    ::close(current);
    if (!next) return std::unexpected(next.error());
    current = *next;
  }
  return BeneathFolder(current, std::move(shown));
}

BeneathFolder::BeneathFolder(BeneathFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

BeneathFolder& BeneathFolder::operator=(BeneathFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

BeneathFolder::~BeneathFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, Error> BeneathFolder::replace(const std::string& name, const std::string& temporary,
                                                  std::string_view content) const {
  const fs::path shown = path_ / name;
  if (!is_plain_name(name)) return not_plain(shown, "file name");
  if (!is_plain_name(temporary)) return not_plain(path_ / temporary, "file name");
  // The given temporary name takes the place of replace_at's random one and is resolved against
  // fd_ as well.
  return replace_at(fd_, path_, name, content, {.temporary = temporary});
}

std::expected<void, Error> BeneathFolder::remove(const std::string& name) const {
  if (!is_plain_name(name)) return not_plain(path_ / name, "file name");
  if (::unlinkat(fd_, name.c_str(), 0) != 0)
    return std::unexpected(Error::from_errno("could not remove " + (path_ / name).string()));
  return {};
}

}  // namespace platform
