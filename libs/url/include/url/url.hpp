#pragma once
// Absolute URLs, parsed and serialised as the WHATWG URL Standard's basic URL
// parser does without a base: schemes lower-cased; special schemes (http,
// https, ws, wss, ftp, file) with their slashes repaired, hosts percent-decoded,
// lower-cased, IPv4 and IPv6 addresses in canonical form and default ports
// dropped; non-special schemes with opaque hosts and opaque paths; dot
// segments removed; each component percent-encoded with its own set. Domain
// labels outside ASCII become "xn--" labels without the standard's case and
// compatibility mapping. Parsing never throws. The one URL parser of the
// tree: every URL the system reads goes through it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace url {

enum class ErrorKind {
  relative,      // no scheme: a relative reference, which needs a base
  invalid_host,  // a missing, empty or malformed host
  invalid_port,  // not digits, or past 65535
};

struct Error {
  ErrorKind kind = ErrorKind::relative;
  std::string message;  // the reason, e.g. "invalid port number"

  friend bool operator==(const Error&, const Error&) = default;
};

// What the host is, as the standard sorts hosts.
enum class HostKind {
  none,    // no authority: "quillet:abc", "internal:/x"
  empty,   // "file:///x", "foo://"
  domain,  // a special scheme's host name, lower case, "xn--" labels
  ipv4,    // "127.0.0.1"
  ipv6,    // "[::1]", brackets included
  opaque,  // a non-special scheme's host, percent-encoded as written
};

class Url {
 public:
  // Parses an absolute URL (with a scheme). Fails naming the reason:
  // relative references, a missing or invalid host, an invalid port.
  static std::expected<Url, Error> parse(std::string_view text);

  // The serialisation: scheme ":" ["//" [userinfo "@"] host [":" port]] path
  // ["?" query] ["#" fragment].
  const std::string& href() const { return href_; }
  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  // Whether the URL has a host (possibly empty): "//" follows the scheme.
  bool has_authority() const { return host_.has_value(); }
  // The user name and password as serialised (percent-encoded); empty when absent.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host; empty when there is none.
  const std::string& host() const { return host_ ? *host_ : empty_; }
  HostKind host_kind() const { return host_kind_; }
  // The port, when it is not the scheme's default.
  const std::optional<std::string>& port() const { return port_; }
  // The path as serialised: "/a/b", or the opaque path ("abc" of "quillet:abc").
  std::string path() const;
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // An opaque path cannot carry path segments: "quillet:abc", "mailto:x".
  bool has_opaque_path() const { return opaque_path_.has_value(); }

  // Replaces the query; characters a query may not hold are percent-encoded.
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);
  // Clears every path segment: a hierarchical path becomes "/".
  void clear_path();

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  void rebuild();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  HostKind host_kind_ = HostKind::none;
  std::optional<std::string> port_;
  std::vector<std::string> segments_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  static const std::string empty_;
};

// The name/value pairs of an application/x-www-form-urlencoded text: pieces
// split at "&" (empty ones skipped), the name ending at the first "=" (a piece
// without one has an empty value), "+" read as a space, percent escapes
// decoded and ill-formed UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

}  // namespace url
