/*
 * Turns outside text into a normalised URL and keeps its serialised form in step with its parts.
 * Parsing lower-cases the scheme, repairs the text so the strict grammar can take it, lets
 * Boost.URL split it, then normalises port, host and path by rules that depend on whether the
 * scheme is in the table of special ones. The full text is joined from the stored pieces by one
 * method, which parsing and both setters call last; a new setter must do the same.
 */
#include "quillet/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <array>
#include <charconv>

namespace quillet {
namespace {

// An empty default_port means no port is ever dropped: Url::parse compares it with a number
// printed in decimal, which is never empty.
struct SpecialScheme {
  std::string_view name;
  std::string_view default_port;
};
constexpr std::array<SpecialScheme, 6> kSpecial{{{"http", "80"},
                                                 {"https", "443"},
                                                 {"ws", "80"},
                                                 {"wss", "443"},
                                                 {"ftp", "21"},
                                                 {"file", ""}}};

// Compares exactly, so the scheme must already be lower case, as Url::parse makes it. The result
// points into the constant table and needs no release; null means not special.
const SpecialScheme* special_of(std::string_view scheme) {
  for (const auto& s : kSpecial)
    if (s.name == scheme) return &s;
  return nullptr;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Characters that may stand unencoded in a URI outside the authority.
bool plain_uri_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case ':': case '/': case '?': case '@':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

void percent_encode(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Brings outside text into a form the strict URI grammar accepts, as the
// WHATWG parser would read it: surrounding blanks and controls trimmed, tabs
// and newlines removed, and everything else that a URI cannot hold
// percent-encoded. The authority is left alone apart from that.
std::string lenient_encode(std::string_view text, bool special) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string in;
  in.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') in += c;

  std::string out;
  out.reserve(in.size() + 8);
  size_t i = in.find(':');
  // Without a colon there is no scheme; the text goes back as it is and parse_uri refuses it.
  if (i == std::string::npos) return in;
  out.append(in, 0, i + 1);
  ++i;
  // Must run before the authority is looked for, so that http:\\host\path is read with forward
  // slashes. A query or fragment keeps its backslashes here, and they become %5C below.
  if (special)
    for (size_t j = i; j < in.size() && in[j] != '?' && in[j] != '#'; ++j)
      if (in[j] == '\\') in[j] = '/';
  if (in.compare(i, 2, "//") == 0) {
    size_t end = in.find_first_of("/?#", i + 2);
    if (end == std::string::npos) end = in.size();
    for (size_t j = i; j < end; ++j) {
      unsigned char c = static_cast<unsigned char>(in[j]);
      if (c < 0x21 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
          c == '}' || c == '|' || c == '^' || c == '\\')
        percent_encode(out, c);
      else
        out += in[j];
    }
    i = end;
  }
  bool in_fragment = false;
  for (; i < in.size(); ++i) {
    char c = in[i];
    // A '%' stays only before two hex digits; otherwise it falls to the last branch, so 100%
    // becomes 100%25 while %41 is not encoded twice.
    if (c == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += c;
    } else if (c == '#' && !in_fragment) {
      // Only the first '#' opens the fragment; a#b#c comes out as a#b%23c.
      in_fragment = true;
      out += c;
    } else if (plain_uri_char(c)) {
      out += c;
    } else {
      percent_encode(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// RFC 3986 section 5.2.4, for paths that begin with "/".
std::string remove_dot_segments(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    if (path.starts_with("/./")) {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      // Takes away the last segment written: for /a/../b, out is /a and the rest becomes /b, so
      // out is emptied and the result is /b. A trailing /.. leaves a slash behind, so /a/.. gives
      // /. At the root out is empty and erasing does nothing.
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      auto cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else {
      size_t next = path.find('/', 1);
      if (next == std::string_view::npos) next = path.size();
      out.append(path.substr(0, next));
      path.remove_prefix(next);
    }
  }
  return out;
}

}  // namespace

bool Url::is_special() const { return special_of(scheme_) != nullptr; }

Result<Url> Url::parse(std::string_view text) {
  auto colon = text.find(':');
  std::string scheme;
  if (colon != std::string_view::npos)
    for (char c : text.substr(0, colon)) scheme += lower(c);
  const SpecialScheme* special = special_of(scheme);
  std::string encoded = lenient_encode(text, special != nullptr);
  auto parsed = boost::urls::parse_uri(encoded);
  if (!parsed) return fail(parsed.error().message());
  // A view into encoded, which must outlive it; the parts are copied into strings below.
  const boost::urls::url_view& v = *parsed;

  Url url;
  url.scheme_ = scheme;
  url.has_authority_ = v.has_authority();
  if (url.has_authority_) {
    if (v.has_userinfo()) url.userinfo_ = std::string(v.encoded_userinfo());
    url.host_ = std::string(v.encoded_host());
    if (v.has_port() && !v.port().empty()) {
      std::string_view port = v.port();
      unsigned long number = 0;
      auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
      if (ec != std::errc() || p != port.data() + port.size() || number > 65535) return fail("invalid port number");
      // Printing the number again drops leading zeros, so 0080 becomes 80 and is then removed for
      // http as the default.
      std::string canonical = std::to_string(number);
      if (!special || canonical != special->default_port) url.port_ = canonical;
    }
  }
  if (special) {
    if (!url.has_authority_ || (url.host_.empty() && scheme != "file")) return fail("empty host");
    for (char& c : url.host_) c = lower(c);
    if (scheme == "file" && url.host_ == "localhost") url.host_.clear();
  }
  url.path_ = std::string(v.encoded_path());
  // After an authority the path must be empty or begin with "/"; the parser
  // lets "host:port-text" through, which is an invalid port.
  if (url.has_authority_ && !url.path_.empty() && url.path_[0] != '/') return fail("invalid port number");
  if (special && url.path_.empty()) url.path_.assign(1, '/');
  // Paths without a leading slash, such as qd:a in did:qd:a, are kept as written.
  if (!url.path_.empty() && url.path_[0] == '/') url.path_ = remove_dot_segments(url.path_);
  if (v.has_query()) url.query_ = std::string(v.encoded_query());
  if (v.has_fragment()) url.fragment_ = std::string(v.encoded_fragment());
  url.rebuild();
  return url;
}

// No value removes the query; an empty one leaves a bare '?'. The text comes without its own '?',
// and a '#' in it becomes %23 so it cannot start a fragment.
void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
  } else {
    std::string out;
    for (size_t i = 0; i < query->size(); ++i) {
      char c = (*query)[i];
      bool escape_ok = c == '%' && i + 2 < query->size() && is_hex((*query)[i + 1]) && is_hex((*query)[i + 2]);
      if (escape_ok || plain_uri_char(c))
        out += c;
      else
        percent_encode(out, static_cast<unsigned char>(c));
    }
    query_ = std::move(out);
  }
  rebuild();
}

// Unlike in a query, '%' and '#' pass unchanged, with no check for hex digits. No value removes
// the fragment.
void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
  } else {
    std::string out;
    for (char c : *fragment) {
      if (plain_uri_char(c) || c == '#' || c == '%')
        out += c;
      else
        percent_encode(out, static_cast<unsigned char>(c));
    }
    fragment_ = std::move(out);
  }
  rebuild();
}

void Url::rebuild() {
  href_ = scheme_;
  href_ += ':';
  if (has_authority_) {
    href_ += "//";
    if (!userinfo_.empty()) {
      href_ += userinfo_;
      href_ += '@';
    }
    href_ += host_;
    if (port_) {
      href_ += ':';
      href_ += *port_;
    }
  }
  href_ += path_;
  if (query_) {
    href_ += '?';
    href_ += *query_;
  }
  if (fragment_) {
    href_ += '#';
    href_ += *fragment_;
  }
}

}  // namespace quillet
