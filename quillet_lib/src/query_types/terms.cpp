/*
 * Names, reads and writes filter operators and the property-value terms that carry them. Both JSON
 * and MessagePack output use the full operator name, while the JSON reader also takes a short
 * alias. The JSON reader refuses an unknown name, but filter_operator_from_str falls back to
 * Equal.
 */
#include "quillet/query_types/terms.hpp"

#include <fmt/format.h>

#include <array>

#include "quillet/serialize/msgpack.hpp"
#include "quillet/base/utils.hpp"

namespace quillet {

namespace {

// Indexed by the enumerator's number, so the order must match FilterOperator. The accepted names
// below follow the same order in pairs.
constexpr std::array<std::string_view, 7> kNames = {
    "Equal", "GreaterThan", "GreaterThanOrEqual", "LessThan", "LessThanOrEqual", "StartsWith", "Contains"};
// The names the readers accept, in the order a refusal lists them: each
// variant's name followed by its alias.
constexpr std::array<std::string_view, 14> kAccepted = {
    "Equal",    "eq",  "GreaterThan",     "gt",  "GreaterThanOrEqual", "gte",         "LessThan",
    "lt",       "LessThanOrEqual",        "lte", "StartsWith",         "starts_with", "Contains", "contains"};
constexpr json::EnumTable kAcceptedTable{"FilterOperator", kAccepted};

}  // namespace

std::string_view filter_operator_name(FilterOperator op) { return kNames[static_cast<std::size_t>(op)]; }

// A missing text and one outside this list both give Equal, so a caller gets no sign of a misspelt
// operator.
FilterOperator filter_operator_from_str(std::optional<std::string_view> text) {
  if (!text) return FilterOperator::Equal;
  std::string_view t = *text;
  if (t == ">" || t == "gt") return FilterOperator::GreaterThan;
  if (t == ">=" || t == "gte") return FilterOperator::GreaterThanOrEqual;
  if (t == "<" || t == "lt") return FilterOperator::LessThan;
  if (t == "<=" || t == "lte") return FilterOperator::LessThanOrEqual;
  if (t == "starts_with") return FilterOperator::StartsWith;
  if (t == "contains") return FilterOperator::Contains;
  return FilterOperator::Equal;
}

bool json_read(json::Input& in, FilterOperator& out) {
  std::size_t index = 0;
  if (!in.read_enum(kAcceptedTable, index)) return false;
  // Each operator fills two neighbouring places, so halving the index finds it: "gte" is at 5, and
  // 5 / 2 is 2, GreaterThanOrEqual.
  out = static_cast<FilterOperator>(index / 2);
  return true;
}

void json_write(json::Writer& out, const FilterOperator& op) { out.string(filter_operator_name(op)); }

std::string PropVal::debug_string() const {
  std::string property_text = property ? fmt::format("Some({})", utils::debug_quoted(*property)) : "None";
  std::string value_text = value ? fmt::format("Some({})", value->debug_string()) : "None";
  return fmt::format("PropVal {{ property: {}, value: {}, operator: {} }}", property_text, value_text,
                     filter_operator_name(op));
}

namespace query_terms {

// Absent parts are written as nil, so the array keeps three elements and each part its position.
void write_prop_val(Bytes& out, const PropVal& term) {
  msgpack::Writer w(out);
  w.array_header(3);
  if (term.property) w.str(*term.property);
  else w.nil();
  if (term.value) msgpack::write_value(out, *term.value);
  else w.nil();
  w.str(filter_operator_name(term.op));
}

void write_prop_vals(Bytes& out, const std::vector<PropVal>& terms) {
  // The header carries the element count and must come before the terms.
  msgpack::Writer(out).array_header(static_cast<std::uint32_t>(terms.size()));
  for (const auto& term : terms) write_prop_val(out, term);
}

}  // namespace query_terms

}  // namespace quillet
