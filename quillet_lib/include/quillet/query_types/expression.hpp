#pragma once
// Derived numbers of one resource (days since a date, time between two
// timestamps, a timestamp moved by some days, a product) and the query
// filters that compare them with a constant. Read from JSON only.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "quillet/query_types/terms.hpp"

namespace quillet {

class Resource;

// A property URL (resolved through the resource) or a number literal. In
// JSON a string is always the property form.
struct Operand {
  std::variant<std::string, double> v;
  std::optional<double> resolve(const Resource& resource) const;
  friend bool operator==(const Operand&, const Operand&) = default;
};
bool json_read(json::Input& in, Operand& out);
void json_write(json::Writer& out, const Operand& operand);

namespace expression {
struct Difference {
  Operand from, to;
  friend bool operator==(const Difference&, const Difference&) = default;
};
struct Elapsed {
  Operand from;
  std::optional<Operand> until;
  friend bool operator==(const Elapsed&, const Elapsed&) = default;
};
struct DaysSince {
  Operand from;
  friend bool operator==(const DaysSince&, const DaysSince&) = default;
};
struct Product {
  Operand a, b;
  friend bool operator==(const Product&, const Product&) = default;
};
struct Offset {
  Operand from, days;
  friend bool operator==(const Offset&, const Offset&) = default;
};
}  // namespace expression

inline constexpr double kMillisPerDay = 86'400'000.0;

// Tagged by "kind": "difference", "elapsed", "daysSince", "product", "offset".
struct Expression {
  std::variant<expression::Difference, expression::Elapsed, expression::DaysSince, expression::Product,
               expression::Offset>
      v;
  // The number at the instant `now_ms`, or none when an operand has none.
  std::optional<double> evaluate(const Resource& resource, std::int64_t now_ms) const;
  friend bool operator==(const Expression&, const Expression&) = default;
};
bool json_read(json::Input& in, Expression& out);
void json_write(json::Writer& out, const Expression& e);

struct ExpressionFilter {
  Expression expression;
  FilterOperator op = FilterOperator::Equal;
  double value = 0;
  std::optional<std::int64_t> now_ms;

  // Whether the resource's number passes; without now_ms the clock is read.
  bool accepts(const Resource& resource) const;
  friend bool operator==(const ExpressionFilter&, const ExpressionFilter&) = default;
};
const json::RecordTable& json_record(const ExpressionFilter*);

// The comparison of an expression filter: Equal within a tolerance below 1,
// the orderings as usual, StartsWith and Contains never; NaN never passes.
bool expression_compare(double x, FilterOperator op, double v);
// Every filter in order; an empty list passes.
bool expression_filters_accept(const std::vector<ExpressionFilter>& filters, const Resource& resource);

}  // namespace quillet
