#include "http.hpp"

#include <cstdlib>
#include <mutex>

#include <fmt/core.h>

#include "joviad/installer/artifact.hpp"

namespace joviad::installer::http {

Easy::Easy(const std::string& url) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = curl_easy_init();
  if (curl_ == nullptr) return;
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = std::getenv("SSL_CERT_FILE")) curl_easy_setopt(curl_, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR")) curl_easy_setopt(curl_, CURLOPT_CAPATH, dir);
}

Easy::~Easy() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

long Easy::status() const {
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string Easy::failure(CURLcode code) const {
  return error_[0] != '\0' ? std::string(error_) : std::string(curl_easy_strerror(code));
}

std::string status_failure(long status, std::string_view url) {
  std::string_view reason = reason_phrase(status);
  return fmt::format("HTTP {}{}{} fetching {}", status, reason.empty() ? "" : " ", reason, url);
}

}  // namespace joviad::installer::http
