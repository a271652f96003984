// Lenses in a real store: registration that waits for its target property,
// backfill of resources stored before the lens, derived values stored on
// every later write, unregistering, and registration at opening.
#include <gtest/gtest.h>

#include "db_support.hpp"
#include "log/capture.hpp"
#include "quillet/model/json_text.hpp"
#include "quillet/lens/lens.hpp"
#include "quillet/query/index_keys.hpp"

namespace quillet::testing {
namespace {

constexpr std::string_view kOntology = "quillet:ontology:people";
constexpr std::string_view kName = "quillet:prop:name";
constexpr std::string_view kTitle = "quillet:prop:title";

// Files every atom in prop_val_sub_index, which the backfill reads.
class PropValIndexer : public DbIndexer {
 public:
  Status add_atom_to_index(Db&, const Atom& atom, const Resource&, std::vector<db::Operation>& ops) override {
    for (const auto& a : atom.to_stored_index_atoms())
      ops.push_back(db::Operation::insert(db::Tree::PropValSubIndex, query_index::propvalsub_key(a), ""));
    return {};
  }
  Status remove_atom_from_index(Db&, const Atom& atom, const Resource&, std::vector<db::Operation>& ops) override {
    for (const auto& a : atom.to_stored_index_atoms())
      ops.push_back(db::Operation::remove(db::Tree::PropValSubIndex, query_index::propvalsub_key(a)));
    return {};
  }
};

Resource property(std::string_view subject) {
  return Resource::from_propvals(
      {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(kOntology))},
       {std::string(urls::DATATYPE_PROP), Value::quillet_url(Subject::from_raw(vocab("/datatypes/string")))}},
      Subject::from_raw(subject));
}

Resource lens_resource() {
  json::Value transform = parse_json(R"({"op":"rename"})").value();
  return Resource::from_propvals(
      {{std::string(urls::IS_A), Value::from_texts({std::string(lens::LENS_CLASS)})},
       {std::string(lens::LENS_FROM), Value::quillet_url(Subject::from_raw(kName))},
       {std::string(lens::LENS_TO), Value::quillet_url(Subject::from_raw(kTitle))},
       {std::string(lens::LENS_TRANSFORM), Value::json(transform)},
       {std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(kOntology))}},
      Subject::from_raw(lens::lens_id(kName, kTitle, transform).value()));
}

Resource person(std::string_view subject, std::vector<std::pair<std::string_view, std::string>> values) {
  PropVals map;
  for (auto& [p, v] : values) map.insert_or_assign(std::string(p), Value::string(v));
  return Resource::from_propvals(std::move(map), Subject::from_raw(subject));
}

// The stored record's value of the property, as text.
std::optional<std::string> stored(Db& db, std::string_view subject, std::string_view property) {
  auto map = db.get_propvals(subject);
  if (!map) return std::nullopt;
  auto found = map->find(std::string(property));
  if (found == map->end()) return std::nullopt;
  return found->second.to_string();
}

struct DbLens : DbFixture {
  void SetUp() override {
    DbFixture::SetUp();
    db->set_indexer(std::make_shared<PropValIndexer>());
  }
  void put(const Resource& r) { ASSERT_TRUE(db->add_resource_opts(r, false, true, true).has_value()); }
};

TEST_F(DbLens, ALensWaitsForItsTargetThenBackfillsAndProjectsEveryWrite) {
  put(property(kName));
  put(person("quillet:person:ada", {{kName, "Ada"}}));
  put(person("quillet:person:own", {{kName, "Grace"}, {kTitle, "Admiral"}}));

  const Resource lens = lens_resource();
  const std::string id = lens.subject().pure_id();
  {
    logging::CaptureSink capture("debug");
    put(lens);  // the target property is not stored yet
    EXPECT_FALSE(db->register_lens(lens).has_value());
    auto lines = capture.find("Lens is not active");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].field("lens"), id);
  }
  EXPECT_EQ(db->pending_lenses(), std::vector<std::string>{id});
  EXPECT_EQ(db->lens_index(), nullptr);
  EXPECT_EQ(stored(*db, "quillet:person:ada", kTitle), std::nullopt);

  // Storing the missing property makes the lens active and backfills it.
  auto before = db->lenses();
  put(property(kTitle));
  EXPECT_TRUE(db->pending_lenses().empty());
  ASSERT_NE(db->lens_index(), nullptr);
  EXPECT_TRUE(before->empty());  // an index once handed out never changes
  EXPECT_EQ(stored(*db, "quillet:person:ada", kTitle), "Ada");
  EXPECT_EQ(stored(*db, "quillet:person:own", kTitle), "Admiral");  // its own value wins

  // Every later write stores the derived value, both ways.
  put(person("quillet:person:bo", {{kName, "Bo"}}));
  put(person("quillet:person:cy", {{kTitle, "Cy"}}));
  EXPECT_EQ(stored(*db, "quillet:person:bo", kTitle), "Bo");
  EXPECT_EQ(stored(*db, "quillet:person:cy", kName), "Cy");

  // Unregistering (by the legacy form of the identifier) stops projections;
  // values stored earlier stay.
  db->unregister_lens("did:qd:" + id.substr(std::string_view("quillet:").size()));
  EXPECT_EQ(db->lens_index(), nullptr);
  put(person("quillet:person:di", {{kName, "Di"}}));
  EXPECT_EQ(stored(*db, "quillet:person:di", kTitle), std::nullopt);
  EXPECT_EQ(stored(*db, "quillet:person:ada", kTitle), "Ada");
}

TEST_F(DbLens, OpeningRegistersStoredLenses) {
  put(property(kName));
  put(property(kTitle));
  put(lens_resource());
  ASSERT_NE(db->lens_index(), nullptr);
  db.reset();
  auto reopened = Db::open(build());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  EXPECT_NE((*reopened)->lens_index(), nullptr);
  EXPECT_TRUE((*reopened)->pending_lenses().empty());
}

}  // namespace
}  // namespace quillet::testing
