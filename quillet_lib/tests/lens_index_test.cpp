/*
 * Builds lens entries from resources in a fake store, indexes them, and checks which values a
 * property map gains from the index. The fixture first stores the property definitions that
 * build_entry looks up; a lens resource then gets its subject from its own content, is turned into
 * an entry and is inserted into a LensIndex. From there the tests either query the index by
 * property or run a property map through apply_propvals. Property names appear in both the
 * quillet: and the did:qd: form, and the expected results treat the two as the same property.
 */
#include "quillet/lens/lens_index.hpp"

#include <gtest/gtest.h>

#include "fake_store.hpp"
#include "quillet/model/json_text.hpp"

namespace quillet::lens {
namespace {

// Joined by literal concatenation, so the argument must be a string literal. This also lets it sit
// between the raw string pieces of a JSON transform.
#define DT(name) QUILLET_VOCABULARY_ORIGIN "/datatypes/" name

constexpr std::string_view kOntology = "quillet:ontology";
constexpr std::string_view kName = "quillet:prop:name";    // String
constexpr std::string_view kTitle = "quillet:prop:title";  // String
constexpr std::string_view kTags = "quillet:prop:tags";    // ResourceArray
constexpr std::string_view kCount = "quillet:prop:count";  // Integer

// The default parent is the one lens_resource gives each lens, which build_entry requires of the
// target; pass another parent to get a rejected lens.
void put_property(testing::FakeStore& store, std::string_view subject, std::string_view datatype,
                  std::string_view parent = kOntology) {
  store.put(Resource::from_propvals(
      {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(parent))},
       {std::string(urls::DATATYPE_PROP), Value::quillet_url(Subject::from_raw(datatype))}},
      Subject::from_raw(subject)));
}

// The subject is computed from the two ends and the transform, because build_entry rejects a lens
// whose ID does not match its content.
Resource lens_resource(std::string_view from, std::string_view to, std::string_view transform) {
  json::Value t = parse_json(transform).value();
  std::string id = lens_id(from, to, t).value();
  return Resource::from_propvals({{std::string(LENS_FROM), Value::quillet_url(Subject::from_raw(from))},
                                  {std::string(LENS_TO), Value::quillet_url(Subject::from_raw(to))},
                                  {std::string(LENS_TRANSFORM), Value::json(t)},
                                  {std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(kOntology))}},
                                 Subject::from_raw(id));
}

class LensIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    put_property(store, kName, DT("string"));
    put_property(store, kTitle, DT("string"));
    put_property(store, kTags, DT("resourceArray"));
    put_property(store, kCount, DT("integer"));
  }
  LensEntry entry(std::string_view from, std::string_view to, std::string_view transform) {
    return build_entry(store, lens_resource(from, to, transform)).value();
  }
  // Yields "built" on success, so a lens that is wrongly accepted shows up as a plain string
  // mismatch.
  std::string error(std::string_view from, std::string_view to, std::string_view transform) {
    auto built = build_entry(store, lens_resource(from, to, transform));
    return built ? "built" : built.error().message;
  }
  testing::FakeStore store;
};

TEST_F(LensIndexTest, BuildingEntries) {
  LensEntry e = entry("did:qd:prop:name", kTitle, R"({"op":"rename"})");
  EXPECT_EQ(e.from, kName);
  EXPECT_EQ(e.to, kTitle);
  EXPECT_EQ(e.parent, kOntology);
  EXPECT_EQ(e.to_datatype, DataType(DataType::Kind::String));
  // A missing source property is tolerated and only leaves its datatype empty; a missing target is
  // an error.
  EXPECT_EQ(entry("quillet:prop:gone", kTitle, R"({"op":"rename"})").from_datatype, std::nullopt);
  EXPECT_EQ(error(kName, "quillet:prop:gone", R"({"op":"rename"})"), "Property quillet:prop:gone is not in this store");
  put_property(store, "quillet:prop:elsewhere", DT("string"), "quillet:other");
  std::string subject = lens_id(kName, "quillet:prop:elsewhere", parse_json(R"({"op":"rename"})").value()).value();
  EXPECT_EQ(error(kName, "quillet:prop:elsewhere", R"({"op":"rename"})"),
            "Lens " + subject + " belongs to quillet:ontology, but quillet:prop:elsewhere belongs to quillet:other: "
            "a lens only applies within the ontology that owns its target");
  // The subject was derived from the rename transform, so swapping in wrap afterwards leaves an ID
  // that no longer fits.
  Resource forged = lens_resource(kName, kTitle, R"({"op":"rename"})");
  ASSERT_TRUE(forged.set_unsafe(std::string(LENS_TRANSFORM), Value::json(parse_json(R"({"op":"wrap"})").value())));
  EXPECT_TRUE(build_entry(store, forged).error().message.starts_with("Lens ID mismatch: "));
}

TEST_F(LensIndexTest, InsertReplaceRemove) {
  LensIndex index;
  EXPECT_TRUE(index.empty());
  LensEntry rename = entry(kName, kTitle, R"({"op":"rename"})");
  index.insert(rename);
  // Same subject again: the entry is replaced, so the lookup below finds one lens, not two.
  index.insert(rename);
  EXPECT_EQ(index.lenses_for("did:qd:prop:title").size(), 1u);
  EXPECT_EQ(index.lens_properties(), (std::vector<std::string>{std::string(kName), std::string(kTitle)}));
  index.insert(entry(kName, kTags, R"({"op":"wrap"})"));
  EXPECT_EQ(index.lenses_for(kName).size(), 2u);
  // Cuts the eight characters of "quillet:" to name the same lens in its other form.
  index.remove("did:qd:" + rename.subject.substr(8));
  // Only the removed lens used kTitle, while kName is still an end of the wrap lens.
  EXPECT_FALSE(index.touches(kTitle));
  EXPECT_TRUE(index.touches(kName));
  index.remove("quillet:lens:unknown");
  EXPECT_EQ(index.lenses_for(kName).size(), 1u);
}

// The values a property map gains, as "property=display text" lines.
std::string gained(const LensIndex& index, PropVals propvals) {
  // Takes the map by value because apply_propvals adds the derived values to it in place and
  // returns just their property names.
  std::string out;
  for (const auto& property : index.apply_propvals(propvals))
    out += fmt::format("{}={};", property, propvals.at(property).to_string());
  return out;
}

TEST_F(LensIndexTest, DerivedValues) {
  LensIndex index;
  EXPECT_EQ(gained(index, {{std::string(kName), Value::string("n")}}), "");
  index.insert(entry(kName, kTags, R"({"op":"wrap"})"));
  // The lens runs from count to title, so a title value goes backward through it, and "from" tells
  // that direction to produce an integer.
  index.insert(entry(kCount, kTitle, R"({"op":"convert","to":")" DT("string") R"(","from":")" DT("integer") R"("})"));

  EXPECT_EQ(gained(index, {{std::string(kName), Value::string("quillet:x")}}), "quillet:prop:tags=quillet:x;");
  // Backward through wrap: the one-element array becomes its single string.
  EXPECT_EQ(gained(index, {{"did:qd:prop:tags", Value::from_texts({"quillet:y"})}}), "quillet:prop:name=quillet:y;");
  EXPECT_EQ(gained(index, {{std::string(kTitle), Value::string(" 12 ")}}), "quillet:prop:count=12;");
  // Text that does not convert derives nothing instead of failing.
  EXPECT_EQ(gained(index, {{std::string(kTitle), Value::string("twelve")}}), "");
  // Without "from", backward gives a string, which never becomes an Integer.
  LensIndex untyped;
  untyped.insert(entry(kCount, kTitle, R"({"op":"convert","to":")" DT("string") R"("})"));
  EXPECT_EQ(gained(untyped, {{std::string(kTitle), Value::string("12")}}), "");
  // Values under both ends, or a stored target in any form, derive nothing.
  EXPECT_EQ(gained(index, {{std::string(kName), Value::string("a")}, {std::string(kTags), Value::from_texts({})}}), "");
  EXPECT_EQ(gained(index, {{std::string(kCount), Value::integer(3)}, {"did:qd:prop:title", Value::string("t")}}), "");
  EXPECT_EQ(gained(index, {{std::string(kName), Value::json(parse_json("{}").value())},
                           {std::string(kTags), Value::from_texts({"quillet:z"})}}),
            "");

  // Two lenses onto one target: the smaller lens subject supplies it.
  LensIndex rivals;
  LensEntry a = entry(kName, kTitle, R"({"op":"rename"})");
  LensEntry b = entry(kCount, kTitle, R"({"op":"convert","to":")" DT("string") R"("})");
  rivals.insert(a);
  rivals.insert(b);
  // Subjects depend on lens content, so the winner is worked out at run time: the rename gives
  // "n", the convert turns 7 into "7".
  std::string expected = a.subject < b.subject ? "quillet:prop:title=n;" : "quillet:prop:title=7;";
  EXPECT_EQ(gained(rivals, {{std::string(kName), Value::string("n")}, {std::string(kCount), Value::integer(7)}}),
            expected);

  LensIndex one_way;
  // Both a and b map to x, so forward a gives x, but backward x has two possible sources and
  // derives nothing.
  one_way.insert(entry(kName, kTitle, R"({"op":"map","values":{"a":"x","b":"x"}})"));
  EXPECT_EQ(gained(one_way, {{std::string(kName), Value::string("a")}}), "quillet:prop:title=x;");
  EXPECT_EQ(gained(one_way, {{std::string(kTitle), Value::string("x")}}), "");
}

}  // namespace
}  // namespace quillet::lens
