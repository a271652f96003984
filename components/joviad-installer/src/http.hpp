// The HTTPS client's common ground: one curl easy handle with TLS checked
// against the system store (or SSL_CERT_FILE / SSL_CERT_DIR, as OpenSSL
// reads them), and the texts of failed requests.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace joviad::installer::http {

class Easy {
 public:
  // A GET handle for `url`; handle() is null when curl could not start one.
  explicit Easy(const std::string& url);
  ~Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  CURL* handle() const { return curl_; }
  long status() const;
  // curl's own description of a failed transfer.
  std::string failure(CURLcode code) const;

 private:
  CURL* curl_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
};

// "HTTP 404 Not Found fetching <url>".
std::string status_failure(long status, std::string_view url);

}  // namespace joviad::installer::http
