#pragma once
// Membership and order decisions of watched queries, made on a resource in
// memory: comparing values, testing a resource against a filter, taking a
// member's sort key, and attributing a subject to a drive.

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/query/query_filter.hpp"
#include "quillet/resources/resources.hpp"

namespace quillet::query_match {

// Numerically when both display texts read as numbers (NaN equal to
// everything), else bytewise on the texts.
std::weak_ordering compare_values(const Value& a, const Value& b);
bool value_matches(const Value& resource_value, const Value& filter_value, FilterOperator op);
bool resource_matches_filter(const Resource& resource, const QueryFilter& filter);

// encode_sort_value of the resource's value; sortOrder falls back to createdAt.
std::string sort_key_for(const Resource& resource, std::string_view sort_property);
// sort_by, else the first term's property, else `fallback`.
std::string_view sort_property_of(const QueryFilter& filter, std::string_view fallback);

// The drive key a non-identifier subject implies: a web URL's origin, an
// internal subject up to its first ":/", anything else unchanged.
Subject drive_prefix_from_subject(const Subject& subject);
// "quillet:" (not "quillet://") or "did:qd:".
bool is_identifier_subject(std::string_view text);

// What Subject::from_raw(text, base) gives for its kind and pure identifier,
// worked out from the text alone for the plain forms that index keys hold
// (a web URL with a lower-case host and a path, or a "quillet:" identifier,
// neither with query, fragment, escapes or trailing slash, read without a
// base domain); none when the text needs the full parse.
struct QuickSubject {
  bool external = false;
};
std::optional<QuickSubject> quick_subject(std::string_view text, const std::optional<std::string>& base);

}  // namespace quillet::query_match
