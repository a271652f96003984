#include "quillet/model/subject.hpp"

#include <fmt/format.h>

#include <array>

#include "quillet/base/identifiers.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/base/utils.hpp"

namespace quillet {
namespace {

std::string_view strip_all_prefix(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

bool is_vocabulary_url(std::string_view text) {
  std::string_view rest = strip_all_prefix(strip_all_prefix(text, "https://"), "http://");
  if (!rest.starts_with(urls::VOCABULARY_HOST)) return false;
  std::string_view after = rest.substr(urls::VOCABULARY_HOST.size());
  static constexpr std::array<std::string_view, 8> kPaths{
      "/properties/", "/classes/", "/datatypes/", "/class/", "/property/", "/methods/", "/ontology/",
      "/01jtjxtsa9syxmfca2zx5gcnmj/class/"};
  for (auto p : kPaths)
    if (after.starts_with(p)) return true;
  while (after.ends_with('/')) after.remove_suffix(1);
  return after == "/agents/publicAgent";
}

// The "drive" parameter of a query, as written (not percent-decoded).
std::optional<std::string> drive_param(std::optional<std::string_view> query) {
  if (!query) return std::nullopt;
  std::string_view q = *query;
  while (true) {
    size_t amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == "drive") return std::string(piece.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    q.remove_prefix(amp + 1);
  }
}

Url strip_params(const Url& url) {
  Url copy = url;
  copy.set_query(std::nullopt);
  copy.set_fragment(std::nullopt);
  return copy;
}

}  // namespace

const std::optional<std::string> Subject::none_;

Subject::Subject() : Subject(new_local("/")) {}

Subject::Subject(Kind kind, Url url, std::optional<std::string> extra)
    : kind_(kind), url_(std::move(url)), extra_(std::move(extra)) {}

Subject Subject::new_local(std::string_view path, std::optional<std::string_view> subdomain) {
  std::string p = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  if (p.size() > 1 && p.ends_with('/')) p.pop_back();
  std::string text = subdomain ? fmt::format("internal:{}:{}", *subdomain, p) : "internal:/" + p.substr(1);
  auto url = Url::parse(text);
  if (!url) {
    // A path such as "//quillet:abc" reads as an invalid authority. Such a
    // path still names a local resource: fold the leading slashes into one.
    size_t first = p.find_first_not_of('/');
    std::string folded = "/" + (first == std::string::npos ? std::string() : p.substr(first));
    text = subdomain ? fmt::format("internal:{}:{}", *subdomain, folded) : "internal:/" + folded.substr(1);
    url = Url::parse(text);
    if (!url) url = Url::parse("internal:/");
  }
  return Subject(Kind::Internal, std::move(*url),
                 subdomain ? std::optional<std::string>(std::string(*subdomain)) : std::nullopt);
}

Subject Subject::from_raw(std::string_view input, std::optional<std::string_view> base) {
  Subject subject = classify(input, base);
  // Stored values keep only the URL text, so reading that text again must give
  // the same subject. The URL parser can leave a form the rules above would
  // change on a second reading: backslashes, dot segments or trailing controls
  // become slashes, and every reading drops only one trailing slash. So the
  // written form is read again with all its trailing slashes dropped at once,
  // until it reads back as itself; the common case, a text that is already its
  // own written form, costs nothing more.
  if (subject.to_string() == input) return subject;
  std::string written = subject.to_string();
  while (true) {
    Subject again = classify(written, base);
    if (again.to_string() == written && again.kind_ == subject.kind_ && again.extra_ == subject.extra_) return subject;
    std::string_view bare = written;
    while (bare.size() > 1 && bare.ends_with('/') && bare != "internal:/") bare.remove_suffix(1);
    Subject next = classify(bare, base);
    std::string next_written = next.to_string();
    // Each round shortens the text, so this ends; a reading that would not
    // shorten it is the closest form there is.
    if (next_written.size() >= written.size()) return again;
    subject = std::move(next);
    written = std::move(next_written);
  }
}

Subject Subject::from_written(std::string_view text, Kind kind, std::optional<std::string_view> base) {
  if (kind == Kind::Internal) return from_raw(text, base);
  auto url = Url::parse(text);
  if (!url || url->href() != text || url->query() || url->fragment()) return from_raw(text, base);
  return Subject(kind, std::move(*url), std::nullopt);
}

Subject Subject::classify(std::string_view input, std::optional<std::string_view> base) {
  std::string_view text = input;
  // 1. A stray slash before an identifier.
  if (text.starts_with('/') && identifiers::is_quillet_identifier(text.substr(1))) text.remove_prefix(1);
  // 2. One trailing slash, except on the internal root.
  if (text.size() > 1 && text.ends_with('/') && text != "internal:/") text.remove_suffix(1);
  // 3. Identifiers.
  if (identifiers::is_quillet_identifier(text)) {
    auto url = Url::parse(text);
    if (!url) return new_local(text);
    auto hint = drive_param(url->query());
    return Subject(Kind::Did, std::move(*url), std::move(hint));
  }
  // 4. Internal URLs.
  if (text.starts_with("internal:")) {
    if (text.starts_with("internal:/")) {
      std::string_view rest = text.substr(10);
      size_t colon = rest.find(':');
      // "internal:/{sub}:/{path}": the subdomain is a single name before any
      // query or fragment, so a colon inside "?http://..." is not one.
      if (colon != std::string_view::npos && colon != 0 &&
          rest.substr(0, colon).find_first_of("/?#") == std::string_view::npos &&
          colon + 1 < rest.size() && rest[colon + 1] == '/') {
        auto url = Url::parse("internal:" + std::string(rest));
        if (url) return Subject(Kind::Internal, std::move(*url), std::string(rest.substr(0, colon)));
      }
    }
    auto url = Url::parse(text);
    if (!url) return new_local(text);
    std::string_view path = url->path();
    if (path.starts_with('/')) return Subject(Kind::Internal, std::move(*url), std::nullopt);
    size_t cut = path.find(':');
    if (cut == std::string_view::npos) cut = path.find('/');
    std::string sub(path.substr(0, cut));
    return Subject(Kind::Internal, std::move(*url), std::move(sub));
  }
  // 5. Local paths.
  if (text.starts_with('/')) return new_local(text);
  // 6. Anything that is not an absolute URL is a local path too.
  auto url = Url::parse(text);
  if (!url) return new_local(text);
  // 7. The vocabulary never becomes internal.
  if (!base || is_vocabulary_url(text)) return Subject(Kind::External, std::move(*url), std::nullopt);
  // 8, 9. URLs of this node (or one of its subdomains) become internal.
  std::string_view b = strip_all_prefix(strip_all_prefix(*base, "http://"), "https://");
  while (b.ends_with('/')) b.remove_suffix(1);
  std::string host(url->host());
  if (auto port = url->port()) (host += ':') += *port;
  std::string_view h = host;
  const bool same = h == b;
  const bool below = !same && h.size() > b.size() && h.ends_with(b) && h[h.size() - b.size() - 1] == '.';
  if (!same && !below) return Subject(Kind::External, std::move(*url), std::nullopt);
  std::string local(url->path());
  if (auto query = url->query()) (local += '?') += *query;
  if (same) return new_local(local);
  return new_local(local, h.substr(0, h.size() - b.size() - 1));
}

std::string Subject::pure_id() const {
  std::string text = url_.query() || url_.fragment() ? strip_params(url_).href() : url_.href();
  switch (kind_) {
    case Kind::Internal:
      if (text.size() > 10 && text.ends_with('/')) text.pop_back();
      return text;
    case Kind::External:
      return text;
    case Kind::Did:
      if (text.ends_with('/')) text.pop_back();
      return identifiers::canonicalize_scheme(text);
  }
  return text;
}

Subject Subject::without_params() const {
  return Subject(kind_, strip_params(url_), kind_ == Kind::Internal ? extra_ : std::nullopt);
}

Subject Subject::set_drive_hint(std::string_view drive) const {
  if (kind_ != Kind::Did) return *this;
  std::string query = fmt::format("drive={}", drive);
  if (url_.query()) {
    std::string_view q = *url_.query();
    while (true) {
      size_t amp = q.find('&');
      std::string_view piece = q.substr(0, amp);
      // Only a named "drive=..." piece is replaced; a bare "drive" piece
      // carries no hint and stays.
      size_t eq = piece.find('=');
      bool old_hint = eq != std::string_view::npos && piece.substr(0, eq) == "drive";
      if (!piece.empty() && !old_hint) {
        query += '&';
        query += piece;
      }
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
  }
  Url url = url_;
  url.set_query(query);
  return Subject(Kind::Did, std::move(url), std::string(drive));
}

std::string Subject::path() const {
  switch (kind_) {
    case Kind::External:
      return std::string(url_.path());
    case Kind::Did:
      return url_.href();
    case Kind::Internal: {
      std::string_view p = url_.path();
      if (p.starts_with('/')) return std::string(p);
      size_t slash = p.find('/');
      return std::string(slash == std::string_view::npos ? "/" : p.substr(slash));
    }
  }
  return "/";
}

std::string Subject::resolve(std::string_view base) const {
  if (kind_ != Kind::Internal) return url_.href();
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string out;
  if (!extra_) {
    out = std::string(base) + path();
  } else if (size_t sep = base.find("://"); sep != std::string_view::npos) {
    out = fmt::format("{}{}.{}{}", base.substr(0, sep + 3), *extra_, base.substr(sep + 3), path());
  } else {
    out = fmt::format("{}.{}{}", *extra_, base, path());
  }
  if (auto query = url_.query()) (out += '?') += *query;
  if (auto fragment = url_.fragment()) (out += '#') += *fragment;
  return out;
}

std::optional<std::string> Subject::delocalize(std::string_view text, std::optional<std::string_view> base) {
  if (!Url::parse(text)) return std::nullopt;
  Subject s = from_raw(text, base);
  if (s.kind_ != Kind::Internal) return std::nullopt;
  return s.to_string();
}

bool Subject::is_agent_did() const {
  return kind_ == Kind::Did && identifiers::identifier_kind(url_.href()) == IdentifierKind::Agent;
}

bool Subject::is_commit_did() const {
  return kind_ == Kind::Did && identifiers::identifier_kind(url_.href()) == IdentifierKind::Commit;
}

std::string Subject::debug_string() const {
  auto opt = [](const std::optional<std::string>& v) { return v ? "Some(" + utils::debug_quoted(*v) + ")" : "None"; };
  switch (kind_) {
    case Kind::Internal:
      return fmt::format("Internal {{ url: {}, subdomain: {} }}", utils::debug_quoted(url_.href()), opt(extra_));
    case Kind::External:
      return fmt::format("External({})", utils::debug_quoted(url_.href()));
    case Kind::Did:
      return fmt::format("Did {{ url: {}, drive_hint: {} }}", utils::debug_quoted(url_.href()), opt(extra_));
  }
  return {};
}

bool operator==(const Subject& a, const Subject& b) {
  if (a.kind_ == Subject::Kind::Did && b.kind_ == Subject::Kind::Did) return a.pure_id() == b.pure_id();
  return a.kind_ == b.kind_ && a.url_.href() == b.url_.href();
}

}  // namespace quillet
