/*
 * Decides whether a resource satisfies a query filter and which sort key it gets as a member of
 * that query. Filter terms are tested one by one through value_matches, which compares as numbers
 * where both sides allow it and as text otherwise. Sort keys are encoded by query_index, so their
 * byte order follows the kind of the value rather than compare_values. The remaining functions
 * work on subject text: they cut a subject down to its drive prefix, or recognise plain subjects
 * without a full URL parse.
 */
#include "quillet/query/matching.hpp"

#include <fmt/format.h>

#include <array>

#include "quillet/query_types/aggregate.hpp"
#include "quillet/query/index_keys.hpp"
#include "quillet/base/urls.hpp"
#include "url/url.hpp"

namespace quillet::query_match {

namespace {

std::string sort_order_property() { return std::string(urls::VOCABULARY_ORIGIN) + "/properties/sortOrder"; }

}  // namespace

// Compares as numbers if both texts parse as such, else byte by byte. So "10" is greater than "9",
// yet less than "9a", where the text rule applies and '1' precedes '9'.
std::weak_ordering compare_values(const Value& a, const Value& b) {
  std::string ta = a.to_string();
  std::string tb = b.to_string();
  auto na = aggregate::parse_decimal_float(ta);
  auto nb = aggregate::parse_decimal_float(tb);
  if (na && nb) {
    if (*na < *nb) return std::weak_ordering::less;
    if (*na > *nb) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
  }
  int c = ta.compare(tb);
  return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

bool value_matches(const Value& resource_value, const Value& filter_value, FilterOperator op) {
  switch (op) {
    case FilterOperator::Equal: return resource_value.contains_value(filter_value);
    case FilterOperator::GreaterThan: return compare_values(resource_value, filter_value) > 0;
    case FilterOperator::GreaterThanOrEqual: return compare_values(resource_value, filter_value) >= 0;
    case FilterOperator::LessThan: return compare_values(resource_value, filter_value) < 0;
    case FilterOperator::LessThanOrEqual: return compare_values(resource_value, filter_value) <= 0;
    // The text operators are case-sensitive, and an empty filter text matches any value.
    case FilterOperator::StartsWith: return resource_value.to_string().starts_with(filter_value.to_string());
    case FilterOperator::Contains:
      return resource_value.to_string().find(filter_value.to_string()) != std::string::npos;
  }
  return false;
}

// All terms must hold, so a filter without terms accepts every resource. A term with just a
// property asks that it be present; one with just a value is tried against each property until one
// matches; one with neither is passed over.
bool resource_matches_filter(const Resource& resource, const QueryFilter& filter) {
  for (const auto& term : filter.filters) {
    if (term.property) {
      auto held = resource.get(*term.property);
      if (!held) return false;
      if (term.value && !value_matches(held->get(), *term.value, term.op)) return false;
    } else if (term.value) {
      bool any = false;
      for (const auto& [property, value] : resource.propvals())
        if (value_matches(value, *term.value, term.op)) {
          any = true;
          break;
        }
      if (!any) return false;
    }
  }
  return true;
}

std::string sort_key_for(const Resource& resource, std::string_view sort_property) {
  auto held = resource.get(sort_property);
  if (!held) {
    static const std::string sort_order = sort_order_property();
    if (sort_property == sort_order) held = resource.get(urls::CREATED_AT);
  }
  return query_index::encode_sort_value(held ? &held->get() : nullptr);
}

// An explicit sort wins, then the first term that names a property, so the order of terms matters.
// The view points into `filter` or at `fallback`, and must not outlive them.
std::string_view sort_property_of(const QueryFilter& filter, std::string_view fallback) {
  if (filter.sort_by) return *filter.sort_by;
  for (const auto& term : filter.filters)
    if (term.property) return *term.property;
  return fallback;
}

Subject drive_prefix_from_subject(const Subject& subject) {
  const std::string& t = subject.to_string();
  if (t.size() > 8 && t.starts_with("internal:")) {
    auto at = t.find(":/");
    // Keeps the text through the first ":/": `internal:abc:/x` gives `internal:abc:/`, and
    // `internal:/x` gives `internal:/`.
    return Subject::from_raw(at == std::string::npos ? std::string_view(t) : std::string_view(t).substr(0, at + 2));
  }
  if (t.starts_with("http://") || t.starts_with("https://")) {
    auto parsed = ::url::Url::parse(t);
    if (!parsed) return Subject::from_raw(t);
    std::string prefix = fmt::format("{}://{}", parsed->scheme(), parsed->host());
    if (auto port = parsed->port()) (prefix += ':') += *port;
    return Subject::from_raw(prefix);
  }
  return Subject::from_raw(t);
}

bool is_identifier_subject(std::string_view text) {
  return (text.starts_with("quillet:") && !text.starts_with("quillet://")) || text.starts_with("did:qd:");
}

// Accepts subjects simple enough to take as they stand, with the flag true for web addresses and
// false for `quillet:` identifiers. An empty result does not mean the text is invalid: a port, a
// query string, an upper-case host or a trailing slash is enough to be turned down here.
std::optional<QuickSubject> quick_subject(std::string_view text, const std::optional<std::string>& base) {
  // Printable ASCII only, without the characters the URL parser encodes,
  // rewrites or splits at.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x21; c < 0x7f; ++c) plain[c] = true;
    for (unsigned char c : std::string_view("?#%\\\"<>`{}|^[]'")) plain[c] = false;
    return plain;
  }();
  if (text.empty() || text.back() == '/') return std::nullopt;
  if (text.starts_with("quillet:") && !text.starts_with("quillet://")) {
    for (char c : text)
      if (!kPlain[static_cast<unsigned char>(c)]) return std::nullopt;
    if (text.size() == 8 || text.find("/.") != std::string_view::npos) return std::nullopt;
    return QuickSubject{false};
  }
  std::string_view rest;
  if (text.starts_with("https://")) rest = text.substr(8);
  else if (text.starts_with("http://")) rest = text.substr(7);
  else return std::nullopt;
  // The host, up to the first "/": lower-case letters, digits, "-" and "."
  // only (all of them plain); no empty label; no "xn--" label. A last label
  // of digits, or "0x" and hex digits, would be read as an IPv4 address: the
  // last label must start with a letter.
  std::size_t slash = 0;
  // Starting as if after a dot makes the first character open a label, so a leading dot is refused
  // as an empty label.
  char prev = '.';
  std::size_t label = 0;
  for (; slash < rest.size() && rest[slash] != '/'; ++slash) {
    const char c = rest[slash];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return std::nullopt;
    if (prev == '.') {
      if (c == '.' || rest.substr(slash, 4) == "xn--") return std::nullopt;
      label = slash;
    }
    prev = c;
  }
  // A host without a path is turned down, and so is an empty host, which must be ruled out before
  // host[label] is read.
  if (slash == rest.size() || slash == 0) return std::nullopt;
  std::string_view host = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);
  if (prev == '.' || host[label] < 'a' || host[label] > 'z') return std::nullopt;
  if (base) {
    // The node's own host and its subdomains read as internal subjects.
    std::string_view b = *base;
    while (b.starts_with("http://")) b.remove_prefix(7);
    while (b.starts_with("https://")) b.remove_prefix(8);
    while (b.ends_with('/')) b.remove_suffix(1);
    // The dot test keeps lookalikes apart. With base `node.test`, host `x.node.test` has a dot at
    // index 1 and is turned down, while `mynode.test` has 'y' there and passes.
    if (host.ends_with(b) && (host.size() == b.size() || host[host.size() - b.size() - 1] == '.')) return std::nullopt;
  }
  // A plain path: no dot segments, and no empty first segment.
  if (path.size() > 1 && path[1] == '/') return std::nullopt;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    // Refusing any segment that begins with a dot covers "." and ".." and also turns down ordinary
    // names such as `.profile`.
    if (!kPlain[static_cast<unsigned char>(c)] || (c == '/' && i + 1 < path.size() && path[i + 1] == '.'))
      return std::nullopt;
  }
  return QuickSubject{true};
}

}  // namespace quillet::query_match
