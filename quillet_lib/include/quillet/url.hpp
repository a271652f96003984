#pragma once
// Absolute URLs, parsed and written the way the WHATWG URL Standard does for
// the cases the library meets: lower-case schemes, lower-case hosts and "/" as
// the empty path of special schemes (http, https, ws, wss, ftp, file), default
// ports dropped, dot segments removed from hierarchical paths, characters that
// may not stand in a URL percent-encoded. Parsing is lenient and never throws.

#include <optional>
#include <string>
#include <string_view>

#include "quillet/errors.hpp"

namespace quillet {

class Url {
 public:
  // Parses an absolute URL (with a scheme). Fails with an OtherError naming
  // the reason for relative references and malformed authorities.
  static Result<Url> parse(std::string_view text);

  // The serialisation: scheme ":" ["//" authority] path ["?" query] ["#" fragment].
  const std::string& href() const { return href_; }
  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  bool has_authority() const { return has_authority_; }
  const std::string& host() const { return host_; }
  // The port as written, when it is not the scheme's default.
  const std::optional<std::string>& port() const { return port_; }
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // An opaque path (no authority and a path not starting with "/") cannot
  // carry path segments: "quillet:abc", "mailto:x".
  bool has_opaque_path() const { return !has_authority_ && (path_.empty() || path_[0] != '/'); }

  // Replaces the query; characters a query may not hold are percent-encoded.
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);
  // Clears every path segment: a hierarchical path becomes "/".
  void clear_path() {
    path_.assign(1, '/');
    rebuild();
  }

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  void rebuild();

  std::string href_;
  std::string scheme_;
  bool has_authority_ = false;
  std::string userinfo_;
  std::string host_;
  std::optional<std::string> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace quillet
