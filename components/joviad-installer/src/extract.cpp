// Putting a downloaded artifact into the staging folder: tar.gz and zip
// archives unpacked through libarchive, anything else copied as one file.
//
// Archives come from outside, so every entry is checked before libarchive
// writes it: its name must be a relative path without ".." parts, a link
// must resolve inside the staging folder, and only regular files, folders
// and links are written. libarchive's own guards (no writing through links,
// no ".." parts) stay on underneath. Only the rwx bits of an entry are
// applied: never set-id, sticky bits or ownership.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "joviad/installer/artifact.hpp"
#include "joviad/installer/folders.hpp"

namespace joviad::installer {
namespace {

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// The parts of a relative archive name, "." parts dropped; none when the name
// is absolute or has a ".." part.
std::optional<std::vector<std::string>> relative_parts(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == name.npos) slash = name.size();
    std::string_view part = name.substr(start, slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

// Whether a link at `link` (parts inside staging) to `target` stays inside.
bool link_stays_inside(const std::vector<std::string>& link, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::vector<std::string> where(link.begin(), link.end() - 1);
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    if (slash == target.npos) slash = target.size();
    std::string_view part = target.substr(start, slash - start);
    if (part == "..") {
      if (where.empty()) return false;
      where.pop_back();
    } else if (!part.empty() && part != ".") {
      where.emplace_back(part);
    }
    start = slash + 1;
  }
  return true;
}

fs::path join(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path out = root;
  for (const auto& part : parts) out /= part;
  return out;
}

const char* entry_name(struct archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name != nullptr ? name : archive_entry_pathname_utf8(entry);
}

std::expected<void, InstallError> unpack(const fs::path& file, const fs::path& staging, bool zip) {
  {
    std::ifstream probe(file, std::ios::binary);
    if (!probe) return std::unexpected(InstallError::io(std::error_code(errno, std::generic_category()).message()));
  }
  std::error_code ec;
  fs::path root = fs::canonical(staging, ec);
  if (ec) return std::unexpected(InstallError::io(ec.message()));

  ArchivePtr reader(archive_read_new(), archive_read_free);
  ArchivePtr writer(archive_write_disk_new(), archive_write_free);
  if (!reader || !writer) return std::unexpected(InstallError::extract("out of memory"));
  if (zip) {
    archive_read_support_format_zip(reader.get());
  } else {
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
  }
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  auto reader_error = [&] {
    const char* text = archive_error_string(reader.get());
    return std::unexpected(InstallError::extract(text ? text : "unreadable archive"));
  };
  auto writer_error = [&] {
    const char* text = archive_error_string(writer.get());
    return std::unexpected(InstallError::extract(text ? text : "could not write an entry"));
  };
  if (archive_read_open_filename(reader.get(), file.c_str(), 32768) != ARCHIVE_OK) return reader_error();

  for (;;) {
    struct archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return reader_error();
    const char* raw_name = entry_name(entry);
    if (raw_name == nullptr) return std::unexpected(InstallError::extract("an entry has no readable name"));
    auto parts = relative_parts(raw_name);
    if (!parts)
      return std::unexpected(InstallError::extract(fmt::format("entry `{}` leaves the install folder", raw_name)));
    if (parts->empty()) continue;  // "./": the staging folder itself

    if (const char* hardlink = archive_entry_hardlink(entry)) {
      auto link_parts = relative_parts(hardlink);
      if (!link_parts || link_parts->empty())
        return std::unexpected(
            InstallError::extract(fmt::format("link `{}` points outside the install folder", raw_name)));
      archive_entry_set_hardlink(entry, join(root, *link_parts).c_str());
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR: break;
        case AE_IFLNK: {
          const char* target = archive_entry_symlink(entry);
          if (target == nullptr || !link_stays_inside(*parts, target))
            return std::unexpected(
                InstallError::extract(fmt::format("link `{}` points outside the install folder", raw_name)));
          break;
        }
        default:
          return std::unexpected(
              InstallError::extract(fmt::format("entry `{}` is neither a file, a folder nor a link", raw_name)));
      }
    }
    archive_entry_set_pathname(entry, join(root, *parts).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) return writer_error();
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        int r = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return reader_error();
        if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) return writer_error();
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return writer_error();
  }
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) return writer_error();
  return {};
}

std::expected<void, InstallError> copy_plain(const catalog::Download& download, const fs::path& file,
                                             const fs::path& staging) {
  fs::path copy = staging / plain_file_name(download.url);
  std::error_code ec;
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(InstallError::io(ec.message()));
  fs::perms perms = fs::status(copy, ec).permissions();
  if (ec) return std::unexpected(InstallError::io(ec.message()));
  fs::permissions(copy, perms | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, ec);
  if (ec) return std::unexpected(InstallError::io(ec.message()));
  return {};
}

}  // namespace

std::expected<void, InstallError> extract(const catalog::Download& download, const fs::path& archive,
                                          const fs::path& staging) {
  std::string url = ascii_lower(download.url);
  if (url.ends_with(".tar.gz") || url.ends_with(".tgz")) return unpack(archive, staging, false);
  if (url.ends_with(".zip")) return unpack(archive, staging, true);
  return copy_plain(download, archive, staging);
}

}  // namespace joviad::installer
