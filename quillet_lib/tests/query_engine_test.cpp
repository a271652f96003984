// The query engine over a real store file: the basic road, watched queries
// built on first use and kept current across writes, sorting, bounds and
// paging, expression filters and aggregates.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "query_host.hpp"
#include "quillet/query/index_keys.hpp"
#include "test_support/temp_dir.hpp"

namespace quillet {
namespace {

using testing::Host;
using testing::make;

const std::string kKind = "https://p.test/kind";
const std::string kRank = "https://p.test/rank";
const std::string kName = std::string(urls::VOCABULARY_ORIGIN) + "/properties/name";

std::vector<std::string> texts(const QueryResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.subjects) out.push_back(s.to_string());
  return out;
}

class QueryEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 6; ++i)
      host.put(make("https://d.test/r" + std::to_string(i),
                    {{kKind, Value::string(i % 2 ? "odd" : "even")}, {kRank, Value::integer(10 - i)}}));
  }
  // The subjects here are web URLs of other servers: External members.
  Result<QueryResult> run(Query q) {
    q.include_external = true;
    return host.index.query(host, q);
  }
  Query sorted(std::string kind) {
    Query q = Query::new_prop_val(kKind, std::move(kind));
    q.include_nested = false;
    q.sort_by = kRank;
    q.drive = Subject::from_raw("https://d.test");
    return q;
  }
  test_support::TempDir dir;
  Host host{dir / "quillet.db"};
};

TEST_F(QueryEngine, BasicRoadPagesAndCounts) {
  Query q = Query::new_prop_val(kKind, "even");
  auto all = run(q).value();
  EXPECT_EQ(texts(all), (std::vector<std::string>{"https://d.test/r0", "https://d.test/r2", "https://d.test/r4"}));
  EXPECT_EQ(all.resources.size(), 3u);
  EXPECT_EQ(all.count, 3u);
  q.offset = 1;
  q.limit = 1;
  auto page = run(q).value();
  EXPECT_EQ(texts(page), (std::vector<std::string>{"https://d.test/r2"}));
  EXPECT_EQ(page.count, 3u);
  q.offset = 9;
  EXPECT_TRUE(run(q).value().subjects.empty());
  EXPECT_EQ(run(q).value().count, 3u);
  // The basic road never writes a watched query.
  EXPECT_EQ(host.kv().len(db::Tree::WatchedQueriesV5).value(), 0u);

  Query by_value;
  by_value.value = Value::string("odd");
  EXPECT_EQ(run(by_value).value().count, 0u);  // plain texts are not references
}

TEST_F(QueryEngine, PropertyWalkListsEachMemberOnce) {
  // A property's rows run by value, then by subject: members come out of
  // order, and a member holding several values comes more than once.
  const std::string tags = "https://p.test/tags";
  auto refs = [](std::initializer_list<const char*> texts) {
    std::vector<SubResource> out;
    for (const char* t : texts) out.push_back(SubResource::from_text(t));
    return Value::resource_array(std::move(out));
  };
  host.put(make("https://d.test/t1", {{tags, refs({"https://v.test/b", "https://v.test/a"})}}));
  host.put(make("https://d.test/t0", {{tags, refs({"https://v.test/b"})}}));
  Query q;
  q.property = tags;
  q.include_nested = false;
  auto all = run(q).value();
  EXPECT_EQ(texts(all), (std::vector<std::string>{"https://d.test/t1", "https://d.test/t0"}));
  EXPECT_EQ(all.count, 2u);
}

TEST_F(QueryEngine, WatchedQueryBuiltOnceAndKeptCurrent) {
  Query q = sorted("even");
  auto first = run(q).value();
  EXPECT_EQ(texts(first), (std::vector<std::string>{"https://d.test/r4", "https://d.test/r2", "https://d.test/r0"}));
  EXPECT_EQ(host.kv().len(db::Tree::WatchedQueriesV5).value(), 1u);
  EXPECT_EQ(host.kv().len(db::Tree::MembersIndexV6).value(), 3u);

  // A new member, a member moved by its sort value, and one that leaves.
  host.put(make("https://d.test/r9", {{kKind, Value::string("even")}, {kRank, Value::integer(0)}}));
  host.put(make("https://d.test/r0", {{kKind, Value::string("even")}, {kRank, Value::integer(-1)}}));
  host.put(make("https://d.test/r2", {{kKind, Value::string("odd")}, {kRank, Value::integer(8)}}));
  auto after = run(q).value();
  EXPECT_EQ(texts(after), (std::vector<std::string>{"https://d.test/r0", "https://d.test/r9", "https://d.test/r4"}));
  EXPECT_EQ(host.kv().len(db::Tree::MembersIndexV6).value(), 3u);

  q.sort_desc = true;
  q.limit = 2;
  auto desc = run(q).value();
  EXPECT_EQ(texts(desc), (std::vector<std::string>{"https://d.test/r4", "https://d.test/r9"}));
  EXPECT_EQ(desc.count, 3u);

  // Inclusive bounds.
  Query bounded = sorted("even");
  bounded.start_val = Value::integer(0);
  bounded.end_val = Value::integer(6);
  EXPECT_EQ(texts(run(bounded).value()), (std::vector<std::string>{"https://d.test/r9", "https://d.test/r4"}));

  // The directory is read back from the file when a store opens.
  QueryIndex reopened;
  Host& h = host;
  reopened.populate_watched_queries_cache(h);
  EXPECT_EQ(reopened.watched_queries_for_atom(Subject::from_raw("https://d.test").to_string(), kKind).size(), 1u);
  EXPECT_TRUE(reopened.watched_queries_for_atom("https://other.test/", kKind).empty());
}

// A page reads the members index up to its own end; the members after it
// are counted from the query's stored row count, which has to follow every
// change of the members.
TEST_F(QueryEngine, PageCountsFollowTheMembers) {
  auto counted = [&](bool desc) {
    Query page = sorted("even");
    page.sort_desc = desc;
    page.offset = 1;
    page.limit = 1;
    Query all = page;
    all.offset = 0;
    all.limit.reset();
    auto paged = run(page).value();
    auto whole = run(all).value();
    EXPECT_EQ(paged.subjects.size(), 1u);
    EXPECT_EQ(paged.count, whole.subjects.size());
    return paged.count;
  };
  EXPECT_EQ(counted(false), 3u);  // the first build
  host.put(make("https://d.test/r9", {{kKind, Value::string("even")}, {kRank, Value::integer(0)}}));
  EXPECT_EQ(counted(false), 4u);
  host.put(make("https://d.test/r0", {{kKind, Value::string("even")}, {kRank, Value::integer(-1)}}));  // re-sorted
  EXPECT_EQ(counted(true), 4u);
  host.put(make("https://d.test/r4", {{kKind, Value::string("even")}, {kRank, Value::integer(6)}}));  // unchanged
  EXPECT_EQ(counted(false), 4u);
  host.put(make("https://d.test/r2", {{kKind, Value::string("odd")}, {kRank, Value::integer(8)}}));  // leaves
  EXPECT_EQ(counted(true), 3u);

  // The indexes dropped and built again; the query is built again on its
  // next use, over the rows the upkeep already wrote for it.
  ASSERT_TRUE(host.index.clear_index(host));
  ASSERT_TRUE(host.index.build_index(host, true));
  EXPECT_EQ(counted(false), 3u);

  // A file whose count was never stored is counted once, then kept.
  sqlite3* file = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "quillet.db").c_str(), &file), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(file, "DELETE FROM quillet_kv_prefix_counts", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(file);
  EXPECT_EQ(counted(true), 3u);
  host.put(make("https://d.test/r11", {{kKind, Value::string("even")}, {kRank, Value::integer(1)}}));
  EXPECT_EQ(counted(false), 4u);

  // A query of a value term alone files a member once per property holding
  // the value: its page counts members, not rows.
  Query by_value;
  by_value.include_nested = false;
  by_value.drive = Subject::from_raw("https://d.test");
  by_value.filters = {PropVal{std::nullopt, Value::string("https://t.test/x"), FilterOperator::Equal}};
  by_value.limit = 1;
  host.put(make("https://d.test/v", {{kName, Value::string("https://t.test/x")},
                                     {kKind, Value::from_texts({"https://t.test/x", "https://t.test/y"})}}));
  host.put(make("https://d.test/w", {{kName, Value::string("https://t.test/x")}}));
  auto listed = run(by_value).value();
  EXPECT_EQ(listed.subjects.size(), 1u);
  EXPECT_EQ(listed.count, 2u);
}

TEST_F(QueryEngine, IndexedRoadRefusals) {
  Query q = sorted("even");
  q.drive.reset();
  EXPECT_EQ(run(q).error().message,
            "Indexed queries require a drive scope. Set Query::drive to the drive Subject.");
  Query only_sort;
  only_sort.sort_by = kRank;
  only_sort.drive = Subject::from_raw("https://d.test");
  EXPECT_TRUE(run(only_sort).error().message.starts_with("Cannot watch a query without a property or value."));
}

TEST_F(QueryEngine, WritesInOtherDrivesLeaveMembersAlone) {
  Query q = sorted("even");
  EXPECT_EQ(run(q).value().count, 3u);
  host.put(make("https://other.test/y", {{kKind, Value::string("even")}, {kRank, Value::integer(2)}}));
  EXPECT_EQ(run(q).value().count, 3u);
  host.put(make("https://d.test:8080/z", {{kKind, Value::string("even")}, {kRank, Value::integer(2)}}));
  EXPECT_EQ(run(q).value().count, 3u);
  host.put(make("https://d.test/deep/z", {{kKind, Value::string("even")}, {kRank, Value::integer(2)}}));
  EXPECT_EQ(run(q).value().count, 4u);
}

TEST_F(QueryEngine, TermsOperatorsAndCrossCheck) {
  Query q;
  q.drive = Subject::from_raw("https://d.test");
  q.filters = {PropVal{kRank, Value::integer(8), FilterOperator::GreaterThanOrEqual}};
  EXPECT_EQ(texts(run(q).value()), (std::vector<std::string>{"https://d.test/r2", "https://d.test/r1", "https://d.test/r0"}));
  q.filters.push_back(PropVal{kKind, Value::string("even"), FilterOperator::Equal});
  EXPECT_EQ(texts(run(q).value()), (std::vector<std::string>{"https://d.test/r2", "https://d.test/r0"}));
}

TEST_F(QueryEngine, ExpressionFiltersAndAggregates) {
  Query q = Query::new_prop_val(kKind, "even");
  q.include_nested = false;
  q.expression_filters = {ExpressionFilter{
      Expression{expression::Product{Operand{kRank}, Operand{1.0}}}, FilterOperator::LessThanOrEqual, 8, 0}};
  q.limit = 1;
  auto filtered = run(q).value();
  EXPECT_EQ(texts(filtered), (std::vector<std::string>{"https://d.test/r2"}));
  EXPECT_EQ(filtered.count, 2u);

  Query agg = Query::new_prop_val(kKind, "even");
  agg.limit = 1;
  agg.aggregation = Aggregation{{Aggregate{"total", kRank, std::nullopt, AggregateFunction::Sum}}, std::nullopt, 0};
  auto summed = run(agg).value();
  EXPECT_EQ(summed.subjects.size(), 1u);
  ASSERT_EQ(summed.aggregates.size(), 1u);
  EXPECT_EQ(summed.aggregates[0].value, 24.0);  // over all three members, not the page
}

TEST_F(QueryEngine, SortOrderFallsBackToCreatedAtAndRefiles) {
  const std::string sort_order = std::string(urls::VOCABULARY_ORIGIN) + "/properties/sortOrder";
  const std::string created = std::string(urls::CREATED_AT);
  host.put(make("https://d.test/s1", {{kKind, Value::string("s")}, {created, Value::timestamp(20)}}));
  host.put(make("https://d.test/s2", {{kKind, Value::string("s")}, {sort_order, Value::integer(15)}}));
  Query q = Query::new_prop_val(kKind, "s");
  q.include_nested = false;
  q.sort_by = sort_order;
  q.drive = Subject::from_raw("https://d.test");
  EXPECT_EQ(texts(run(q).value()), (std::vector<std::string>{"https://d.test/s2", "https://d.test/s1"}));
  // Only createdAt changes: the member moves through the refiling.
  host.put(make("https://d.test/s1", {{kKind, Value::string("s")}, {created, Value::timestamp(10)}}));
  EXPECT_EQ(texts(run(q).value()), (std::vector<std::string>{"https://d.test/s1", "https://d.test/s2"}));
  EXPECT_EQ(run(q).value().count, 2u);
}

TEST_F(QueryEngine, UpkeepOfValueTermsAndIdentifierSubjects) {
  // A term with a value and no property lists resources holding the value
  // under any property; an identifier subject is filed under its canonical scheme.
  Query q;
  q.include_nested = false;
  q.drive = Subject::from_raw("https://d.test");
  q.filters = {PropVal{std::nullopt, Value::string("https://t.test/x"), FilterOperator::Equal}};
  EXPECT_EQ(run(q).value().count, 0u);
  host.put(make("https://d.test/v", {{kName, Value::string("https://t.test/x")}}));
  host.put(make("did:qd:abc", {{kKind, Value::string("https://t.test/x")}}));
  auto listed = run(q).value();
  EXPECT_EQ(listed.count, 2u);
  std::vector<std::string> subjects;
  auto rows = host.kv().iter_tree(db::Tree::MembersIndexV6);
  while (auto row = rows.next()) subjects.emplace_back(query_index::parse_members_key((*row)->first).value().subject);
  EXPECT_EQ(subjects, (std::vector<std::string>{"https://d.test/v", "quillet:abc"}));
  // Another value under the same property is not the watched query's business.
  host.put(make("https://d.test/v", {{kName, Value::string("https://t.test/x")}, {kKind, Value::string("z")}}));
  EXPECT_EQ(run(q).value().count, 2u);
}

}  // namespace
}  // namespace quillet
