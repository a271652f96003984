/*
 * Runs blocking HTTP exchanges on libcurl, with a new easy handle for each call and connections,
 * DNS entries and TLS sessions kept in a pool that the calls share. perform() sets the handle up
 * from the client's settings and the request, then curl feeds header lines, body pieces and
 * progress ticks to callbacks that all work on one Exchange. A callback that ends the transfer
 * records its reason there, and that reason wins over curl's own result code. The remaining
 * functions build texts for logs and error messages.
 */
#include "http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/core.h>

namespace http {
namespace {

// Setting bit 0x20 folds ASCII case: 'A' (0x41) becomes 'a' (0x61), while digits and '-' already
// have it. Names of different lengths are unequal, so a mere prefix does not match.
bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return same_name(h.name, name); });
}

// A refusal by the header or body callback reaches curl as a write error, which would land in the
// default branch. perform() therefore looks at Exchange::stopped before it asks here.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT: return ErrorKind::invalid_request;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return ErrorKind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return ErrorKind::tls;
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::timeout;
    case CURLE_FILESIZE_EXCEEDED: return ErrorKind::too_large;
    case CURLE_ABORTED_BY_CALLBACK: return ErrorKind::aborted;
    default: return ErrorKind::transfer;
  }
}

// One exchange's state, shared with curl's callbacks.
struct Exchange {
  // Borrowed from perform(), as is the handle below; both must outlive the transfer.
  const Request& request;
  CURL* curl;
  Response response{};
  bool head_given = false;
  std::optional<Error> stopped{};  // set by a callback that ended the transfer

  // Hands the head over once; false when the caller wants no more.
  bool give_head() {
    if (head_given) return true;
    // Set before the callback runs, so on_head is called at most once even when it refuses.
    head_given = true;
    // The status is read this late so that it belongs to the response whose body is starting, not
    // to a redirect followed earlier.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    if (request.on_head && !request.on_head(response)) {
      stopped = Error{ErrorKind::aborted, "stopped after the response head"};
      return false;
    }
    return true;
  }

  bool take(std::string_view piece) {
    if (!give_head()) return false;
    // The total is worked out before the piece is kept or passed on, so the piece that crosses the
    // cap is dropped whole. With a cap of 999, 990 bytes held and 10 arriving make 1000, and the
    // body stays at 990.
    std::uint64_t received = response.body.size() + piece.size();
    // Streamed pieces are not stored in response.body, so its size says nothing and a separate
    // count is kept.
    if (request.on_body) received = streamed_ += piece.size();
    if (request.max_body && received > *request.max_body) {
      stopped = Error{ErrorKind::too_large, fmt::format("response body exceeds {} bytes", *request.max_body)};
      return false;
    }
    if (!request.on_body) {
      response.body.append(piece);
    } else if (!request.on_body(piece)) {
      stopped = Error{ErrorKind::aborted, "stopped while receiving the body"};
      return false;
    }
    return true;
  }

  std::uint64_t streamed_ = 0;
  // The client-wide token from Settings, watched beside the request's own.
  std::stop_token client_stop{};
};

// curl calls this while it waits too (about once a second when nothing
// arrives), so a stop ends an exchange with a silent peer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* exchange = static_cast<Exchange*>(user);
  if (!exchange->request.stop.stop_requested() && !exchange->client_stop.stop_requested()) return 0;
  exchange->stopped = Error{ErrorKind::aborted, "the exchange was stopped"};
  // A nonzero return makes curl give up the transfer.
  return 1;
}

// A header field name: one or more token characters.
bool is_token(std::string_view name) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  // An empty name is refused, which catches a line such as ": 1". Bytes from 0x80 up fail the
  // range tests whether char is signed or not.
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || kMarks.find(c) != std::string_view::npos;
  });
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  // curl passes one complete header line per call, line end included, and takes a return value
  // other than this byte count as a failure.
  std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  // One LF and then one CR are removed, in that order. A CR still left after that, as in "a\rb",
  // is caught by the search below.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // A line holds no CR or LF but its end, and a field's name is a token
  // (a line that starts with a space or tab continues the one before): a
  // response that breaks this is read differently by different readers, so
  // it is refused whole rather than guessed at.
  auto colon = line.find(':');
  bool folded = line.starts_with(' ') || line.starts_with('\t');
  if (line.find_first_of("\r\n") != std::string_view::npos ||
      (colon != std::string_view::npos && !folded && !line.starts_with("HTTP/") && !is_token(line.substr(0, colon)))) {
    exchange->stopped = Error{ErrorKind::transfer, "malformed header line in the response"};
    return 0;
  }
  // Each response (an interim 1xx, a followed redirect) starts afresh.
  if (line.starts_with("HTTP/")) {
    // Without this, the headers of a followed redirect would be mixed with those of the final
    // response.
    exchange->response.headers.clear();
  } else if (colon != std::string_view::npos) {
    // The first colon splits the line, so "X-Fine: a:b" gives the value "a:b".
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    exchange->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::size_t bytes = size * count;
  // Returning 0 for a piece that holds bytes tells curl to stop; take() has noted the reason by
  // then.
  return exchange->take(std::string_view(data, bytes)) ? bytes : 0;
}

void set_method(CURL* curl, const Request& request) {
  // A null name stands for a plain POST, which sets the body fields even when empty and so sends a
  // body of length zero. The other methods replace the verb by name and set a body only when there
  // is one.
  auto with_body = [&](const char* name) {
    if (name != nullptr) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, name);
    if (name == nullptr || !request.body.empty()) {
      // The explicit size keeps a body with zero bytes in it from being cut at the first one. curl
      // does not copy the data given next, so request.body must stay unchanged until the transfer
      // ends.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
  };
  switch (request.method) {
    case Method::get: curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L); break;
    // Naming the verb alone would leave curl waiting for a body that a HEAD response does not
    // carry; this option tells it that none comes.
    case Method::head: curl_easy_setopt(curl, CURLOPT_NOBODY, 1L); break;
    case Method::post: with_body(nullptr); break;
    case Method::put: with_body("PUT"); break;
    case Method::patch: with_body("PATCH"); break;
    case Method::del: with_body("DELETE"); break;
  }
}

// The header list curl sends: the caller's, less curl's own guesses (a form
// content type for bodies, a 100-continue wait for large ones).
curl_slist* header_list(const Request& request) {
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    // curl_slist_append copies the line, so temporaries are fine. It returns null on failure and
    // leaves the old list intact, so `list` is replaced only on success and stays freeable.
    if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
  };
  for (const auto& header : request.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // A name with a colon and nothing after it makes curl leave that header out, which is why an
  // empty value from the caller needs the semicolon form above.
  if (!has_header(request.headers, "Content-Type")) add("Content-Type:");
  if (!has_header(request.headers, "Expect")) add("Expect:");
  return list;
}

}  // namespace

// curl's shared connection pool, DNS cache and TLS sessions, with the locks
// curl asks for when several threads use them.
struct Client::Pool {
  // Stays null when curl cannot create it; perform() then runs without sharing.
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl's own constant, as curl may hold locks
  // on different kinds at the same time.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Pool() {
    static std::once_flag global_init;
    // Global setup must come before other curl use and run once per process, however many clients
    // are built and on whichever threads.
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock);
    // curl keeps this address for the lock callbacks, so a Pool must not move; Client holds it by
    // pointer.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    // curl will not free a share that a handle still uses, so a Client must outlive the perform()
    // calls running on it.
    if (share != nullptr) curl_share_cleanup(share);
  }
  // The access kind is ignored: readers lock exclusively too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

Client::Client(Settings settings) : settings_(std::move(settings)), pool_(std::make_unique<Pool>()) {}

// Defined here because destroying pool_ needs the complete Pool, which the header only declares.
Client::~Client() = default;

std::expected<Response, Error> Client::perform(const Request& request) const {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(Error{ErrorKind::invalid_request, "could not start the HTTP client"});
  // Frees the handle on every return path. Pooled connections belong to the share and survive it.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> owned(curl, &curl_easy_cleanup);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(header_list(request), &curl_slist_free_all);
  char error_text[CURL_ERROR_SIZE] = {};
  Exchange exchange{.request = request, .curl = curl, .client_stop = settings_.stop};

  if (pool_->share != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, pool_->share);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for its timeouts, which would not be thread-safe.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 asks that the certificate's name match the host.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.ca_file.c_str());
  if (!settings_.ca_dir.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, settings_.ca_dir.c_str());
  if (!settings_.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  // An empty proxy turns off the environment's proxy variables too.
  if (settings_.no_proxy) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // With https_only an http URL fails as an unsupported protocol, which kind_of() turns into
  // invalid_request.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  // Holds whatever https_only says: a request that starts on http can still be redirected only to
  // https.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  if (request.fresh_connection) {
    // The first option takes no pooled connection, the second closes the new one afterwards
    // instead of pooling it.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limits.total.count()));
  // curl needs both values to detect a slow peer, so a limit with one half at zero is left off.
  if (request.limits.low_speed_bytes > 0 && request.limits.low_speed_time.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.limits.low_speed_bytes));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.limits.low_speed_time.count()));
  }
  if (request.max_body) {
    // Lets curl refuse a declared length over the cap early. Exchange::take() covers bodies of
    // undeclared length, and also a cap of 0, which curl reads as no limit.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body));
  }
  set_method(curl, request);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  // A default stop_token can never be triggered, so the progress callback is skipped unless one of
  // the tokens has a source. curl leaves progress calls off until NOPROGRESS is cleared.
  if (request.stop.stop_possible() || settings_.stop.stop_possible()) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }

  CURLcode result = curl_easy_perform(curl);
  // Checked before curl's result, which would report a cap or a caller's refusal as a plain write
  // error.
  if (exchange.stopped) return std::unexpected(std::move(*exchange.stopped));
  if (result != CURLE_OK) {
    ErrorKind kind = kind_of(result);
    // curl does not fill the buffer for every failure, so an empty one falls back to the generic
    // text of the code.
    std::string text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(result));
    // Gives the same message whether curl or Exchange::take() noticed the cap.
    if (kind == ErrorKind::too_large && request.max_body)
      text = fmt::format("response body exceeds {} bytes", *request.max_body);
    return std::unexpected(Error{kind, std::move(text)});
  }
  // With no body, take() has not run; this call fills in the status and gives on_head its one
  // chance to refuse.
  if (!exchange.give_head()) return std::unexpected(std::move(*exchange.stopped));
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  // The effective URL belongs to the handle, so it is copied into the response before the handle
  // is freed.
  exchange.response.url = effective != nullptr ? effective : request.url;
  return std::move(exchange.response);
}

std::optional<std::string> Head::header(std::string_view name) const {
  for (const auto& header : headers)
    if (same_name(header.name, name)) return header.value;
  return std::nullopt;
}

std::string debug_form(const Request& request) {
  // Indexed by the enumerator's value, so the order must follow Method: del is 5 and gives
  // "DELETE".
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
  std::string text = fmt::format("{} {}", kMethods[static_cast<int>(request.method)], request.url);
  for (const auto& header : request.headers) {
    bool secret = same_name(header.name, "Authorization") || same_name(header.name, "Proxy-Authorization") ||
                  same_name(header.name, "Cookie");
    text += fmt::format("\n{}: {}", header.name, secret ? "<hidden>" : header.value);
  }
  return text;
}

std::string status_failure(long status, std::string_view url) {
  std::string_view reason = reason_phrase(status);
  // The extra space appears only with a reason: "HTTP 404 Not Found fetching u", but "HTTP 599
  // fetching u".
  return fmt::format("HTTP {}{}{} fetching {}", status, reason.empty() ? "" : " ", reason, url);
}

// The views point at string literals and so stay valid for the whole run of the program.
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

}  // namespace http
