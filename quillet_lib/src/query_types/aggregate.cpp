/*
 * Folds resources one at a time into sums, counts, averages, minima and maxima, overall and per
 * group. Aggregator::add draws a number from each member, by expression or through
 * value_as_number, and folds it into a running total and, when grouping is set, into the
 * accumulator for the key that group_key gives. Aggregator::finish reads those accumulators
 * without changing them, then orders and cuts the groups, and aggregate_outcomes_json writes the
 * outcomes. The calendar helpers convert between civil dates and day counts from 1970-01-01, so
 * that dates and timestamps share one millisecond scale.
 */
#include "quillet/query_types/aggregate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/utf8.hpp"
#include "quillet/resources/resources.hpp"

namespace quillet {

namespace {

// aggregate_outcomes_json indexes this array with the enumerator's number, so the order must stay
// that of AggregateFunction.
constexpr std::string_view kFunctions[] = {"sum", "count", "avg", "min", "max"};
constexpr json::EnumTable kFunctionTable{"AggregateFunction", kFunctions};
constexpr std::string_view kGranularities[] = {"exact", "day", "month"};
constexpr json::EnumTable kGranularityTable{"GroupGranularity", kGranularities};

constexpr json::Field aggregate_fields[] = {
    json::field<&Aggregate::id>("id"),
    json::field<&Aggregate::property>("property"),
    json::field<&Aggregate::expression>("expression"),
    json::field<&Aggregate::function>("function"),
};
constexpr json::RecordTable aggregate_table{"Aggregate", aggregate_fields};

constexpr json::Field grouping_fields[] = {
    json::field<&AggregateGrouping::property>("property"),
    json::field<&AggregateGrouping::granularity>("granularity", json::Presence::defaulted),
    json::field<&AggregateGrouping::tz_offset_minutes>("tz_offset_minutes", json::Presence::defaulted),
    json::field<&AggregateGrouping::limit>("limit"),
};
constexpr json::RecordTable grouping_table{"AggregateGrouping", grouping_fields};

constexpr json::Field aggregation_fields[] = {
    json::field<&Aggregation::aggregates>("aggregates"),
    json::field<&Aggregation::group_by>("group_by"),
    json::field<&Aggregation::now_ms>("now_ms"),
};
constexpr json::RecordTable aggregation_table{"Aggregation", aggregation_fields};

constexpr std::int64_t kMillisPerDayInt = 86'400'000;

// Rounds towards minus infinity, where plain division truncates towards zero. One millisecond
// before 1970 must fall in day -1: -1 / 86400000 is 0 with a remainder, the signs differ, and q
// drops to -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A signed decimal integer as the standard integer reader takes it: an
// optional sign, then at least one digit, nothing else.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  // std::from_chars takes a leading minus but refuses a plus, so the plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Trailing characters and numbers beyond 64 bits are both refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Reads year-month-day as the milliseconds of that day's UTC midnight, so 1970-01-02 gives
// 86400000. Only the first two characters of the day part are read, which lets a time follow:
// "15T10:00" counts as day 15. A one-digit day is refused.
std::optional<double> date_millis(std::string_view text) {
  auto first = text.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  auto year = parse_i64(text.substr(0, first));
  if (!year) return std::nullopt;
  std::string_view rest = text.substr(first + 1);
  auto second = rest.find('-');
  if (second == std::string_view::npos) return std::nullopt;
  auto month = parse_i64(rest.substr(0, second));
  if (!month) return std::nullopt;
  std::string_view day_part = rest.substr(second + 1);
  day_part = day_part.substr(0, day_part.find('-'));
  if (day_part.size() < 2) return std::nullopt;
  if (day_part.size() > 2 && !platform::utf8::is_char_boundary(day_part, 2)) return std::nullopt;
  auto day = parse_i64(day_part.substr(0, 2));
  if (!day) return std::nullopt;
  // The day is checked against 31 whatever the month, so 2023-02-31 passes and counts on to 3
  // March.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  // The product is taken unsigned because a far-off year can exceed 64 bits, and signed overflow
  // is undefined while unsigned wraps.
  auto days = static_cast<std::uint64_t>(aggregate::days_from_civil(*year, *month, *day));
  return static_cast<double>(static_cast<std::int64_t>(days * static_cast<std::uint64_t>(kMillisPerDayInt)));
}

// Only the first text is folded, so the second must be given in lower case.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// True for an empty text as well, so callers that need a digit test for emptiness themselves.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

const json::EnumTable& json_enum(const AggregateFunction*) { return kFunctionTable; }
const json::EnumTable& json_enum(const GroupGranularity*) { return kGranularityTable; }
const json::RecordTable& json_record(const Aggregate*) { return aggregate_table; }
const json::RecordTable& json_record(const AggregateGrouping*) { return grouping_table; }
const json::RecordTable& json_record(const Aggregation*) { return aggregation_table; }

// fmin and fmax prefer the number when one side is NaN, so a NaN does not displace a known minimum
// or maximum. The sum does turn into NaN and stays so.
void Accumulator::add(double x) {
  sum += x;
  ++count;
  min = min ? std::fmin(*min, x) : x;
  max = max ? std::fmax(*max, x) : x;
}

// Count is answered before the empty test, so an empty set counts 0 while the other functions give
// no value.
std::optional<double> Accumulator::finish(AggregateFunction function) const {
  if (function == AggregateFunction::Count) return static_cast<double>(count);
  if (count == 0) return std::nullopt;
  switch (function) {
    case AggregateFunction::Sum: return sum;
    case AggregateFunction::Avg: return sum / static_cast<double>(count);
    case AggregateFunction::Min: return min;
    case AggregateFunction::Max: return max;
    default: return std::nullopt;
  }
}

// Keys are written in alphabetical order. Groups, the truncation flag, id and property appear only
// when present, while count, function and value are written for each outcome.
std::string aggregate_outcomes_json(const std::vector<AggregateOutcome>& outcomes) {
  std::string out;
  json::Writer w(out);
  auto value = [&](const std::optional<double>& v) {
    // JSON has no form for infinity or NaN, so these become null like a missing value.
    if (v && std::isfinite(*v)) w.floating(*v);
    else w.null();
  };
  w.begin_array();
  for (const auto& o : outcomes) {
    w.begin_object();
    w.key("count");
    w.unsigned_integer(o.count);
    w.key("function");
    w.string(kFunctions[static_cast<std::size_t>(o.function)]);
    if (!o.groups.empty()) {
      w.key("groups");
      w.begin_array();
      for (const auto& g : o.groups) {
        w.begin_object();
        w.key("count");
        w.unsigned_integer(g.count);
        w.key("key");
        w.string(g.key);
        w.key("value");
        value(g.value);
        w.end_object();
      }
      w.end_array();
    }
    if (o.groups_truncated) {
      w.key("groups_truncated");
      w.boolean(true);
    }
    if (o.id) {
      w.key("id");
      w.string(*o.id);
    }
    if (o.property) {
      w.key("property");
      w.string(*o.property);
    }
    w.key("value");
    value(o.value);
    w.end_object();
  }
  w.end_array();
  return out;
}

namespace aggregate {

// Accepts an optional sign, then inf, infinity or nan in any case, or a decimal number. The shape
// is checked by hand before conversion: "5." and ".5" pass, a lone "." does not, and "-1.5e3"
// splits into sign, mantissa 1.5 and exponent e3 to give -1500. Surrounding spaces are refused, so
// callers trim first.
std::optional<double> parse_decimal_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] | . digits, then an optional exponent.
  std::string_view mantissa = body.substr(0, body.find_first_of("eE"));
  std::string_view exponent = body.substr(mantissa.size());
  auto dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  if (!all_digits(whole) || !all_digits(fraction) || (whole.empty() && fraction.empty())) return std::nullopt;
  if (!exponent.empty()) {
    // The exponent part still begins with its letter, which is skipped here. A bare "1e" or "1e+"
    // leaves no digits and is refused.
    std::string_view digits = exponent.substr(1);
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || !all_digits(digits)) return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives infinity and underflow zero, as decimal parsing rounds.
    bool huge = !exponent.empty() && exponent.size() > 1 && exponent[1] != '-';
    v = huge ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// Counts days from 1970-01-01 in 400-year eras of 146097 days, with years starting in March so
// that the leap day comes last. For 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and doe 135080,
// and 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  std::int64_t y = month < 3 ? year - 1 : year;
  std::int64_t era = floor_div(y, 400);
  std::int64_t yoe = y - era * 400;
  std::int64_t mp = month >= 3 ? month - 3 : month + 9;
  // The fraction gives the days before month mp, counted from March: 0 for March, 31 for April, 61
  // for May.
  std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, with the same March-based years and eras.
CivilDate civil_from_days(std::int64_t days) {
  std::int64_t z = days + 719468;
  std::int64_t era = floor_div(z, 146097);
  std::int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365. The last term matters only on an era's final
  // day: for doe 146096 the sum is 145999 and the year 399, where without it 146000 / 365 would
  // give 400.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so their calendar year is one
  // higher.
  return {m <= 2 ? y + 1 : y, m, d};
}

// Dates turn into milliseconds like timestamps, so the two can be mixed in one expression. Texts
// count only if the whole trimmed text is a number. Integers beyond 2^53 may be rounded by the
// conversion to double.
std::optional<double> value_as_number(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Integer:
    case Value::Kind::Timestamp: return static_cast<double>(value.as_int());
    case Value::Kind::Float: return value.as_float();
    case Value::Kind::Boolean: return value.as_bool() ? 1.0 : 0.0;
    case Value::Kind::Date: return date_millis(value.as_text());
    case Value::Kind::Markdown:
    case Value::Kind::Slug:
    case Value::Kind::String: return parse_decimal_float(platform::utf8::trim(value.as_text()));
    default: return std::nullopt;
  }
}

std::optional<std::string> group_key(const Resource& resource, const AggregateGrouping& grouping) {
  auto held = resource.get(grouping.property);
  if (!held) return std::nullopt;
  const Value& value = held->get();
  switch (value.kind()) {
    case Value::Kind::Date: {
      const std::string& text = value.as_text();
      // A month is the first seven characters of the date, 2024-03 for 2024-03-15. Other
      // granularities keep the text as it stands.
      if (grouping.granularity == GroupGranularity::Month && text.size() > 7 &&
          platform::utf8::is_char_boundary(text, 7))
        return text.substr(0, 7);
      return text;
    }
    case Value::Kind::Timestamp: {
      std::int64_t ms = value.as_int();
      if (grouping.granularity == GroupGranularity::Exact) return std::to_string(ms);
      // The offset is added before the split into days, so that days begin at local midnight. Time
      // 0 with an offset of -60 minutes becomes -3600000, which floors to day -1 and the key
      // 1969-12-31.
      auto shifted = static_cast<std::int64_t>(static_cast<std::uint64_t>(ms) +
                                                static_cast<std::uint64_t>(grouping.tz_offset_minutes) * 60'000u);
      CivilDate date = civil_from_days(floor_div(shifted, kMillisPerDayInt));
      if (grouping.granularity == GroupGranularity::Day)
        return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
      return fmt::format("{:04}-{:02}", date.year, date.month);
    }
    case Value::Kind::ResourceArray: {
      // A list groups by its first item alone. An empty list has no key and a nested first item
      // has an empty one, so Aggregator::add puts both in the same group.
      const auto& items = value.as_array();
      if (items.empty()) return std::nullopt;
      return items.front().is_nested() ? std::string() : items.front().subject().to_string();
    }
    default: return value.to_string();
  }
}

// Totals and groups run parallel to the aggregates: index i means the same aggregate in all three.
Aggregator::Aggregator(const Aggregation& aggregation, std::int64_t now_ms)
    : aggregation_(aggregation),
      now_ms_(now_ms),
      totals_(aggregation.aggregates.size()),
      groups_(aggregation.aggregates.size()) {}

void Aggregator::add(const Resource& member) {
  std::optional<std::string> key;
  // A member without a key joins the group whose key is the empty text.
  if (aggregation_.group_by) key = group_key(member, *aggregation_.group_by).value_or(std::string());
  for (std::size_t i = 0; i < aggregation_.aggregates.size(); ++i) {
    const Aggregate& aggregate = aggregation_.aggregates[i];
    std::optional<double> number;
    // With neither expression nor property, each member counts. An expression counts where it
    // gives a number, a property wherever it is held, even if its value is not numeric. An
    // expression wins over a property.
    bool counted = true;
    if (aggregate.expression) {
      number = aggregate.expression->evaluate(member, now_ms_);
      counted = number.has_value();
    } else if (aggregate.property) {
      auto held = member.get(*aggregate.property);
      counted = held.has_value();
      if (held) number = value_as_number(held->get());
    }
    auto fold = [&](Accumulator& acc) {
      if (aggregate.function == AggregateFunction::Count) {
        if (counted) ++acc.count;
      } else if (number) {
        acc.add(*number);
      }
    };
    fold(totals_[i]);
    // The lookup creates the group even when nothing is folded in, so a key whose members gave no
    // number still shows up, with count 0.
    if (key) fold(groups_[i][*key]);
  }
}

std::vector<AggregateOutcome> Aggregator::finish() const {
  std::vector<AggregateOutcome> out;
  const auto& grouping = aggregation_.group_by;
  // Day and month groups stay in key order. Exact groups are sorted by value, largest first.
  bool by_key = grouping && grouping->granularity != GroupGranularity::Exact;
  std::size_t limit = grouping && grouping->limit ? static_cast<std::size_t>(*grouping->limit) : 100;
  for (std::size_t i = 0; i < aggregation_.aggregates.size(); ++i) {
    const Aggregate& aggregate = aggregation_.aggregates[i];
    AggregateOutcome outcome;
    outcome.id = aggregate.id;
    outcome.property = aggregate.property;
    outcome.function = aggregate.function;
    outcome.value = totals_[i].finish(aggregate.function);
    outcome.count = totals_[i].count;
    for (const auto& [key, acc] : groups_[i])
      outcome.groups.push_back(AggregateGroup{key, acc.finish(aggregate.function), acc.count});
    // The map already holds the groups in key order.
    if (!by_key) {
      std::stable_sort(outcome.groups.begin(), outcome.groups.end(), [](const auto& a, const auto& b) {
        // A group without a value sorts as the lowest finite double, which puts it after ordinary
        // numbers.
        double x = a.value.value_or(-DBL_MAX);
        double y = b.value.value_or(-DBL_MAX);
        if (x > y) return true;
        if (x < y) return false;
        return false;  // equal or unordered: the key order already in place holds
      });
    }
    // The cut follows the sort, so exact grouping keeps the largest values. The overall value and
    // count still cover the groups dropped here.
    if (outcome.groups.size() > limit) {
      outcome.groups.resize(limit);
      outcome.groups_truncated = true;
    }
    out.push_back(std::move(outcome));
  }
  return out;
}

}  // namespace aggregate

}  // namespace quillet
