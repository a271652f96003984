// HTTP(S) downloads through libcurl: a 10-second connect time-out, 300
// seconds for the whole request, up to 10 redirects.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "crypto/sha256.hpp"
#include "download.hpp"
#include "http.hpp"
#include "joviad/installer/folders.hpp"

namespace joviad::installer {
namespace {

using protocol::InstallState;

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// One transfer's state, shared with curl's write callback.
class Transfer {
 public:
  Transfer(CURL* curl, const catalog::Download& download, const std::filesystem::path& file,
           const Progress& progress)
      : curl_(curl), download_(download), file_(file), progress_(progress) {}
  ~Transfer() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Runs once the response head is in: checks the status, reports the start
  // and creates the file. False (with error_ set) when the download ends here.
  bool start() {
    started_ = true;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      error_ = InstallError::fetch(http::status_failure(status, download_.url));
      return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> known;
    if (length >= 0) known = static_cast<std::uint64_t>(length);
    meter_ = DownloadMeter(known);
    progress_.report(InstallState::Downloading, known ? std::optional<std::uint8_t>(0) : std::nullopt);
    fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      error_ = InstallError::io(errno_text(errno));
      return false;
    }
    return true;
  }

  bool chunk(const char* data, std::size_t size) {
    if (!started_ && !start()) return false;
    digest_.update(std::string_view(data, size));
    for (std::size_t done = 0; done < size;) {
      ssize_t n = ::write(fd_, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = InstallError::io(n < 0 ? errno_text(errno) : "failed to write whole buffer");
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    if (auto percent = meter_.add(size)) progress_.report(InstallState::Downloading, *percent);
    return true;
  }

  // After the transfer: closes the file and checks the digest.
  std::expected<void, InstallError> finish() {
    if (!started_ && !start()) return std::unexpected(*error_);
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
  CURL* curl_;
  const catalog::Download& download_;
  const std::filesystem::path& file_;
  const Progress& progress_;
  bool started_ = false;
  int fd_ = -1;
  crypto::Sha256 digest_;
  DownloadMeter meter_{std::nullopt};
  std::optional<InstallError> error_;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  return transfer->chunk(data, bytes) ? bytes : 0;
}

}  // namespace

std::expected<void, InstallError> download_and_verify(const catalog::Download& download,
                                                      const std::filesystem::path& file,
                                                      const Progress& progress) {
  http::Easy easy(download.url);
  CURL* curl = easy.handle();
  if (curl == nullptr) return std::unexpected(InstallError::fetch("could not start the HTTP client"));

  Transfer transfer(curl, download, file, progress);
  // Only web URLs are fetched; a redirect may not downgrade to plain HTTP.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  CURLcode result = curl_easy_perform(curl);
  if (transfer.error()) return std::unexpected(*transfer.error());
  if (result != CURLE_OK) return std::unexpected(InstallError::fetch(easy.failure(result)));
  return transfer.finish();
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace joviad::installer
