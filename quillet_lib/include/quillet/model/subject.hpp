#pragma once
// Subjects: the parsed identifiers of resources. Internal subjects are
// resources of this node ("internal:/{path}" or "internal:{sub}:/{path}"),
// External subjects any other absolute URL (vocabulary URLs included), Did
// subjects identifiers of the "quillet:" scheme (legacy "did:qd:").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace quillet {

using Url = ::url::Url;

class Subject {
 public:
  enum class Kind : std::uint8_t { Internal = 0, External = 1, Did = 2 };

  // The root local subject "internal:/".
  Subject();

  // Classifies any text, optionally against the node's server URL. Never fails:
  // whatever is neither an identifier nor an absolute URL is a local path.
  static Subject from_raw(std::string_view text, std::optional<std::string_view> base = std::nullopt);
  // from_raw(text, base) for a text already known to read as an External or
  // Did subject of that kind written as the same text, with no query or
  // fragment (query walks know this of plain index texts): made without
  // classifying the text again. A text whose URL is not its own written form
  // or carries a query or fragment, or an Internal kind, takes from_raw.
  static Subject from_written(std::string_view text, Kind kind, std::optional<std::string_view> base);
  // An Internal subject for a local path (and subdomain).
  static Subject new_local(std::string_view path, std::optional<std::string_view> subdomain = std::nullopt);

  Kind kind() const { return kind_; }
  bool is_internal() const { return kind_ == Kind::Internal; }
  bool is_external() const { return kind_ == Kind::External; }
  bool is_did() const { return kind_ == Kind::Did; }
  const Url& url() const { return url_; }
  // Internal only: the subdomain.
  const std::optional<std::string>& subdomain() const { return kind_ == Kind::Internal ? extra_ : none_; }
  // Did only: the value of the "drive" query parameter, as written.
  const std::optional<std::string>& drive_hint() const { return kind_ == Kind::Did ? extra_ : none_; }

  // The URL text, query and fragment included (the display text).
  const std::string& to_string() const { return url_.href(); }
  // The identity without parameters: the key the store files resources under.
  std::string pure_id() const;
  Subject without_params() const;
  // Did: a copy whose query starts with "drive={drive}"; others unchanged.
  Subject set_drive_hint(std::string_view drive) const;
  // Absolute URL text of the subject under a base URL.
  std::string resolve(std::string_view base) const;
  // For an absolute URL of this node: its internal text; otherwise none.
  static std::optional<std::string> delocalize(std::string_view text, std::optional<std::string_view> base);
  // The local part (see the three variants in the implementation).
  std::string path() const;
  bool is_agent_did() const;
  bool is_commit_did() const;

  // Internal { url, subdomain } / External(url) / Did { url, drive_hint }.
  std::string debug_string() const;

  // Did subjects compare by pure id; others by their full URL text and kind.
  friend bool operator==(const Subject& a, const Subject& b);

 private:
  Subject(Kind kind, Url url, std::optional<std::string> extra);
  // One reading of a text by the classification rules (from_raw repeats it
  // until the written form reads back as itself).
  static Subject classify(std::string_view text, std::optional<std::string_view> base);

  Kind kind_;
  Url url_;
  std::optional<std::string> extra_;
  static const std::optional<std::string> none_;
};

}  // namespace quillet
