// Installing one artifact (a game's or a runtime's build) into its target
// folder: a streamed HTTPS download with progress reports and a SHA-256
// check on the way, unpacking or copying into a ".staging-<uuid>" folder
// beside the target, the install marker written last, and one rename into
// place. Installs of one target are serialized; nothing temporary is left
// behind when an install ends, however it ends.
//
// Blocking: the caller runs it on a thread that may wait (a blocking pool).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "joviad/catalog/entry.hpp"
#include "joviad/installer/error.hpp"
#include "channel/channel.hpp"
#include "http/client.hpp"
#include "joviad/protocol/vote.hpp"

namespace joviad::installer {

namespace fs = std::filesystem;

// The reporter of one install, lent to every ensure_artifact call of it.
struct Progress {
  std::string game;   // the catalog game's id, copied into every report
  std::string title;  // the game's title, copied into every report
  std::optional<channel::Sender<protocol::InstallStatus>> sender;  // none: reports are dropped
  std::stop_token stop{};  // a requested stop ends the download in progress
  // When set, reports are handed to it, on the installing thread, instead.
  std::function<void(protocol::InstallStatus)> hand_on{};

  // Sends {game, title, state, percent, label}; never waits or fails.
  void report(protocol::InstallState state, std::optional<std::uint8_t> percent = std::nullopt,
              std::optional<std::string> label = std::nullopt) const;
};

// Makes sure `target` holds `download` and returns its file to run
// (resolve_executable). An installed target costs one marker read and
// reports nothing; otherwise reports downloading (with percents when the
// length is known), verifying and extracting. The download trusts the
// certificates `tls` names (by default the system store).
std::expected<fs::path, InstallError> ensure_artifact(const catalog::Download& download,
                                                      const fs::path& target, const Progress& progress,
                                                      const http::Settings& tls = {});

// The right to install one target path (the path exactly as passed). Waiters
// are served in arrival order.
class InstallMutex {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};
// The shared handle on that target's mutex, made on first use. Entries
// nobody else holds are dropped from the table on the next call.
std::shared_ptr<InstallMutex> install_lock(const fs::path& target);

// Puts the downloaded file `archive` into `staging`: tar.gz/tgz and zip are
// unpacked, anything else is copied under plain_file_name(url) with execute
// bits added. Unpacking writes nothing outside `staging`: absolute names,
// ".." parts, links leading outside and writes through links fail the
// install; only the rwx bits of entries are applied.
std::expected<void, InstallError> extract(const catalog::Download& download, const fs::path& archive,
                                          const fs::path& staging);

// Lower-case hexadecimal, two digits per byte.
std::string hex(std::span<const std::uint8_t> bytes);

// The percent arithmetic of a download: at most one report per whole
// percent, never falling, never above 100.
class DownloadMeter {
 public:
  explicit DownloadMeter(std::optional<std::uint64_t> length) : length_(length) {}
  // Counts `bytes` more; the percent to report, when it rose.
  std::optional<std::uint8_t> add(std::uint64_t bytes);

 private:
  std::optional<std::uint64_t> length_;
  std::uint64_t received_ = 0;
  std::uint8_t last_ = 0;
};

}  // namespace joviad::installer
