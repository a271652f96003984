// ensure_artifact: the install of one artifact into its target folder, with
// the table of per-target locks and the progress reporter.
#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "download.hpp"
#include "encoding/uuid.hpp"
#include "joviad/installer/artifact.hpp"
#include "joviad/installer/folders.hpp"

namespace joviad::installer {
namespace {

using protocol::InstallState;

bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Placing the temporaries in the target's own parent lets the final step be a rename within one
// folder, and a new UUID on each call keeps installs that share the parent apart.
fs::path fresh_sibling(const fs::path& parent, std::string_view prefix) {
  return parent / (std::string(prefix) + encoding::Uuid::new_v4().to_string());
}

// Removes the download file and the staging folder when the install ends,
// however it ends; what cannot be removed stays.
struct Cleanup {
  fs::path download_file;
  fs::path staging;
  // The error_code overloads keep the destructor from throwing. After a successful install the
  // staging path has already been renamed away, so remove_all finds nothing and the installed
  // build stays.
  ~Cleanup() {
    std::error_code ec;
    fs::remove(download_file, ec);
    fs::remove_all(staging, ec);
  }
};

// Runs with the target's InstallMutex held. The build is completed in staging, marker included, so
// a failure before the renames leaves the target as it was.
std::expected<fs::path, InstallError> install_locked(const catalog::Download& download, const fs::path& target,
                                                     const http::Settings& tls, const Progress& progress) {
  // A caller that waited behind another install of this target finds the finished build here and
  // downloads nothing.
  if (auto installed = cached_artifact(target, download)) return *installed;
  // A bare name such as "game" has no parent and "/" is its own parent; neither leaves room for
  // siblings.
  if (!target.has_parent_path() || target.parent_path() == target)
    return std::unexpected(InstallError::io("Missing install parent"));
  fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(InstallError::io(ec.message()));
  remove_install_leftovers_in(parent);

  // Constructed before the download starts, so each return below removes whatever exists by then.
  Cleanup cleanup{fresh_sibling(parent, ".download-"), fresh_sibling(parent, ".staging-")};
  if (auto fetched = download_and_verify(download, cleanup.download_file, progress, tls); !fetched)
    return std::unexpected(fetched.error());

  progress.report(InstallState::Extracting);
  fs::create_directory(cleanup.staging, ec);
  if (ec) return std::unexpected(InstallError::io(ec.message()));
  if (auto unpacked = extract(download, cleanup.download_file, cleanup.staging); !unpacked)
    return std::unexpected(unpacked.error());
  // Checked before the marker is written, so a build lacking its file to run never gets one.
  if (!fs::is_regular_file(resolve_executable(download, cleanup.staging), ec))
    return std::unexpected(InstallError::extract("Declared entrypoint is missing"));

  {
    std::ofstream marker(cleanup.staging / kMarkerFile, std::ios::binary | std::ios::trunc);
    marker << write_marker(Marker{download.sha256, download.url});
    // Flushing brings a failed write to light before the folder is moved into place.
    marker.flush();
    if (!marker) return std::unexpected(InstallError::io(std::error_code(errno, std::generic_category()).message()));
  }

  // The lock covers this process only, so another one may have finished the same build meanwhile.
  // Anything else at the target is moved aside, because a folder cannot be renamed onto a
  // non-empty one.
  if (exists_following_links(target)) {
    if (auto installed = cached_artifact(target, download)) return *installed;
    fs::rename(target, fresh_sibling(parent, ".damaged-"), ec);
    if (ec) return std::unexpected(InstallError::io(ec.message()));
  }
  fs::rename(cleanup.staging, target, ec);
  if (ec) {
    if (auto installed = cached_artifact(target, download)) return *installed;
    return std::unexpected(InstallError::io(ec.message()));
  }
  return resolve_executable(download, target);
}

}  // namespace

void Progress::report(protocol::InstallState state, std::optional<std::uint8_t> percent,
                      std::optional<std::string> label) const {
  protocol::InstallStatus status{game, title, state, percent, std::move(label)};
  if (hand_on) hand_on(std::move(status));
  else if (sender) sender->send(std::move(status));
}

std::string InstallError::display() const {
  switch (kind) {
    case Kind::Fetch: return "download failed: " + message;
    case Kind::Sha256Mismatch:
      return fmt::format("sha256 mismatch: catalogue says {}, downloaded file is {}", expected, actual);
    case Kind::Extract: return "could not extract archive: " + message;
    case Kind::Other: return message;
    case Kind::Io: break;
  }
  return "io error: " + message;
}

// The first caller draws ticket 0 while serving_ is 0 and passes; the second draws 1 and sleeps
// until unlock raises serving_ to 1.
void InstallMutex::lock() {
  std::unique_lock lock(mutex_);
  std::uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

void InstallMutex::unlock() {
  std::lock_guard lock(mutex_);
  ++serving_;
  // Each waiter accepts only its own ticket, so waking just one could pick the wrong one and leave
  // the next in line asleep.
  turn_.notify_all();
}

std::shared_ptr<InstallMutex> install_lock(const fs::path& target) {
  static std::mutex table_mutex;
  static std::map<fs::path::string_type, std::shared_ptr<InstallMutex>> table;
  std::lock_guard lock(table_mutex);
  // A count of 1 means only the table holds the mutex. New handles are copied out under
  // table_mutex, so none can appear during the sweep.
  std::erase_if(table, [](const auto& item) { return item.second.use_count() == 1; });
  auto& slot = table[target.native()];
  if (!slot) slot = std::make_shared<InstallMutex>();
  return slot;
}

std::expected<fs::path, InstallError> ensure_artifact(const catalog::Download& download, const fs::path& target,
                                                      const Progress& progress, const http::Settings& tls) {
  // Declared before the guard, so the mutex is unlocked before this handle is released.
  std::shared_ptr<InstallMutex> handle = install_lock(target);
  std::lock_guard lock(*handle);
  return install_locked(download, target, tls, progress);
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

std::optional<std::uint8_t> DownloadMeter::add(std::uint64_t bytes) {
  received_ += bytes;
  if (!length_ || *length_ == 0) return std::nullopt;
  // With a length of 300, 100 bytes give 33, 101 still give 33 and report nothing, and 102 give
  // 34. Bytes beyond the declared length stay at 100.
  auto percent = static_cast<std::uint8_t>(std::min(received_, *length_) * 100 / *length_);
  if (percent <= last_) return std::nullopt;
  last_ = percent;
  return percent;
}

}  // namespace joviad::installer
