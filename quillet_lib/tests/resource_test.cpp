/*
 * Exercises a resource that keeps its state in up to three places: the property map, a CRDT
 * document and the builder that collects the next commit. An edit has to reach whichever of these
 * the resource has, or none of them when it is refused. Snapshots exported from one document are
 * read into others to show that the document alone can rebuild the map. The store-backed cases
 * first put schema records and parent chains into a FakeStore, because checked writes, parent
 * walks and class rules look them up there.
 */
#include "quillet/resources/resources.hpp"

#include <gtest/gtest.h>

#include "fake_store.hpp"
#include "quillet/model/serialize.hpp"
#include "quillet/base/urls.hpp"

namespace quillet {
namespace {

using testing::FakeStore;
const std::string kName = "https://quillet.dev/properties/name";
const std::string kTags = "https://quillet.dev/properties/tags";

TEST(Resource, NewAndGet) {
  Resource r("internal:/a");
  EXPECT_TRUE(r.subject().is_internal());
  EXPECT_TRUE(r.propvals().empty());
  EXPECT_TRUE(r.commit_builder().is_empty());
  // The document is not made up front; the first write creates it.
  EXPECT_FALSE(r.crdt().has_value());
  auto missing = r.get(kName);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Property " + kName + " for resource internal:/a not found");
  EXPECT_FALSE(missing.error().subject.has_value());
}

TEST(Resource, SetUnsafeBuildsTheDocumentFromTheMap) {
  Resource r = Resource::from_propvals({{kTags, Value::string("old")}}, Subject::from_raw("/a"));
  ASSERT_TRUE(r.set_unsafe(kName, Value::string("n")).has_value());
  ASSERT_TRUE(r.crdt().has_value());
  auto props = r.crdt()->get_all_properties();
  // The first write makes the document from the whole map, so the older tags value is in it too.
  // The builder holds just the new name, because the tags were not edited.
  EXPECT_EQ(props.size(), 2u);
  EXPECT_EQ(r.commit_builder().set.at(kName), Value::string("n"));
  EXPECT_FALSE(r.commit_builder().set.contains(kTags));
}

TEST(Resource, CommitsNeverGetADocument) {
  Resource r("/c");
  // The class alone marks a commit here. For the second resource the quillet:commit: subject is
  // enough, with no class set.
  ASSERT_TRUE(r.set_unsafe(std::string(urls::IS_A), Value::from_texts({std::string(urls::COMMIT)})).has_value());
  EXPECT_FALSE(r.crdt().has_value());
  EXPECT_TRUE(r.is_native());
  Resource did("quillet:commit:abc");
  ASSERT_TRUE(did.set_unsafe(kName, Value::string("x")).has_value());
  ASSERT_TRUE(did.remove_propval(kName).has_value());
  EXPECT_FALSE(did.crdt().has_value());
  auto json = did.to_json_qd();
  EXPECT_EQ(json->find("crdtUpdate"), std::string::npos);
}

TEST(Resource, RemoveAndPush) {
  Resource r("/a");
  // Removing an absent property succeeds and is still recorded for the commit.
  ASSERT_TRUE(r.remove_propval(kName).has_value());
  EXPECT_TRUE(r.commit_builder().remove.contains(kName));

  // The first push creates the array. The last argument asks to skip a value already present, so
  // two such pushes leave one entry; with false the same text is added again, making two.
  ASSERT_TRUE(r.push(kTags, SubResource::from_text("/x"), true).has_value());
  ASSERT_TRUE(r.push(kTags, SubResource::from_text("/x"), true).has_value());
  EXPECT_EQ(r.get(kTags)->get().as_array().size(), 1u);
  ASSERT_TRUE(r.push(kTags, SubResource::from_text("/x"), false).has_value());
  EXPECT_EQ(r.get(kTags)->get().as_array().size(), 2u);

  ASSERT_TRUE(r.set_unsafe(kName, Value::string("s")).has_value());
  auto wrong = r.push(kName, SubResource::from_text("/x"), false);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message, "Wrong datatype, expected ResourceArray");
  EXPECT_EQ(r.get(kName)->get(), Value::string("s"));
}

TEST(Resource, RefusedCrdtWritesChangeNeitherMapNorBuilder) {
  Resource r("/a");
  ASSERT_TRUE(r.set_unsafe(kTags, Value::from_texts({"/x"})).has_value());
  ASSERT_TRUE(r.set_unsafe(kName, Value::string("kept")).has_value());
  // Copies taken before the refusals, to compare with afterwards; a reference would follow the
  // very changes it should reveal.
  PropVals map = r.propvals();
  auto set_before = r.commit_builder().set;
  // From here the document turns down writes. An edit that changed the map or builder and then
  // failed would leave them ahead of the document, and the next commit would carry a change the
  // document lacks.
  r.crdt()->refuse_writes("no room");

  auto pushed = r.push(kTags, SubResource::from_text("/y"), false);
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().message, "CRDT set error: no room");
  auto set = r.set_unsafe(kName, Value::string("lost"));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message, "CRDT set error: no room");
  ASSERT_FALSE(r.remove_propval(kName).has_value());
  ASSERT_FALSE(r.set_class(urls::DRIVE_CLASS).has_value());

  EXPECT_EQ(r.propvals(), map);
  EXPECT_EQ(r.commit_builder().set, set_before);
  EXPECT_TRUE(r.commit_builder().remove.empty());
}

TEST(Resource, SetClassDriveAndPropvalsReplace) {
  Resource r("/d");
  ASSERT_TRUE(r.set_class(urls::DRIVE_CLASS).has_value());
  EXPECT_EQ(r.class_subjects(), std::vector<std::string>{std::string(urls::DRIVE_CLASS)});
  // A resource of the drive class is its own drive until a drive property names another, and that
  // property then wins.
  EXPECT_EQ(r.get_drive(), r.subject());
  ASSERT_TRUE(r.set_unsafe(std::string(urls::DRIVE), Value::string("quillet:drv")).has_value());
  EXPECT_EQ(r.get_drive()->to_string(), "quillet:drv");
  // Replacing the map takes the class and drive properties with it and drops the document, which
  // described the old map. No drive can be found afterwards.
  r.set_propvals_unsafe({{kName, Value::integer(1)}});
  EXPECT_FALSE(r.crdt().has_value());
  EXPECT_FALSE(r.get_drive().has_value());
}

TEST(Resource, CloneHasAnIndependentDocument) {
  Resource a("/a");
  ASSERT_TRUE(a.set_unsafe(kName, Value::string("one")).has_value());
  // With a shared document the edit to b would also turn a's text into "two", so the clone has to
  // bring its own.
  Resource b = a.clone();
  ASSERT_TRUE(b.set_unsafe(kName, Value::string("two")).has_value());
  EXPECT_EQ(*a.crdt()->get_string_property(kName), "one");
  EXPECT_EQ(*b.crdt()->get_string_property(kName), "two");
}

TEST(Resource, JsonQdCarriesTheSnapshotAndResolvesUnderThePlaceholder) {
  Resource r("/a");
  ASSERT_TRUE(r.set_unsafe(kName, Value::string("n")).has_value());
  auto text = r.to_json_qd();
  ASSERT_TRUE(text.has_value());
  auto json = parse_json(*text);
  EXPECT_EQ(json->find("@id")->as_string(), "http://localhost/a");
  EXPECT_NE(json->find(urls::CRDT_UPDATE), nullptr);
  // Position 1 is right after the opening brace, so @id comes first.
  EXPECT_EQ(text->find("\"@id\""), 1u);
}

TEST(Resource, PropertyMapRoundTripThroughTheCrdtDocument) {
  Resource r("/round");
  PropVals expected{
      {kName, Value::string("hello")},
      {"https://p/int", Value::integer(-7)},
      {"https://p/float", Value::float_value(2.5)},
      {"https://p/bool", Value::boolean(true)},
      {"https://p/ts", Value::timestamp(1700000000000)},
      {"https://p/date", Value::date("2024-01-02")},
      {"https://p/md", Value::markdown("# t")},
      {"https://p/slug", Value::slug("a-b")},
      {"https://p/uri", Value::uri("mailto:x")},
      {"https://p/ref", Value::quillet_url(Subject::from_raw("quillet:x"))},
      {"https://p/arr", Value::from_texts({"quillet:a", "/b"})},
      {"https://p/loc", Value::localized_text({{"en", "Hi"}, {"nl", "Hoi"}})},
      {"https://p/json", Value::json(*parse_json(R"({"a":1,"d":{"e":2.5}})"))},
      {"https://p/gone", Value::string("bye")},
  };
  for (const auto& [p, v] : expected) ASSERT_TRUE(r.set_unsafe(p, v).has_value()) << p;
  ASSERT_TRUE(r.remove_propval("https://p/gone").has_value());
  expected.erase("https://p/gone");

  // The fresh document gets nothing but the snapshot bytes, so each value's type has to survive in
  // the document: a timestamp must not come back as an integer, nor a slug as a string. The
  // removed property must not return either.
  Bytes snapshot = r.crdt()->export_snapshot();
  QuilletCrdtDoc fresh;
  ASSERT_TRUE(fresh.import_update_status(snapshot).has_value());
  PropVals materialized = Resource::materialize_propvals_from_crdt_doc(fresh);
  // Derived from the first change: creation time (no message, so no creator).
  EXPECT_TRUE(materialized.contains(std::string(urls::CREATED_AT)));
  materialized.erase(std::string(urls::CREATED_AT));
  EXPECT_EQ(materialized, expected);

  Resource restored("/round");
  // Restoring and asking for the state again must give the same bytes, not just an equal map.
  restored.restore_persisted_state(snapshot);
  EXPECT_EQ(restored.materialized_state(), snapshot);
}

TEST(Resource, SyncMovesOnlyNewChangesIntoTheBuilder) {
  Resource r("/s");
  ASSERT_TRUE(r.set_unsafe(kName, Value::string("a")).has_value());
  ASSERT_TRUE(r.sync_crdt_changes_to_commit_builder().has_value());
  // With no earlier state this first update holds the whole document, and so can be loaded as a
  // snapshot below.
  ASSERT_TRUE(r.commit_builder().crdt_update.has_value());
  Bytes full = *r.commit_builder().crdt_update;

  Resource stored("/s");
  // Applying the state fills the map from the document, creation time included, and sets the point
  // from which the next sync counts.
  stored.apply_state_doc(*QuilletCrdtDoc::from_snapshot(full));
  EXPECT_EQ(stored.get(kName)->get(), Value::string("a"));
  EXPECT_TRUE(stored.get(urls::CREATED_AT).has_value());
  ASSERT_TRUE(stored.set_unsafe(kName, Value::string("b")).has_value());
  ASSERT_TRUE(stored.sync_crdt_changes_to_commit_builder().has_value());
  Bytes delta = *stored.commit_builder().crdt_update;
  // Just the change from a to b is carried, so the update must be smaller than the full snapshot.
  EXPECT_LT(delta.size(), stored.crdt()->export_snapshot().size());
  auto materialized = Resource::propvals_from_crdt_update(stored.crdt()->export_snapshot());
  EXPECT_EQ(materialized->at(kName), Value::string("b"));
  EXPECT_FALSE(Resource::propvals_from_crdt_update(Bytes{1, 2, 3}).has_value());
}

TEST(Resource, AdoptStateAndEmptyResponse) {
  Resource mine("/x");
  Resource theirs("/x");
  ASSERT_TRUE(theirs.set_unsafe(kName, Value::string("t")).has_value());
  ASSERT_TRUE(mine.adopt_resource_state(theirs).has_value());
  EXPECT_EQ(*mine.crdt()->get_string_property(kName), "t");
  EXPECT_EQ(mine.get(kName)->get(), Value::string("t"));
  // A response without a change: it carries the present state and a positive creation time, but an
  // empty commit resource.
  auto response = mine.empty_commit_response(Subject::from_raw("quillet:agent:a"));
  EXPECT_GT(response.commit.created_at, 0);
  EXPECT_EQ(response.resource_after->get(kName)->get(), Value::string("t"));
  EXPECT_TRUE(response.commit_resource.propvals().empty());
}

TEST(ResourceSet, RefusalsWithExactTexts) {
  FakeStore store;
  const std::string kMode = "https://quillet.dev/properties/mode";
  const std::string kCount = "https://quillet.dev/properties/count";
  store.add_property(kMode, DataType::Kind::String, std::vector<std::string>{"on", "off"});
  store.add_property(kCount, DataType::Kind::Integer);
  store.add_property(kTags, DataType::Kind::ResourceArray, std::vector<std::string>{"internal:/a", "internal:/b"});
  store.add_property(kName, DataType::Kind::QuilletUrl);

  Resource r("/r");
  EXPECT_TRUE(r.set(kMode, Value::string("on"), store).has_value());
  auto refused = r.set(kMode, Value::string("On"), store);
  EXPECT_EQ(refused.error().message, "Property '" + kMode + "' does not allow value 'On'. Allowed: [\"on\", \"off\"]");
  // 3 is also of the wrong type for a string property, but the allowed list decides which error is
  // given.
  auto both = r.set(kMode, Value::integer(3), store);
  EXPECT_EQ(both.error().message, "Property '" + kMode + "' does not allow value '3'. Allowed: [\"on\", \"off\"]");
  auto wrong_type = r.set(kCount, Value::string("5"), store);
  EXPECT_EQ(wrong_type.error().message,
            "Datatype for subject 'internal:/r', property '" + kCount +
                "', value '5' did not match. Wanted 'https://quillet.dev/datatypes/integer', got "
                "'https://quillet.dev/datatypes/string'");
  // For arrays each element is held against the list, after /a has become internal:/a. An empty
  // array passes because no element can offend; one bad element refuses the whole write, and the
  // message shows the full array.
  EXPECT_TRUE(r.set(kTags, Value::from_texts({"/a", "/b"}), store).has_value());
  EXPECT_TRUE(r.set(kTags, Value::resource_array({}), store).has_value());
  EXPECT_EQ(r.set(kTags, Value::from_texts({"/a", "/c"}), store).error().message,
            "Property '" + kTags +
                "' does not allow value 'internal:/a,internal:/c'. Allowed: [\"internal:/a\", \"internal:/b\"]");
  // A reference property accepts a nested resource as well, even an empty one.
  EXPECT_TRUE(r.set(kName, Value::nested_resource(SubResource(PropVals{})), store).has_value());

  auto builder_before = r.commit_builder().set.size();
  auto map_before = r.propvals();
  EXPECT_FALSE(r.set(kCount, Value::string("x"), store).has_value());
  EXPECT_EQ(r.propvals(), map_before);
  EXPECT_EQ(r.commit_builder().set.size(), builder_before);

  // set_string turns the text into the type the property asks for, here 42 as an integer, and
  // gives back the resource for chaining.
  EXPECT_EQ(r.set_string(kCount, "42", store)->get().get(kCount)->get(), Value::integer(42));
  EXPECT_EQ(r.set_string(kCount, "forty-two", store).error().message, "invalid digit found in string");
  const std::string kUnknown = "https://quillet.dev/properties/unknown";
  EXPECT_EQ(r.set(kUnknown, Value::integer(1), store).error().kind, QuilletErrorType::NotFoundError);
  EXPECT_EQ(r.set_string(kUnknown, "1", store).error().message,
            "Failed setting propval for 'internal:/r' because property '" + kUnknown +
                "' could not be found. Resource not found. " + kUnknown);
}

TEST(ResourceParents, ChainsCyclesAndChildren) {
  FakeStore store;
  auto with_parent = [](const char* subject, const char* parent) {
    Resource r(subject);
    if (parent) (void)r.set_unsafe(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(parent)));
    return r;
  };
  store.put(with_parent("/c", nullptr));
  store.put(with_parent("/b", "/c"));
  Resource a = with_parent("/a", "/b");
  store.put(a);
  // The walk goes upward from /a to /b to /c, so a grandparent counts, while a resource is not its
  // own parent.
  EXPECT_TRUE(a.has_parent(store, "internal:/c"));
  EXPECT_TRUE(a.has_parent(store, "internal:/b"));
  EXPECT_FALSE(a.has_parent(store, "internal:/a"));
  EXPECT_EQ(store.get_resource(Subject::from_raw("/c"))->get_parent(store).error().message,
            "Parent of internal:/c not found: Property https://quillet.dev/properties/parent for resource internal:/c "
            "not found");

  Resource self = with_parent("/s", "/s");
  store.put(self);
  EXPECT_EQ(self.get_parent(store).error().message,
            "There is a circular relationship in internal:/s (parent = same resource).");
  // get_parent reports the loop as an error, whereas has_parent simply answers false.
  EXPECT_FALSE(self.has_parent(store, "internal:/x"));

  // A two-resource loop arriving by sync ends the walk instead of spinning.
  store.put(with_parent("/l1", "/l2"));
  store.put(with_parent("/l2", "/l1"));
  Resource l1 = *store.get_resource(Subject::from_raw("/l1"));
  EXPECT_FALSE(l1.has_parent(store, "internal:/nowhere"));
  EXPECT_TRUE(l1.has_parent(store, "internal:/l2"));

  // A chain longer than the walk's depth cap ends at the cap.
  for (int i = 0; i < 600; ++i) {
    std::string name = "/n" + std::to_string(i), parent = "/n" + std::to_string(i + 1);
    store.put(with_parent(name.c_str(), i + 1 < 600 ? parent.c_str() : nullptr));
  }
  Resource bottom = *store.get_resource(Subject::from_raw("/n0"));
  // /n500 is 500 steps up and is found; /n599 is 599 steps up and is not, though the chain reaches
  // it. The cap lies between the two, and raising it far enough breaks the second check.
  EXPECT_TRUE(bottom.has_parent(store, "internal:/n500"));
  EXPECT_FALSE(bottom.has_parent(store, "internal:/n599"));

  auto missing = with_parent("/m", "/absent").get_parent(store);
  EXPECT_EQ(missing.error().kind, QuilletErrorType::NotFoundError);
  EXPECT_TRUE(missing.error().message.starts_with("Parent of internal:/m (internal:/absent) not found: "));

  auto children = store.get_resource(Subject::from_raw("/c"))->get_children(store);
  // Just direct children are returned: /a sits under /b and is not listed.
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ((*children)[0].subject().to_string(), "internal:/b");
  EXPECT_TRUE(a.get_children(store)->empty());
}

TEST(ResourceClasses, RequiredPropertiesAndMissingClasses) {
  FakeStore store;
  Class cls{{kName, kTags}, {}, "thing", "d", "https://quillet.dev/classes/Thing"};
  store.put(*cls.to_resource());
  Resource r("/r");
  EXPECT_TRUE(r.check_required_props(store).has_value());
  ASSERT_TRUE(r.set_class("https://quillet.dev/classes/Thing").has_value());
  // Both required properties are missing; the first in the class's list is the one reported.
  EXPECT_EQ(r.check_required_props(store).error().message,
            "Property " + kName + " missing. Is required in class https://quillet.dev/classes/Thing ");
  (void)r.set_unsafe(kName, Value::string("x"));
  (void)r.set_unsafe(kTags, Value::resource_array({}));
  // An empty array counts as present: the requirement asks for the property, not for content.
  EXPECT_TRUE(r.check_required_props(store).has_value());
  (void)r.set_unsafe(std::string(urls::IS_A), Value::from_texts({"https://quillet.dev/classes/Absent"}));
  // A class the store does not hold is left out of the result instead of failing the call.
  EXPECT_TRUE(r.get_classes(store)->empty());
}

TEST(Schema, RecordsConvertAndWriteJson) {
  Property p{std::nullopt, DataType::Kind::Integer, "count", "https://quillet.dev/properties/count", "n",
             std::nullopt};
  std::string json;
  p.write_json(json);
  // Absent optional fields are written as null, and the member order matters because the text is
  // compared whole.
  EXPECT_EQ(json, R"({"class_type":null,"data_type":"Integer","shortname":"count","subject":"https://quillet.dev/properties/count","description":"n","allows_only":null})");
  auto back = Property::from_resource(*p.to_resource());
  EXPECT_EQ(*back, p);
  Class c{{}, {}, "c", "d", "https://quillet.dev/classes/C"};
  auto res = *c.to_resource();
  // An empty list is not written at all, and its absence reads back as an empty list, so the round
  // trip still matches.
  EXPECT_FALSE(res.get(urls::REQUIRES).has_value());
  EXPECT_EQ(*Class::from_resource(res), c);
  Resource no_description("https://quillet.dev/properties/x");
  (void)no_description.set_unsafe(std::string(urls::SHORTNAME), Value::slug("x"));
  (void)no_description.set_unsafe(std::string(urls::DATATYPE_PROP), Value::string("https://other/dt"));
  EXPECT_EQ(Property::from_resource(no_description).error().message,
            "Property https://quillet.dev/properties/description for resource https://quillet.dev/properties/x not "
            "found");
}

}  // namespace
}  // namespace quillet

namespace quillet {
namespace {

TEST(Storelike, CreateAgentStoresItsPublicResource) {
  testing::FakeStore store;
  auto agent = store.create_agent("Chat log migration");
  ASSERT_TRUE(agent.has_value()) << agent.error().message;
  EXPECT_EQ(agent->name, "Chat log migration");
  // Creating an agent also stores its resource, under the subject the caller gets back.
  EXPECT_TRUE(store.has_stored_resource(agent->subject));
}

}  // namespace
}  // namespace quillet
