// HTTP(S) downloads: a 10-second connect time-out, 300 seconds for the
// whole request, up to 10 redirects (HTTPS only); a stop of the install
// ends one at once, also while the peer sends nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>

#include "crypto/sha256.hpp"
#include "download.hpp"
#include "http/client.hpp"
#include "joviad/installer/folders.hpp"

namespace joviad::installer {
namespace {

using protocol::InstallState;

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// One transfer's state: the file written as the body arrives, and its digest.
class Transfer {
 public:
  Transfer(const catalog::Download& download, const std::filesystem::path& file, const Progress& progress)
      : download_(download), file_(file), progress_(progress) {}
  ~Transfer() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Runs once the response head is in: checks the status, reports the start
  // and creates the file. False (with error_ set) when the download ends here.
  bool start(const http::Head& head) {
    if (head.status < 200 || head.status > 299) {
      error_ = InstallError::fetch(http::status_failure(head.status, download_.url));
      return false;
    }
    std::optional<std::uint64_t> known;
    if (auto length = head.header("Content-Length")) {
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
      if (ec == std::errc() && end == length->data() + length->size()) known = value;
    }
    meter_ = DownloadMeter(known);
    progress_.report(InstallState::Downloading, known ? std::optional<std::uint8_t>(0) : std::nullopt);
    fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      error_ = InstallError::io(errno_text(errno));
      return false;
    }
    return true;
  }

  bool chunk(std::string_view data) {
    digest_.update(data);
    for (std::size_t done = 0; done < data.size();) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = InstallError::io(n < 0 ? errno_text(errno) : "failed to write whole buffer");
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    if (auto percent = meter_.add(data.size())) progress_.report(InstallState::Downloading, *percent);
    if (progress_.stop.stop_requested()) {
      error_ = InstallError::fetch("the install was stopped");
      return false;
    }
    return true;
  }

  // After the transfer: closes the file and checks the digest.
  std::expected<void, InstallError> finish() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(InstallError::io(errno_text(errno)));
    progress_.report(InstallState::Verifying);
    std::string actual = hex(digest_.finish());
    if (actual != ascii_lower(download_.sha256)) {
      InstallError error{InstallError::Kind::Sha256Mismatch, {}, ascii_lower(download_.sha256), actual};
      return std::unexpected(std::move(error));
    }
    return {};
  }

  const std::optional<InstallError>& error() const { return error_; }

 private:
  const catalog::Download& download_;
  const std::filesystem::path& file_;
  const Progress& progress_;
  int fd_ = -1;
  crypto::Sha256 digest_;
  DownloadMeter meter_{std::nullopt};
  std::optional<InstallError> error_;
};

}  // namespace

std::expected<void, InstallError> download_and_verify(const catalog::Download& download,
                                                      const std::filesystem::path& file,
                                                      const Progress& progress, const http::Settings& tls) {
  Transfer transfer(download, file, progress);
  http::Client client(tls);
  auto fetched = client.perform({
      .url = download.url,
      .max_redirects = 10,
      .limits = {.connect = std::chrono::seconds(10), .total = std::chrono::seconds(300)},
      .max_body = std::nullopt,
      .on_head = [&](const http::Head& head) { return transfer.start(head); },
      .on_body = [&](std::string_view data) { return transfer.chunk(data); },
      // A stalled transfer sends nothing to look at the stop with: the
      // client looks at it while it waits.
      .stop = progress.stop,
  });
  if (progress.stop.stop_requested()) return std::unexpected(InstallError::fetch("the install was stopped"));
  if (transfer.error()) return std::unexpected(*transfer.error());
  if (!fetched) return std::unexpected(InstallError::fetch(fetched.error().message));
  return transfer.finish();
}

}  // namespace joviad::installer
