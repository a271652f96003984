// Putting a downloaded artifact into the staging folder: tar.gz and zip
// archives unpacked through libarchive, anything else copied as one file.
//
// Archives come from outside, so every entry is checked before libarchive
// writes it: its name must be a relative path without ".." parts, a link
// must resolve inside the staging folder (through the links written before
// it, and again once all are written), and only regular files, folders and
// links are written. libarchive's own guards (no writing through links,
// no ".." parts) stay on underneath. Only the rwx bits of an entry are
// applied: never set-id, sticky bits or ownership.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <map>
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

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// The symbolic links written so far, by their place inside the staging
// folder, so that a path can be resolved the way the kernel will resolve it
// once they are on disk: a link's target counts from the link's folder, and
// ".." after a link leaves the folder the link led to.
class LinkTable {
 public:
  // Where `path`, read from the folder `from`, leads inside staging; none
  // when it leaves the staging folder (or loops). The last part is followed
  // when it is a link unless `follow_last` is false. Parts that do not exist
  // (yet) count as folders.
  std::optional<std::vector<std::string>> resolve(std::vector<std::string> from, std::string_view path,
                                                  bool follow_last) const {
    std::vector<std::string> where = std::move(from);
    std::deque<std::string> pending;
    if (!push_front(pending, path)) return std::nullopt;
    int hops = 0;
    while (!pending.empty()) {
      std::string part = std::move(pending.front());
      pending.pop_front();
      if (part == "..") {
        if (where.empty()) return std::nullopt;
        where.pop_back();
        continue;
      }
      where.push_back(std::move(part));
      if (pending.empty() && !follow_last) break;
      auto link = links_.find(joined(where));
      if (link == links_.end()) continue;
      if (++hops > kMaxHops) return std::nullopt;
      where.pop_back();
      if (!push_front(pending, link->second)) return std::nullopt;
    }
    return where;
  }

  // Whether a link at `place` to `target` stays inside staging.
  bool stays_inside(const std::vector<std::string>& place, std::string_view target) const {
    if (target.empty()) return false;
    return resolve(std::vector<std::string>(place.begin(), place.end() - 1), target, true).has_value();
  }

  // Records what an entry wrote at `place`: a link to `target`, or (none)
  // something that is not a link.
  void written(const std::vector<std::string>& place, std::optional<std::string> target) {
    if (target) {
      links_[joined(place)] = std::move(*target);
    } else {
      links_.erase(joined(place));
    }
  }
  std::optional<std::string> link_at(const std::vector<std::string>& place) const {
    auto it = links_.find(joined(place));
    if (it == links_.end()) return std::nullopt;
    return it->second;
  }

  // A later link can change where an earlier one leads (a folder it passed
  // through becomes a link), so once everything is written each link is
  // checked again; the first that leads outside is returned.
  std::optional<std::string> escaping() const {
    for (const auto& [place, target] : links_) {
      auto parts = relative_parts(place);
      if (!parts || !stays_inside(*parts, target)) return place;
    }
    return std::nullopt;
  }

 private:
  // As many links as the kernel follows in one path before giving up.
  static constexpr int kMaxHops = 40;

  // Puts the parts of `path` before what is pending; false for an absolute path.
  static bool push_front(std::deque<std::string>& pending, std::string_view path) {
    if (path.starts_with('/')) return false;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t slash = path.find('/', start);
      if (slash == path.npos) slash = path.size();
      std::string_view part = path.substr(start, slash - start);
      if (!part.empty() && part != ".") parts.emplace_back(part);
      start = slash + 1;
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
    return true;
  }

  std::map<std::string, std::string> links_;
};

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
  LinkTable links;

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

    auto outside = [&] {
      return std::unexpected(InstallError::extract(fmt::format("link `{}` points outside the install folder", raw_name)));
    };
    std::optional<std::string> link_target;  // what this entry makes a symbolic link to
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      // The kernel follows links on the way to a hard link's target, but a
      // hard link to a symbolic link is one more symbolic link.
      auto link_parts = relative_parts(hardlink);
      if (!link_parts || link_parts->empty()) return outside();
      auto resolved = links.resolve({}, hardlink, false);
      if (!resolved) return outside();
      link_target = links.link_at(*resolved);
      if (link_target && !links.stays_inside(*parts, *link_target)) return outside();
      archive_entry_set_hardlink(entry, join(root, *resolved).c_str());
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR: break;
        case AE_IFLNK: {
          const char* target = archive_entry_symlink(entry);
          if (target == nullptr || !links.stays_inside(*parts, target)) return outside();
          link_target = target;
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
    links.written(*parts, std::move(link_target));
  }
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) return writer_error();
  if (auto place = links.escaping())
    return std::unexpected(InstallError::extract(fmt::format("link `{}` points outside the install folder", *place)));
  // The marker and the entry file are the installer's own, whatever the
  // archive carried under those names.
  for (std::string_view own : {kMarkerFile, kEntryFile}) {
    fs::remove_all(staging / own, ec);
    if (ec) return std::unexpected(InstallError::io(ec.message()));
  }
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
