// An HTTP(S) client over libcurl, shared by every part of the system that
// fetches or posts: downloads, the catalog feed, signed fetches, commit
// posting and the cloud bridge.
//
// Every call blocks until the exchange ends; async callers run it on their
// blocking pool. TLS peers are always verified (host name and chain).
// Redirects are not followed unless a request asks, and a followed redirect
// never leaves HTTPS. Header values are never logged or put into error
// texts; debug_form() shows a request with its credentials hidden.
//
//   http::Client client(settings);
//   auto response = client.perform({.method = http::Method::Post, .url = url,
//                                   .headers = {{"Content-Type", "application/json"}}, .body = json});
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace http {

enum class ErrorKind {
  invalid_request,  // the client could not start or the request cannot be sent as given
  connect,          // resolving, connecting, or the peer refused
  tls,              // the TLS handshake or the peer's certificate failed
  timeout,          // a time limit ran out (connect, total, or too slow)
  too_large,        // the response body passed the request's cap
  aborted,          // a callback of the caller stopped the transfer
  transfer,         // any other failure while sending or receiving
};

struct Error {
  ErrorKind kind = ErrorKind::transfer;
  std::string message;  // readable text, e.g. "Operation timed out after 200 milliseconds ..."
};

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

enum class Method { get, head, post, put, patch, del };

// The status and headers of the response that ends the exchange (after any
// followed redirects).
struct Head {
  long status = 0;
  std::vector<Header> headers;  // in order, names as sent

  // The first header of that name (any case); none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

struct Response : Head {
  std::string body;  // empty when the request streamed it to on_body
  std::string url;   // where the response came from, after redirects
};

// Time limits of one exchange. Zero means none.
struct Limits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{0};
  // Abandoned (timeout) when fewer than `low_speed_bytes` per second
  // arrive for `low_speed_time`: a peer that stalls.
  std::uint32_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
};

inline constexpr std::uint64_t kDefaultMaxBody = 64 * 1024 * 1024;

struct Request {
  Method method = Method::get;
  std::string url{};
  std::vector<Header> headers{};
  std::string body{};  // sent with post, put, patch and del when not empty (post always)
  bool https_only = false;
  int max_redirects = 0;          // 0: a redirect is the response
  bool fresh_connection = false;  // neither take nor leave a pooled connection
  Limits limits{};
  // Bodies longer than this fail with too_large; none: no cap.
  std::optional<std::uint64_t> max_body = kDefaultMaxBody;
  // Called once before the first body byte (or at the end when there is
  // none); false stops the exchange (aborted).
  std::function<bool(const Head&)> on_head{};
  // When set, the body goes here piece by piece instead of into
  // Response::body; false stops the exchange (aborted).
  std::function<bool(std::string_view)> on_body{};
  // Once a stop is requested the exchange ends (aborted) within about a
  // second, in whatever phase it is: resolving, connecting, or waiting for
  // a peer that sends nothing.
  std::stop_token stop{};
};

// What every request of one client shares.
struct Settings {
  std::string ca_file{};  // trusted certificates (PEM); empty: the system store
  std::string ca_dir{};   // a hashed certificate folder; empty: none beyond ca_file
  std::string user_agent{};
  // Never go through a proxy, whatever the environment's proxy variables
  // say: for peers on this computer, whose bearer token no proxy may see.
  bool no_proxy = false;
  // Every exchange of the client ends (aborted) once this is requested, as
  // a request's own `stop` does: for a process that is stopping.
  std::stop_token stop{};
};

class Client {
 public:
  explicit Client(Settings settings = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one exchange to its end. Any status is a Response; only failures
  // to get one (or a body over the cap, or a callback's stop) are errors.
  // Safe to call from several threads at once; open connections are reused
  // between calls unless a request asks for a fresh one.
  std::expected<Response, Error> perform(const Request& request) const;

 private:
  struct Pool;
  Settings settings_;
  std::unique_ptr<Pool> pool_;
};

// "GET https://h/p" and the headers, one per line, with the values of
// Authorization, Proxy-Authorization and Cookie shown as "<hidden>": what a
// debug log may show of a request.
std::string debug_form(const Request& request);

// The reason phrase of a status ("Not Found"); empty for unknown ones.
std::string_view reason_phrase(long status);

// "HTTP 404 Not Found fetching <url>".
std::string status_failure(long status, std::string_view url);

}  // namespace http
