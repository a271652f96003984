// Collections read through their parameters: the stored description, the
// request's query text, paging, filters and aggregates written back as
// computed properties.
#include <gtest/gtest.h>

#include "query_host.hpp"
#include "quillet/query/collections.hpp"
#include "test_support/temp_dir.hpp"

namespace quillet {
namespace {

using testing::make;

// Builds the full vocabulary URL from the part after /properties/, since resources are keyed by
// whole property URLs.
std::string prop(std::string_view path) { return std::string(urls::VOCABULARY_ORIGIN) + "/properties/" + std::string(path); }
const std::string kKind = "https://p.test/kind";
const std::string kLink = "https://p.test/link";
const std::string kScore = "https://p.test/score";

class Collections : public ::testing::Test {
 protected:
  void SetUp() override {
    using K = DataType::Kind;
    // Each pair gives a property URL and the datatype its definition will carry. Score and
    // collection/aggregates have no definition here.
    const std::pair<std::string, K> props[] = {
        {prop("collection/members"), K::ResourceArray}, {prop("collection/property"), K::QuilletUrl},
        {prop("collection/value"), K::String},          {prop("collection/totalMembers"), K::Integer},
        {prop("collection/totalPages"), K::Integer},    {prop("collection/currentPage"), K::Integer},
        {prop("collection/pageSize"), K::Integer},      {prop("collection/includeNested"), K::Boolean},
        {prop("collection/includeExternal"), K::Boolean}, {prop("name"), K::String},
        {std::string(urls::IS_A), K::ResourceArray},    {kLink, K::QuilletUrl},
        {kKind, K::String},
    };
    for (const auto& [subject, kind] : props)
      host.store_.put(Property{std::nullopt, DataType(kind), "p", subject, "d", std::nullopt}.to_resource().value());
    // Scores run from 0 to 9. Members m0 to m6 are of kind "a" and m7 to m9 of kind "b"; odd
    // numbers link to /target, even ones to /other. The expected totals and members below all
    // follow from this spread.
    for (int i = 0; i < 10; ++i)
      host.put(make("https://d.test/m" + std::to_string(i),
                    {{kKind, Value::string(i < 7 ? "a" : "b")},
                     {kScore, Value::integer(i)},
                     {kLink, Value::string(i % 2 ? "internal:/target" : "internal:/other")}}));
  }

  // The outer Result carries a refusal, the inner optional the member resources when nested ones
  // are asked for. The computed properties are written into c itself, so a test reads its results
  // from the resource it passed in.
  Result<std::optional<std::vector<Resource>>> read(Resource& c, std::string_view query) {
    return collections::construct_collection_from_params(host.store_, query, c, ForAgent::sudo());
  }
  // Selects the seven members of kind "a", three to a page, unless the request says otherwise.
  Resource collection() {
    return make("https://d.test/c", {{prop("collection/property"), Value::string(kKind)},
                                     {prop("collection/value"), Value::string("a")},
                                     {prop("collection/pageSize"), Value::integer(3)}});
  }
  std::int64_t integer(const Resource& r, std::string_view p) { return r.get(p).value().get().as_int(); }

  // Declared before host, whose initializer needs the path; destruction runs in reverse, so the
  // store goes before its directory.
  test_support::TempDir dir;
  testing::Host host{dir / "quillet.db"};
};

TEST_F(Collections, PagesFromStoredDescriptionAndParameters) {
  Resource c = collection();
  // The members are web URLs of another server, so reads that expect them must ask for external
  // ones.
  ASSERT_TRUE(read(c, "include_external=true&current_page=1").has_value());
  EXPECT_EQ(integer(c, prop("collection/totalMembers")), 7);
  // Seven members at three a page round up to three pages.
  EXPECT_EQ(integer(c, prop("collection/totalPages")), 3);
  EXPECT_EQ(integer(c, prop("collection/currentPage")), 1);
  EXPECT_EQ(integer(c, prop("collection/pageSize")), 3);
  // Pages count from zero: page 1 skips m0 to m2 and takes the next three.
  EXPECT_EQ(c.get(prop("collection/members")).value().get().to_string(),
            "https://d.test/m3,https://d.test/m4,https://d.test/m5");
  EXPECT_EQ(c.get(prop("collection/includeExternal")).value().get(), Value::boolean(true));
  // A switch that neither the description nor the request sets is not written back.
  EXPECT_FALSE(c.get(prop("collection/includeNested")).has_value());
  EXPECT_FALSE(c.get(prop("collection/aggregates")).has_value());

  // The page equal to the page count is empty; one beyond it is refused.
  Resource last = collection();
  ASSERT_TRUE(read(last, "include_external=true&current_page=3").has_value());
  // Page 3 would start at offset 9, past the seven members.
  EXPECT_EQ(last.get(prop("collection/members")).value().get().as_array().size(), 0u);
  Resource beyond = collection();
  EXPECT_EQ(read(beyond, "include_external=true&current_page=4").error().message,
            "Page number out of bounds, got 4, max 3");

  // Nested members come back with the page.
  Resource nested = collection();
  // The value decodes to "+2", which is read as 2 and overrides the stored page size of 3.
  auto members = read(nested, "include_external=true&include_nested=true&page_size=%2B2");
  ASSERT_TRUE(members.has_value());
  ASSERT_TRUE(members->has_value());
  EXPECT_EQ((*members)->size(), 2u);
  EXPECT_EQ(nested.get(prop("collection/includeNested")).value().get(), Value::boolean(true));
}

TEST_F(Collections, ParameterRefusals) {
  // Zero parses as a number and fails the range rule, while the other sizes fail in parsing: a
  // minus sign is no digit, and the twenty nines exceed 64 bits. Booleans are case-sensitive, and
  // unknown names are refused, not ignored.
  const std::pair<std::string, std::string> cases[] = {
      {"page_size=0", "Page size must be greater than 0"},
      {"page_size=-1", "invalid digit found in string"},
      {"page_size=", "cannot parse integer from empty string"},
      {"page_size=99999999999999999999", "number too large to fit in target type"},
      {"sort_desc=True", "provided string was not `true` or `false`"},
      {"cachebust=1", "Invalid query param: cachebust"},
  };
  for (const auto& [query, message] : cases) {
    // A fresh collection for each case, as a read may write into the one it is given.
    Resource c = collection();
    EXPECT_EQ(read(c, query).error().message, message) << query;
  }
  Resource c = collection();
  // The text decodes to {}, an object where an array is expected.
  EXPECT_TRUE(read(c, "filters=%7B%7D").error().message.starts_with(
      "Invalid `filters` param (expected JSON array of {property, value, operator?}): invalid type: map"));
  // A filter's value has to be JSON text, so the bare number 5 is refused; a numeric bound is
  // written "4", as in the gte filter below.
  EXPECT_TRUE(read(c, "filters=[{\"property\":\"p\",\"value\":5}]").error().message.starts_with(
      "Invalid `filters` param"));

  Resource bad_switch = collection();
  // The unsafe setter stores text under a property defined as Boolean, and even a read with no
  // parameters then fails.
  bad_switch.set_propvals_unsafe(PropVals{{prop("collection/includeNested"), Value::string("yes")}});
  EXPECT_EQ(read(bad_switch, "").error().message, "Value yes is not a Boolean");
  Resource negative = make("https://d.test/c", {{prop("collection/pageSize"), Value::integer(-5)}});
  ASSERT_TRUE(read(negative, "include_external=true").has_value());
  // A negative size in the stored description falls back to 30, whereas one in the request is an
  // error.
  EXPECT_EQ(integer(negative, prop("collection/pageSize")), 30);
}

TEST_F(Collections, FiltersSortingAndAggregates) {
  Resource c = collection();
  // These filters narrow the stored kind "a": a score of at least 4 leaves m4, m5 and m6, and the
  // link leaves only m5. The second filter names no operator and matches by equality.
  std::string filters = R"([{"property":")" + kScore + R"(","value":"4","operator":"gte"},)" +
                        R"({"property":")" + kLink + R"(","value":"internal:/target"}])";
  std::string aggregation = R"({"aggregates":[{"property":")" + kScore + R"(","function":"sum"}]})";
  ASSERT_TRUE(read(c, "include_external=true&sort_by=" + kScore + "&sort_desc=true&filters=" + filters +
                          "&aggregation=" + aggregation)
                  .has_value());
  EXPECT_EQ(c.get(prop("collection/members")).value().get().to_string(), "https://d.test/m5");
  // The sum covers the filtered members only, here m5 alone, and comes back as a floating-point
  // number.
  EXPECT_EQ(c.get(prop("collection/aggregates")).value().get().to_string(),
            R"([{"count":1,"function":"sum","property":")" + kScore + R"(","value":5.0}])");

  // Expression filters keep members whose derived number passes.
  Resource e = collection();
  // Operand a names a property and b is a plain number. Doubled scores below 5 are 0, 2 and 4, so
  // m0, m1 and m2 stay, and m3 with 6 is the first to drop out.
  std::string expression = R"([{"expression":{"kind":"product","a":")" + kScore + R"(","b":2},"operator":"lt","value":5}])";
  ASSERT_TRUE(read(e, "include_external=true&expression_filters=" + expression).has_value());
  EXPECT_EQ(integer(e, prop("collection/totalMembers")), 3);
}

}  // namespace
}  // namespace quillet
