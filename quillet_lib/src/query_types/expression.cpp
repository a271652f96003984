/*
 * Computes a number from a resource's values and filters resources by it. Operand::resolve turns a
 * literal or a named property into a number, Expression::evaluate combines the operands according
 * to the variant it holds, and ExpressionFilter::accepts compares the result with a fixed value. A
 * missing or non-numeric operand leaves the expression without a result, except for the end of an
 * elapsed time, and a filter refuses a resource without a result. The tables and the json_read and
 * json_write functions give these types their JSON form.
 */
#include "quillet/query_types/expression.hpp"

#include <cmath>

#include "quillet/query_types/aggregate.hpp"
#include "quillet/resources/resources.hpp"
#include "quillet/base/utils.hpp"

namespace quillet {

namespace expression {

constexpr json::Field difference_fields[] = {json::field<&Difference::from>("from"),
                                             json::field<&Difference::to>("to")};
constexpr json::RecordTable difference_table{"Expression::Difference", difference_fields, json::Unknown::ignore,
                                             json::Form::variant};
const json::RecordTable& json_record(const Difference*) { return difference_table; }

constexpr json::Field elapsed_fields[] = {json::field<&Elapsed::from>("from"), json::field<&Elapsed::until>("until")};
constexpr json::RecordTable elapsed_table{"Expression::Elapsed", elapsed_fields, json::Unknown::ignore,
                                          json::Form::variant};
const json::RecordTable& json_record(const Elapsed*) { return elapsed_table; }

constexpr json::Field days_since_fields[] = {json::field<&DaysSince::from>("from")};
constexpr json::RecordTable days_since_table{"Expression::DaysSince", days_since_fields, json::Unknown::ignore,
                                             json::Form::variant};
const json::RecordTable& json_record(const DaysSince*) { return days_since_table; }

constexpr json::Field product_fields[] = {json::field<&Product::a>("a"), json::field<&Product::b>("b")};
constexpr json::RecordTable product_table{"Expression::Product", product_fields, json::Unknown::ignore,
                                          json::Form::variant};
const json::RecordTable& json_record(const Product*) { return product_table; }

constexpr json::Field offset_fields[] = {json::field<&Offset::from>("from"), json::field<&Offset::days>("days")};
constexpr json::RecordTable offset_table{"Expression::Offset", offset_fields, json::Unknown::ignore,
                                         json::Form::variant};
const json::RecordTable& json_record(const Offset*) { return offset_table; }

}  // namespace expression

namespace {

// The list holds bare tags with no link to the types, so position ties a tag to its alternative,
// and the order must follow the variant's.
constexpr std::string_view kKinds[] = {"difference", "elapsed", "daysSince", "product", "offset"};
constexpr json::TaggedTable kExpressionTable{"Expression", "kind", kKinds};

constexpr json::Field filter_fields[] = {
    json::field<&ExpressionFilter::expression>("expression"),
    json::field<&ExpressionFilter::op>("operator", json::Presence::defaulted),
    json::field<&ExpressionFilter::value>("value"),
    json::field<&ExpressionFilter::now_ms>("now_ms"),
};
constexpr json::RecordTable filter_table{"ExpressionFilter", filter_fields};

}  // namespace

bool json_read(json::Input& in, Operand& out) { return json::read_untagged(in, "Operand", out.v); }

void json_write(json::Writer& out, const Operand& operand) { json::write_untagged(out, operand.v); }

bool json_read(json::Input& in, Expression& out) { return json::read_tagged(in, kExpressionTable, out.v); }

void json_write(json::Writer& out, const Expression& e) { json::write_tagged(out, kExpressionTable, e.v); }

const json::RecordTable& json_record(const ExpressionFilter*) { return filter_table; }

// A number stands for itself and a text is taken as a property name. A date written as an operand
// is thus looked up as a property, not parsed as a date.
std::optional<double> Operand::resolve(const Resource& resource) const {
  if (const double* number = std::get_if<double>(&v)) return *number;
  auto held = resource.get(std::get<std::string>(v));
  if (!held) return std::nullopt;
  return aggregate::value_as_number(held->get());
}

// Dates and timestamps arrive in milliseconds, so differences and elapsed times between them are
// in milliseconds too, while DaysSince yields whole days. The caller supplies the current time,
// which keeps the result repeatable.
std::optional<double> Expression::evaluate(const Resource& resource, std::int64_t now_ms) const {
  const auto now = static_cast<double>(now_ms);
  return std::visit(
      [&](const auto& e) -> std::optional<double> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, expression::Difference>) {
          auto to = e.to.resolve(resource);
          auto from = e.from.resolve(resource);
          if (!to || !from) return std::nullopt;
          return *to - *from;
        } else if constexpr (std::is_same_v<E, expression::Elapsed>) {
          auto from = e.from.resolve(resource);
          if (!from) return std::nullopt;
          // An end that is absent and an end that names a property without a number are treated
          // alike: both fall back to now.
          std::optional<double> until = e.until ? e.until->resolve(resource) : std::nullopt;
          return until.value_or(now) - *from;
        } else if constexpr (std::is_same_v<E, expression::DaysSince>) {
          auto from = e.from.resolve(resource);
          if (!from) return std::nullopt;
          // Flooring keeps future times negative: 36 hours ago gives 1, and 12 hours ahead is -0.5
          // days and gives -1.
          return std::floor((now - *from) / kMillisPerDay);
        } else if constexpr (std::is_same_v<E, expression::Product>) {
          auto a = e.a.resolve(resource);
          auto b = e.b.resolve(resource);
          if (!a || !b) return std::nullopt;
          return *a * *b;
        } else {
          auto from = e.from.resolve(resource);
          auto days = e.days.resolve(resource);
          if (!from || !days) return std::nullopt;
          // The start is in milliseconds and the offset in days, so only the offset is scaled.
          return *from + *days * kMillisPerDay;
        }
      },
      v);
}

bool expression_compare(double x, FilterOperator op, double v) {
  switch (op) {
    // Equality allows any gap below one whole unit: 1000.4 matches 1000, but 1001 does not. This
    // holds for products as well as times, so 2.5 equals 2 here.
    case FilterOperator::Equal: return std::fabs(x - v) < 1.0;
    case FilterOperator::GreaterThan: return x > v;
    case FilterOperator::GreaterThanOrEqual: return x >= v;
    case FilterOperator::LessThan: return x < v;
    case FilterOperator::LessThanOrEqual: return x <= v;
    case FilterOperator::StartsWith:
    // Text operators have no meaning for numbers and match nothing.
    case FilterOperator::Contains: return false;
  }
  return false;
}

bool ExpressionFilter::accepts(const Resource& resource) const {
  // Without a fixed now_ms the clock is read on each call, so resources tested in one pass may see
  // slightly different times. Setting now_ms gives them all the same one.
  std::int64_t now = now_ms ? *now_ms : utils::now();
  auto x = expression.evaluate(resource, now);
  return x && expression_compare(*x, op, value);
}

// The filters are joined by "and", stopping at the first refusal. An empty list accepts every
// resource.
bool expression_filters_accept(const std::vector<ExpressionFilter>& filters, const Resource& resource) {
  for (const auto& filter : filters)
    if (!filter.accepts(resource)) return false;
  return true;
}

}  // namespace quillet
