#pragma once
// Aggregates over the members of a query (sum, count, avg, min, max,
// optionally grouped by a property's exact value, day or month), the one rule
// by which stored values become numbers, and the civil-date arithmetic
// behind it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "quillet/query_types/expression.hpp"

namespace quillet {

class Resource;

enum class AggregateFunction : std::uint8_t { Sum = 0, Count = 1, Avg = 2, Min = 3, Max = 4 };
const json::EnumTable& json_enum(const AggregateFunction*);

enum class GroupGranularity : std::uint8_t { Exact = 0, Day = 1, Month = 2 };
const json::EnumTable& json_enum(const GroupGranularity*);

struct Aggregate {
  std::optional<std::string> id;
  std::optional<std::string> property;
  std::optional<Expression> expression;
  AggregateFunction function = AggregateFunction::Sum;
  friend bool operator==(const Aggregate&, const Aggregate&) = default;
};
const json::RecordTable& json_record(const Aggregate*);

struct AggregateGrouping {
  std::string property;
  GroupGranularity granularity = GroupGranularity::Exact;
  std::int64_t tz_offset_minutes = 0;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const AggregateGrouping&, const AggregateGrouping&) = default;
};
const json::RecordTable& json_record(const AggregateGrouping*);

struct Aggregation {
  std::vector<Aggregate> aggregates;
  std::optional<AggregateGrouping> group_by;
  std::optional<std::int64_t> now_ms;
  friend bool operator==(const Aggregation&, const Aggregation&) = default;
};
const json::RecordTable& json_record(const Aggregation*);

struct AggregateGroup {
  std::string key;
  std::optional<double> value;
  std::uint64_t count = 0;
  friend bool operator==(const AggregateGroup&, const AggregateGroup&) = default;
};

struct AggregateOutcome {
  std::optional<std::string> id;
  std::optional<std::string> property;
  AggregateFunction function = AggregateFunction::Sum;
  std::optional<double> value;
  std::uint64_t count = 0;
  std::vector<AggregateGroup> groups;
  bool groups_truncated = false;
  friend bool operator==(const AggregateOutcome&, const AggregateOutcome&) = default;
};
// A JSON array of outcome objects, members in name order, absent ids and
// properties, empty group lists and false truncation left out, and a value
// that is absent or not finite written as null.
std::string aggregate_outcomes_json(const std::vector<AggregateOutcome>& outcomes);

struct Accumulator {
  std::optional<double> min;
  std::optional<double> max;
  double sum = 0;
  std::uint64_t count = 0;
  void add(double x);
  // The value of an outcome or group for the function.
  std::optional<double> finish(AggregateFunction function) const;
};

namespace aggregate {

// The value as a number: integers, timestamps, floats, booleans, dates (as
// milliseconds at 00:00 UTC) and decimal texts; none for everything else.
std::optional<double> value_as_number(const Value& value);
// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);
struct CivilDate {
  std::int64_t year, month, day;
};
CivilDate civil_from_days(std::int64_t days);
// The decimal float syntax shared by the matchers: sign, digits, fraction,
// exponent, or inf / infinity / nan in any case; nothing around it.
std::optional<double> parse_decimal_float(std::string_view text);

// The group key of a resource under a grouping, or none.
std::optional<std::string> group_key(const Resource& resource, const AggregateGrouping& grouping);

// Folds members one at a time (every matching member, in order) into one
// outcome per aggregate at the instant `now_ms`.
class Aggregator {
 public:
  Aggregator(const Aggregation& aggregation, std::int64_t now_ms);
  void add(const Resource& member);
  std::vector<AggregateOutcome> finish() const;

 private:
  const Aggregation& aggregation_;
  std::int64_t now_ms_;
  std::vector<Accumulator> totals_;
  std::vector<std::map<std::string, Accumulator, std::less<>>> groups_;
};

}  // namespace aggregate

}  // namespace quillet
