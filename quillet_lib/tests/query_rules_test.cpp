// Value matching, sort keys, drive attribution, expressions and aggregates,
// as tables of cases over resources in memory.
#include <gtest/gtest.h>

#include <cmath>

#include "json/record.hpp"
#include "quillet/query_types/aggregate.hpp"
#include "quillet/query/index_keys.hpp"
#include "quillet/query/matching.hpp"
#include "quillet/resources/resources.hpp"
#include "quillet/base/urls.hpp"

namespace quillet {
namespace {

using query_match::value_matches;
// Calls the matching, attribution, number, expression and aggregate functions directly and
// compares their results with fixed answers; no store or query engine takes part. Resources are
// built from property lists, while expressions, filters and some aggregations are read from JSON
// text, so reading and evaluating are checked together. The current time is passed in as a number,
// which keeps results independent of the clock. The tests share no changing state and can run in
// any order.
const std::string kVocab = std::string(urls::VOCABULARY_ORIGIN) + "/properties/";

// A property given twice keeps its last value, because insert_or_assign replaces the earlier one.
// The default subject suits tests that look at properties alone.
Resource make(std::initializer_list<std::pair<std::string, Value>> props, std::string subject = "https://d.test/r") {
  PropVals map;
  for (const auto& [p, v] : props) map.insert_or_assign(p, v);
  return Resource::from_propvals(std::move(map), Subject::from_raw(subject));
}

TEST(ValueMatching, OperatorsTable) {
  using Op = FilterOperator;
  // One row reads as "held op wanted gives expected"; held is the resource's value and wanted is
  // the filter's.
  struct Case {
    Value held;
    Value wanted;
    Op op;
    bool expected;
  };
  // Ordering compares numbers when both sides read as numbers, so 10 > "9" holds, and falls back
  // to text otherwise, so "10" > "9a" fails because '1' sorts before '9'. Equal compares text: 10
  // and "10.0" differ although both >= and <= hold. NaN has no order against 3, and the rows fix
  // that >= and <= accept it while > and < refuse it. A list equals one of its members, not its
  // joined text, and the two identifier spellings count as equal.
  const Case cases[] = {
      {Value::integer(10), Value::string("9"), Op::GreaterThan, true},
      {Value::string("10"), Value::string("9a"), Op::GreaterThan, false},
      {Value::date("2024-01-02"), Value::string("2024-01-10"), Op::LessThan, true},
      {Value::integer(10), Value::string("10.0"), Op::Equal, false},
      {Value::integer(10), Value::string("10.0"), Op::GreaterThanOrEqual, true},
      {Value::integer(10), Value::string("10.0"), Op::LessThanOrEqual, true},
      {Value::string("NaN"), Value::integer(3), Op::GreaterThanOrEqual, true},
      {Value::string("NaN"), Value::integer(3), Op::LessThanOrEqual, true},
      {Value::string("NaN"), Value::integer(3), Op::GreaterThan, false},
      {Value::string("NaN"), Value::integer(3), Op::LessThan, false},
      {Value::string("Hello world"), Value::string("Hello"), Op::StartsWith, true},
      {Value::string("Hello world"), Value::string("hello"), Op::StartsWith, false},
      {Value::string("Hello world"), Value::string(""), Op::StartsWith, true},
      {Value::string("Hello world"), Value::string("o w"), Op::Contains, true},
      {Value::from_texts({"https://a.test/x", "https://a.test/y"}), Value::string("https://a.test/x"), Op::Equal, true},
      {Value::from_texts({"https://a.test/x", "https://a.test/y"}), Value::string("https://a.test/x,https://a.test/y"),
       Op::Equal, false},
      {Value::string("quillet:abc"), Value::string("did:qd:abc"), Op::Equal, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value_matches(c.held, c.wanted, c.op), c.expected)
        << c.held.debug_string() << " " << filter_operator_name(c.op) << " " << c.wanted.debug_string();
}

TEST(ResourceMatching, TermsAndSortKeys) {
  const std::string p = "https://p.test/p";
  Resource r = make({{p, Value::string("v")}, {kVocab + "createdAt", Value::timestamp(42)}});
  // Varies the terms alone; the other two parts of the filter stay empty.
  auto filter = [](std::vector<PropVal> terms) { return QueryFilter{std::move(terms), std::nullopt, Subject()}; };
  // No terms means no condition, so the filter accepts the resource.
  EXPECT_TRUE(query_match::resource_matches_filter(r, filter({})));
  // A term with a property but no value asks whether the property is present.
  EXPECT_TRUE(query_match::resource_matches_filter(r, filter({{p, std::nullopt, FilterOperator::Equal}})));
  EXPECT_FALSE(query_match::resource_matches_filter(r, filter({{"https://p.test/q", std::nullopt, {}}})));
  // A term with a value but no property is met by a property of whatever name that holds the
  // value; the empty resource on the next line has none.
  EXPECT_TRUE(query_match::resource_matches_filter(r, filter({{std::nullopt, Value::string("v"), {}}})));
  EXPECT_FALSE(query_match::resource_matches_filter(make({}), filter({{std::nullopt, Value::string("v"), {}}})));
  // With neither property nor value the term asks nothing, so even a resource without properties
  // passes.
  EXPECT_TRUE(query_match::resource_matches_filter(make({}), filter({{std::nullopt, std::nullopt, {}}})));

  // The resource has no sortOrder, so its key comes from createdAt, here 42. Entries without an
  // explicit order therefore sort by creation time.
  EXPECT_EQ(query_match::sort_key_for(r, kVocab + "sortOrder"), query_index::encode_sort_value(Value::timestamp(42)));
  // Other missing properties get no such fallback: the key is this single byte.
  EXPECT_EQ(query_match::sort_key_for(r, "https://p.test/missing"), "\x05");
}

TEST(DriveAttribution, PrefixesOfSubjects) {
  auto prefix = [](std::string_view s) {
    return query_match::drive_prefix_from_subject(Subject::from_raw(s)).to_string();
  };
  // The host is lowercased and the port 8080 kept, while path and query are dropped. The next case
  // drops 443, the default port for https, so both spellings lead to one drive.
  EXPECT_EQ(prefix("https://Example.TEST:8080/a/b?q=1"), Subject::from_raw("https://example.test:8080").to_string());
  EXPECT_EQ(prefix("https://example.test:443/a"), Subject::from_raw("https://example.test").to_string());
  EXPECT_EQ(prefix("internal:/drive/x/y"), Subject::from_raw("internal:/").to_string());
  // The part between the colons belongs to the drive and survives; the path after it does not.
  EXPECT_EQ(prefix("internal:sub:/x"), Subject::from_raw("internal:sub:/").to_string());
  EXPECT_TRUE(query_match::is_identifier_subject("quillet:abc"));
  EXPECT_TRUE(query_match::is_identifier_subject("did:qd:abc"));
  // The double slash makes this an address with a host, not an identifier, despite the same
  // scheme.
  EXPECT_FALSE(query_match::is_identifier_subject("quillet://host/x"));
}

// quick_subject may decline a text, but an answer it does give has to match what the full parser
// makes of the same text and base. Each text is tried under each base, since the base can change
// the outcome.
TEST(DriveAttribution, QuickSubjectsAgreeWithTheParser) {
  // Mixes plain subjects with spellings a parser may rewrite or refuse: capitals in the host, a
  // default port, dot segments, percent escapes, odd numeric hosts, spaces and non-ASCII letters.
  // A new shortcut in quick_subject should get its near misses added here.
  const char* texts[] = {
      "https://d.test/r1", "http://a-b.test/x/y", "https://d.test/A/b", "quillet:abc", "quillet:commit:xyz",
      "https://D.test/x", "https://d.test", "https://d.test/x/", "https://d.test/x?y=1", "https://d.test/x#f",
      "https://d.test:443/x", "https://1.2.3.4/x", "https://01.2.3.4/x", "https://d.test/a/../b",
      "https://d.test/a%41", "https://xn--bcher-kva.test/x", "did:qd:abc", "quillet://host/x", "internal:/x",
      "/local", "https://d.test/a b", "https://d..test/x", "quillet:abc/", "https://d.test/é", "https://d.test.0x1f/x",
  };
  const std::optional<std::string> bases[] = {std::nullopt, "https://d.test", "http://test/", "https://e.d.test", "https://http://d.test"};
  for (const auto& base : bases) {
    for (const char* text : texts) {
      Subject parsed = Subject::from_raw(text, base);
      auto quick = query_match::quick_subject(text, base);
      // Declining is allowed, so this loop would also pass if quick_subject declined everything;
      // the checks after the loop rule that out.
      if (!quick) continue;
      // An answer implies that the text is already in its final form, as the parser must give it
      // back unchanged.
      EXPECT_EQ(parsed.pure_id(), text) << text << " under " << base.value_or("no base");
      EXPECT_EQ(parsed.is_external(), quick->external) << text << " under " << base.value_or("no base");
      // The subject made from the text alone is the parsed one.
      Subject written =
          Subject::from_written(text, quick->external ? Subject::Kind::External : Subject::Kind::Did, base);
      // Comparing the debug text covers what it prints of the subject, beyond the id and the
      // external flag checked above.
      EXPECT_EQ(written.debug_string(), parsed.debug_string()) << text << " under " << base.value_or("no base");
    }
  }
  EXPECT_TRUE(query_match::quick_subject("https://d.test/r1", std::nullopt).has_value());
  EXPECT_TRUE(query_match::quick_subject("quillet:abc", std::nullopt).has_value());
  EXPECT_TRUE(query_match::quick_subject("https://e.test/r1", std::string("https://d.test")).has_value());
  // A text on the base's own origin is declined and left to the parser, while another host under
  // the same base is answered.
  EXPECT_FALSE(query_match::quick_subject("https://d.test/r1", std::string("https://d.test")).has_value());
}

TEST(NumbersFromValues, Table) {
  using aggregate::value_as_number;
  // Surrounding blanks are ignored, including the no-break space at the end.
  EXPECT_EQ(value_as_number(Value::string("  12.5\u00a0")), 12.5);
  EXPECT_EQ(value_as_number(Value::string("1e3")), 1000.0);
  EXPECT_EQ(value_as_number(Value::string("abc")), std::nullopt);
  // Hexadecimal is refused, although "inf" on the next line is accepted as infinity.
  EXPECT_EQ(value_as_number(Value::string("0x10")), std::nullopt);
  EXPECT_EQ(value_as_number(Value::string("inf")), INFINITY);
  EXPECT_EQ(value_as_number(Value::string(".5")), 0.5);
  // A day past the end of its month rolls over: February 2024 has 29 days, so the 31st becomes 2
  // March. A month of 13 gets no such treatment and yields no number.
  EXPECT_EQ(value_as_number(Value::date("2024-02-31")), value_as_number(Value::date("2024-03-02")));
  // The time of day is dropped: the result is midnight UTC, 19789 days * 86400000 ms. Ten hours
  // would have added 36000000.
  EXPECT_EQ(value_as_number(Value::date("2024-03-07T10:00")), 1709769600000.0);
  // The day needs two digits.
  EXPECT_EQ(value_as_number(Value::date("2024-01-5")), std::nullopt);
  EXPECT_EQ(value_as_number(Value::date("2024-13-01")), std::nullopt);
  EXPECT_EQ(value_as_number(Value::boolean(true)), 1.0);
  EXPECT_EQ(value_as_number(Value::integer(7)), 7.0);
  EXPECT_EQ(value_as_number(Value::quillet_url(Subject::from_raw("quillet:x"))), std::nullopt);
  EXPECT_EQ(aggregate::days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(aggregate::days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(aggregate::days_from_civil(2000, 3, 1), 11017);
  // Round trips through both conversions, with days before 1970, 1 March after a common February
  // (59) and after a leap day (11017), and the last day of year 9999 (2932896).
  for (std::int64_t d : {-800000, -1, 0, 59, 11017, 19789, 2932896}) {
    auto c = aggregate::civil_from_days(d);
    EXPECT_EQ(aggregate::days_from_civil(c.year, c.month, c.day), d);
  }
}

// Takes the value without a check, so it is meant for text that reads; refusals are tested through
// from_text itself.
Expression expr(std::string_view text) { return json::from_text<Expression>(text).value(); }

TEST(Expressions, EvaluateAndFilter) {
  const std::string p = "https://p.test/t";
  const std::int64_t now = 1'000'000'000;
  // The time held is 36 hours before now, one and a half days, so that rounding to whole days
  // shows.
  Resource r = make({{p, Value::timestamp(now - 36 * 3600 * 1000)}});
  auto at = [&](std::string_view text) { return expr(text).evaluate(r, now); };
  EXPECT_EQ(at(R"({"kind":"elapsed","from":")" + p + R"("})"), 36.0 * 3600 * 1000);
  // An end that names a property the resource lacks counts as now, the same as no end at all.
  EXPECT_EQ(at(R"({"kind":"elapsed","from":")" + p + R"(","until":"https://p.test/none"})"), 36.0 * 3600 * 1000);
  // 1.5 days round down to 1. The next case lies one millisecond in the future and gives -1, not
  // 0, so rounding goes towards minus infinity.
  EXPECT_EQ(at(R"({"kind":"daysSince","from":")" + p + R"("})"), 1.0);
  EXPECT_EQ(at(R"({"kind":"daysSince","from":)" + std::to_string(now + 1) + "}"), -1.0);
  // 1000 + 0.5 * 86400000 = 43201000; fractions of a day count.
  EXPECT_EQ(at(R"({"kind":"offset","from":1000,"days":0.5})"), 43201000.0);
  // The array form lists the kind first and then the operands in order.
  EXPECT_EQ(at(R"(["product",2,3])"), 6.0);
  // A text operand names a property and is not read as a number, so "2" finds nothing here and the
  // whole product has no value.
  EXPECT_EQ(at(R"({"kind":"product","a":"2","b":3})"), std::nullopt);
  EXPECT_EQ(at(R"({"kind":"difference","from":"https://p.test/none","to":5})"), std::nullopt);

  // The product with 1 passes x through unchanged, so the filter compares x itself with 2.
  auto passes = [&](FilterOperator op, double x) {
    ExpressionFilter f{expr(R"({"kind":"product","a":1,"b":)" + std::to_string(x) + "}"), op, 2.0, now};
    return f.accepts(r);
  };
  // Equal allows a distance of less than 1 from the wanted 2: 2.5 and 1.01 pass, while 1 and 3,
  // exactly 1 away, fail.
  EXPECT_TRUE(passes(FilterOperator::Equal, 2.5));
  EXPECT_TRUE(passes(FilterOperator::Equal, 1.01));
  EXPECT_FALSE(passes(FilterOperator::Equal, 3));
  EXPECT_FALSE(passes(FilterOperator::Equal, 1));
  // Text operators have no meaning for a number and refuse even an exact 2.
  EXPECT_FALSE(passes(FilterOperator::StartsWith, 2));
  EXPECT_FALSE(passes(FilterOperator::Contains, 2));
  EXPECT_TRUE(passes(FilterOperator::GreaterThan, 2.5));

  auto filters = json::from_text<std::vector<ExpressionFilter>>(
      R"([{"expression":{"kind":"product","a":1,"b":2},"value":2,"now_ms":5}])");
  ASSERT_TRUE(filters.has_value());
  // The text names no operator, and Equal is the default.
  EXPECT_EQ((*filters)[0].op, FilterOperator::Equal);
  EXPECT_EQ((*filters)[0].now_ms, 5);
}

// Returns "read" when the text is accepted, so a missing refusal shows up as a plain mismatch and
// error() is not called on a success.
std::string error_of(std::string_view text) {
  auto read = json::from_text<std::vector<ExpressionFilter>>(text);
  return read ? std::string("read") : read.error().message;
}

// The messages are compared word for word, so rewording one in the reader breaks these cases.
TEST(Expressions, ReaderRefusals) {
  EXPECT_EQ(json::from_text<Expression>(R"({"from":1,"to":2})").error().message, "missing field `kind`");
  EXPECT_EQ(json::from_text<Expression>(R"({"kind":"Difference","from":1,"to":2})").error().message,
            "unknown variant `Difference`, expected one of `difference`, `elapsed`, `daysSince`, `product`, `offset`");
  // An operand is a number or a property name; a boolean fits neither.
  EXPECT_EQ(json::from_text<Expression>(R"({"kind":"product","a":true,"b":2})").error().message,
            "data did not match any variant of untagged enum Operand");
  EXPECT_EQ(error_of(R"([[]])"), "invalid length 0, expected struct ExpressionFilter with 4 elements");
  // One element is present yet the message says 2: the operator in position 1 may be left out, so
  // the first field found missing is the value in position 2.
  EXPECT_EQ(error_of(R"([[{"kind":"product","a":1,"b":2}]])"),
            "invalid length 2, expected struct ExpressionFilter with 4 elements");
  EXPECT_EQ(error_of(R"([{"expression":{"kind":"product","a":1,"b":2},"operator":"EQ","value":1}])").substr(0, 20),
            "unknown variant `EQ`");
}

TEST(Aggregates, FunctionsGroupsAndJson) {
  const std::string n = "https://p.test/n";
  const std::string g = "https://p.test/g";
  // Each member tests one thing: "x" is present but not a number, and the last member lacks the
  // summed property yet still falls into group c.
  std::vector<Resource> members = {
      make({{n, Value::integer(3)}, {g, Value::string("a")}}),
      make({{n, Value::string("x")}, {g, Value::string("b")}}),
      make({{n, Value::integer(7)}, {g, Value::string("c")}}),
      make({{g, Value::string("c")}}),
  };
  auto aggregation = json::from_text<Aggregation>(
      R"({"aggregates":[{"function":"count"},{"id":"c","property":")" + n + R"(","function":"count"},
                         {"property":")" + n + R"(","function":"sum"},{"property":")" + n + R"(","function":"avg"},
                         {"property":"https://p.test/none","function":"min"}],
          "group_by":{"property":")" + g + R"("}})");
  ASSERT_TRUE(aggregation.has_value()) << aggregation.error().message;
  aggregate::Aggregator run(*aggregation, 0);
  for (const auto& m : members) run.add(m);
  auto out = run.finish();
  ASSERT_EQ(out.size(), 5u);
  // Without a property, count takes all four members; with one, as on the next line, it takes the
  // three that hold it, "x" included.
  EXPECT_EQ(out[0].value, 4.0);
  EXPECT_EQ(out[1].value, 3.0);
  // 3 + 7, skipping "x". The average divides by the two numbers, not by the three values: 10 / 2 =
  // 5.
  EXPECT_EQ(out[2].value, 10.0);
  EXPECT_EQ(out[3].value, 5.0);
  // With no value to compare, the minimum is absent rather than 0.
  EXPECT_EQ(out[4].value, std::nullopt);
  EXPECT_EQ(out[4].count, 0u);
  // Exact grouping: value descending, a group without value last.
  ASSERT_EQ(out[2].groups.size(), 3u);
  // c sums to 7 and a to 3; b holds just "x" and so has no sum.
  EXPECT_EQ(out[2].groups[0].key, "c");
  EXPECT_EQ(out[2].groups[1].key, "a");
  EXPECT_EQ(out[2].groups[2].key, "b");
  EXPECT_EQ(out[2].groups[2].value, std::nullopt);
  // The groups here all lack a value, so they stand in key order. An absent id is left out of the
  // text, but an absent value is written as null.
  EXPECT_EQ(aggregate_outcomes_json({out[4]}), R"([{"count":0,"function":"min","groups":[{"count":0,"key":"a","value":null},{"count":0,"key":"b","value":null},{"count":0,"key":"c","value":null}],"property":"https://p.test/none","value":null}])");
  // JSON has no infinity, so the value becomes null while the count stays 1. Empty groups and a
  // false truncation flag are not written.
  EXPECT_EQ(aggregate_outcomes_json({AggregateOutcome{std::nullopt, std::nullopt, AggregateFunction::Sum, INFINITY, 1,
                                                      {}, false}}),
            R"([{"count":1,"function":"sum","value":null}])");

  // Day groups in key order; a member without the property in the empty key.
  const std::string t = "https://p.test/t";
  // The time used below is exactly midnight UTC on 7 March, so the shift of -60 moves it back into
  // 6 March.
  Aggregation by_day{{Aggregate{std::nullopt, std::nullopt, std::nullopt, AggregateFunction::Count}},
                     AggregateGrouping{t, GroupGranularity::Day, -60, std::nullopt},
                     std::nullopt};
  aggregate::Aggregator days(by_day, 0);
  days.add(make({{t, Value::timestamp(1709769600000)}}));
  days.add(make({}));
  auto day_groups = days.finish()[0].groups;
  ASSERT_EQ(day_groups.size(), 2u);
  EXPECT_EQ(day_groups[0].key, "");
  EXPECT_EQ(day_groups[1].key, "2024-03-06");
  by_day.group_by->granularity = GroupGranularity::Month;
  EXPECT_EQ(aggregate::group_key(make({{t, Value::timestamp(1709769600000)}}), *by_day.group_by), "2024-03");
  by_day.group_by->granularity = GroupGranularity::Exact;
  // Exact grouping uses the value as it stands; the shift that moved the day does not apply.
  EXPECT_EQ(aggregate::group_key(make({{t, Value::timestamp(1709769600000)}}), *by_day.group_by), "1709769600000");

  // The group limit.
  Aggregation many{{Aggregate{std::nullopt, std::nullopt, std::nullopt, AggregateFunction::Count}},
                   AggregateGrouping{g, GroupGranularity::Exact, 0, std::nullopt},
                   std::nullopt};
  aggregate::Aggregator wide(many, 0);
  // Makes 101 distinct keys, one more than the 100 groups kept, so the last assertions see both
  // the cut and its flag.
  for (int i = 0; i < 101; ++i) wide.add(make({{g, Value::integer(i)}}));
  auto wide_out = wide.finish()[0];
  EXPECT_EQ(wide_out.groups.size(), 100u);
  EXPECT_TRUE(wide_out.groups_truncated);

  EXPECT_EQ(json::from_text<Aggregation>(R"({"aggregates":[{"function":"median"}]})").error().message.substr(0, 77),
            "unknown variant `median`, expected one of `sum`, `count`, `avg`, `min`, `max`");
  // The first three fields accept null; the function in position 3 is required, hence length 3.
  EXPECT_EQ(json::from_text<Aggregation>(R"({"aggregates":[[null,null,null]]})").error().message.substr(0, 59),
            "invalid length 3, expected struct Aggregate with 4 elements");
}

}  // namespace
}  // namespace quillet
