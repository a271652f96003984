// Conversions of values and the texts the indexes file them under.
#include <fmt/format.h>

#include "quillet/base/identifiers.hpp"
#include "quillet/model/values.hpp"
#include "model/values_internal.hpp"

namespace quillet {

Result<std::int64_t> Value::to_int() const {
  if (kind() == Kind::Integer || kind() == Kind::Timestamp) return as_int();
  std::string text = to_string();
  auto parsed = detail::parse_i64(text);
  if (!parsed) return fail(fmt::format("Value {} cannot be converted into integer. {}", text, parsed.error().message));
  return *parsed;
}

// Only a real Boolean converts: a String holding "true" is refused, as no text is parsed here.
Result<bool> Value::to_bool() const {
  if (kind() == Kind::Boolean) return as_bool();
  return fail(fmt::format("Value {} is not a Boolean", to_string()));
}

// A nested item holds properties instead of a subject, so it is named by the parent path and its
// index among all items: with parent "p", a link followed by a nested resource gives the link and
// "p 1". Without a parent path a fixed word takes its place.
Result<std::vector<std::string>> Value::to_subjects(std::optional<std::string_view> parent_path) const {
  switch (kind()) {
    case Kind::QuilletUrl: return std::vector<std::string>{as_subject().to_string()};
    case Kind::ResourceArray: {
      std::vector<std::string> out;
      const auto& items = as_array();
      for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i].is_nested())
          out.push_back(items[i].subject().to_string());
        else if (parent_path)
          out.push_back(fmt::format("{} {}", *parent_path, i));
        else
          out.push_back(fmt::format("nested_resource_without_parent_path {}", i));
      }
      return out;
    }
    case Kind::NestedResource: return fail("Can't convert nested resources to subjects.");
    default:
      return fail(fmt::format("Value {} is not a Resource Array, but {}", to_string(), kind_name()));
  }
}

DataType Value::datatype() const {
  using D = DataType::Kind;
  switch (kind()) {
    // Both kinds report QuilletUrl, so the datatype alone does not tell a link from a nested
    // resource.
    case Kind::QuilletUrl:
    case Kind::NestedResource: return D::QuilletUrl;
    case Kind::Date: return D::Date;
    case Kind::Integer: return D::Integer;
    case Kind::Float: return D::Float;
    case Kind::Markdown: return D::Markdown;
    case Kind::ResourceArray: return D::ResourceArray;
    case Kind::Slug: return D::Slug;
    case Kind::String: return D::String;
    case Kind::Timestamp: return D::Timestamp;
    case Kind::Boolean: return D::Boolean;
    case Kind::Uri: return D::Uri;
    case Kind::Json: return D::Json;
    case Kind::CrdtDoc: return D::CrdtDoc;
    case Kind::LocalizedText: return D::LocalizedText;
    case Kind::Unsupported: return DataType::unsupported(as_unsupported().datatype);
  }
  return D::String;
}

std::string Value::to_sortable_string() const {
  switch (kind()) {
    case Kind::QuilletUrl: return identifiers::canonicalize_scheme(as_subject().to_string());
    case Kind::ResourceArray: return std::to_string(as_array().size());
    case Kind::String: return identifiers::canonicalize_scheme(as_text());
    case Kind::LocalizedText: {
      const auto& texts = as_localized();
      // English is preferred; without it the first entry in the container's order is used, and an
      // empty one gives an empty text.
      if (auto en = texts.find("en"); en != texts.end()) return en->second;
      return texts.empty() ? std::string() : texts.begin()->second;
    }
    default: return to_string();
  }
}

// nullopt means the kind yields no entries at all, which differs from the empty list that an empty
// array gives.
std::optional<std::vector<std::string>> Value::to_reference_index_strings() const {
  std::vector<std::string> out;
  switch (kind()) {
    case Kind::NestedResource:
    case Kind::CrdtDoc: return std::nullopt;
    case Kind::QuilletUrl: out.push_back(as_subject().to_string()); break;
    // to_subjects has no failing path for this kind, so its result is dereferenced without a
    // check.
    case Kind::ResourceArray: out = *to_subjects(); break;
    case Kind::String: {
      const std::string& text = as_text();
      bool listed = false;
      // A JSON array of strings is split: ["a","b"] gives the entries a and b, and [] gives none.
      // One element of another type, as in ["a",1], discards the split and the whole text becomes
      // a single entry.
      if (text.starts_with('[')) {
        if (auto json = parse_json(text); json && json->is_array()) {
          std::vector<std::string> items;
          listed = true;
          for (const auto& item : json->as_array()) {
            if (!item.is_string()) {
              listed = false;
              break;
            }
            items.push_back(item.as_string());
          }
          if (listed) out = std::move(items);
        }
      }
      if (!listed) out.push_back(text);
      break;
    }
    default: out.push_back(to_string());
  }
  // Done last so that entries from every case have the same form as the needle in contains_value.
  for (auto& entry : out) entry = identifiers::canonicalize_scheme(entry);
  return out;
}

// Arrays and Strings match by whole index entry, so the String "abc" does not contain "b". Other
// kinds compare their full display text.
bool Value::contains_value(const Value& needle) const {
  std::string wanted = identifiers::canonicalize_scheme(needle.to_string());
  if (kind() == Kind::ResourceArray || kind() == Kind::String) {
    auto refs = to_reference_index_strings();
    if (!refs) return false;
    for (const auto& r : *refs)
      if (r == wanted) return true;
    return false;
  }
  return identifiers::canonicalize_scheme(to_string()) == wanted;
}

// Rewrites links in place and returns true if it rewrote something; nested resources are not
// descended into.
bool Value::canonicalize_identifier_refs() {
  auto fix = [](Subject& subject) {
    std::string canonical = identifiers::canonicalize_scheme(subject.to_string());
    if (canonical == subject.to_string()) return false;
    subject = Subject::from_raw(canonical);
    return true;
  };
  switch (kind()) {
    case Kind::QuilletUrl: return fix(std::get<0>(v_));
    case Kind::ResourceArray: {
      bool changed = false;
      // fix has to stand left of the ||: the other way round, the first changed item would
      // short-circuit the call and leave the later items as they were.
      for (auto& item : std::get<5>(v_))
        if (!item.is_nested()) changed = fix(item.subject()) || changed;
      return changed;
    }
    case Kind::String: {
      std::string& text = std::get<7>(v_);
      if (!text.starts_with("did:qd:")) return false;
      text = identifiers::canonicalize_scheme(text);
      return true;
    }
    default: return false;
  }
}

}  // namespace quillet
