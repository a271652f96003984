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
  // ["?" query] ["#" fragment]. Every part below is a view into it, valid
  // while the URL lives unchanged.
  const std::string& href() const { return href_; }
  std::string_view scheme() const { return view(scheme_); }
  bool is_special() const;
  // Whether the URL has a host (possibly empty): "//" follows the scheme.
  bool has_authority() const { return has_host_; }
  // The user name and password as serialised (percent-encoded); empty when absent.
  std::string_view username() const { return view(username_); }
  std::string_view password() const { return view(password_); }
  // The serialised host; empty when there is none.
  std::string_view host() const { return view(host_); }
  HostKind host_kind() const { return host_kind_; }
  // The port, when it is not the scheme's default.
  std::optional<std::string_view> port() const { return part(has_port_, port_); }
  // The path as serialised: "/a/b", or the opaque path ("abc" of "quillet:abc").
  std::string_view path() const { return view(path_); }
  std::optional<std::string_view> query() const { return part(has_query_, query_); }
  std::optional<std::string_view> fragment() const { return part(has_fragment_, fragment_); }
  // An opaque path cannot carry path segments: "quillet:abc", "mailto:x".
  bool has_opaque_path() const { return opaque_path_; }

  // Replaces the query; characters a query may not hold are percent-encoded.
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);
  // Clears every path segment: a hierarchical path becomes "/".
  void clear_path();

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  // Where a part lies in href_.
  struct Span {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
  };
  // The parts held apart, as the full reading builds them and edits change them.
  struct Parts;

  std::string_view view(Span s) const { return std::string_view(href_).substr(s.at, s.size); }
  std::optional<std::string_view> part(bool present, Span s) const {
    return present ? std::optional<std::string_view>(view(s)) : std::nullopt;
  }
  Parts parts() const;
  // The serialisation of the parts, with every part's place in it.
  static Url assemble(const Parts& parts);
  // Splits text known to be its own serialisation; false when it is not
  // (whatever the full reading could change or refuse).
  bool split_serialised(std::string_view text);

  // The text and the places of its parts: one block of memory per URL.
  std::string href_;
  Span scheme_, username_, password_, host_, port_, path_, query_, fragment_;
  HostKind host_kind_ = HostKind::none;
  bool has_host_ = false;
  bool has_port_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
  bool opaque_path_ = false;
};

// The name/value pairs of an application/x-www-form-urlencoded text: pieces
// split at "&" (empty ones skipped), the name ending at the first "=" (a piece
// without one has an empty value), "+" read as a space, percent escapes
// decoded and ill-formed UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

}  // namespace url
