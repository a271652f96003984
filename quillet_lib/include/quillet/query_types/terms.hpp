#pragma once
// Query terms: one property/value condition (`PropVal`) and its comparison
// (`FilterOperator`), with their MessagePack and JSON forms.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "quillet/base/errors.hpp"
#include "quillet/model/values.hpp"

namespace quillet {

enum class FilterOperator : std::uint8_t {
  Equal = 0,
  GreaterThan = 1,
  GreaterThanOrEqual = 2,
  LessThan = 3,
  LessThanOrEqual = 4,
  StartsWith = 5,
  Contains = 6,
};

// "Equal", "GreaterThan", ... (the written form and the debug text).
std::string_view filter_operator_name(FilterOperator op);
// The collection parameters' short form: ">" / "gt", ">=" / "gte", "<" / "lt",
// "<=" / "lte", "starts_with", "contains"; anything else (or nothing) is Equal.
FilterOperator filter_operator_from_str(std::optional<std::string_view> text);

// JSON: a string holding a variant name or its alias, or {"name": null}.
bool json_read(json::Input& in, FilterOperator& out);
void json_write(json::Writer& out, const FilterOperator& op);

struct PropVal {
  std::optional<std::string> property;
  std::optional<Value> value;
  FilterOperator op = FilterOperator::Equal;

  // PropVal { property: Some("p"), value: Some(String("v")), operator: Equal }
  std::string debug_string() const;
  friend bool operator==(const PropVal&, const PropVal&) = default;
};

namespace query_terms {

// MessagePack: [property|nil, value|nil, operator name].
void write_prop_val(Bytes& out, const PropVal& term);
void write_prop_vals(Bytes& out, const std::vector<PropVal>& terms);

}  // namespace query_terms

}  // namespace quillet
