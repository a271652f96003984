/*
 * Checks a document that keeps typed property values in a CRDT, and the conversions between CRDT
 * values and the library's own Value type. Values live in one map and datatype tags in another, so
 * a typed read has to join the two by property name, and many expectations turn on what happens
 * when value and tag disagree. The remaining tests move documents through snapshots, updates and
 * forks, check the byte form of version identifiers, and compare the diff reported by an import
 * with one computed from full before and after maps. Edits are committed before they are exported,
 * because commits carry the messages and timestamps that the tests read back.
 */
#include "quillet/crdt/crdt_doc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "crdt/doc.hpp"

// GCC 12 reports the recursive Json variant as maybe-uninitialized; a known false positive.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace quillet {
namespace {

using crdt_doc::crdt_value_to_quillet_value;
using crdt_doc::crdt_value_to_quillet_value_tagged;

// Joins the value map and the tag map the way a typed reader must. A missing property makes at()
// throw, so call this only for properties that exist; a missing tag is passed on as nullopt. The
// string_view points into the local tags map, which stays alive until the conversion has returned.
std::optional<Value> read_back(QuilletCrdtDoc& doc, const std::string& p) {
  auto props = doc.get_all_properties();
  auto tags = doc.get_all_datatypes();
  auto tag = tags.find(p);
  return crdt_value_to_quillet_value_tagged(props.at(p),
                                            tag == tags.end() ? std::nullopt : std::optional<std::string_view>(tag->second));
}

TEST(QuilletCrdtDoc, NewDocumentIsEmpty) {
  QuilletCrdtDoc doc;
  EXPECT_TRUE(doc.get_all_properties().empty());
  EXPECT_TRUE(doc.get_all_datatypes().empty());
  EXPECT_TRUE(doc.entries().empty());
  EXPECT_FALSE(doc.genesis_change().has_value());
  EXPECT_TRUE(doc.oplog_vv_map().empty());
}

// Writing an integer over a timestamp leaves the tag in place, so the stored 7 reads back as
// timestamp(7) and not integer(7). Removing the property deletes the value but keeps the tag, so a
// tag does not prove that a property exists.
TEST(QuilletCrdtDoc, TagsOutliveTheirValues) {
  QuilletCrdtDoc doc;
  ASSERT_TRUE(doc.set_property("p", Value::timestamp(5)).has_value());
  EXPECT_EQ(doc.get_all_datatypes().at("p"), "timestamp");
  ASSERT_TRUE(doc.set_property("p", Value::integer(7)).has_value());
  EXPECT_EQ(read_back(doc, "p"), Value::timestamp(7));
  ASSERT_TRUE(doc.remove_property("p").has_value());
  EXPECT_FALSE(doc.get_all_properties().contains("p"));
  EXPECT_TRUE(doc.get_all_datatypes().contains("p"));
}

// A nested property map set through the document reads back as the same
// value, through a document's export and import too; a reference reads back
// as a QuilletUrl.
TEST(QuilletCrdtDoc, NestedResourcesReadBackAsTheyWere) {
  // One entry for each kind that is easy to lose in a text form: 1.0 has to stay a float and not
  // become integer 1, the string contains quotes and braces of its own, and the bytes 0 and 255
  // are not printable text.
  PropVals inner{{"https://p.test/name", Value::string("caf\u00e9 {\"x\"}")},
                 {"https://p.test/n", Value::integer(-3)},
                 {"https://p.test/f", Value::float_value(1.0)},
                 {"https://p.test/list", Value::resource_array({SubResource::from_text("quillet:a"),
                                                                 SubResource(PropVals{{"q", Value::boolean(true)}})})},
                 {"https://p.test/j", Value::json(*parse_json(R"({"a":[1,2.5,null,"s"]})"))},
                 {"https://p.test/t", Value::localized_text({{"en", "Hi"}, {"nl", "Hoi"}})},
                 {"https://p.test/c", Value::crdt_doc({0, 255})},
                 {"https://p.test/u", Value::unsupported({"v", "https://d.test"})}};
  const Value nested = Value::nested_resource(SubResource(inner));
  const Value empty = Value::nested_resource(SubResource(PropVals{}));
  QuilletCrdtDoc doc;
  ASSERT_TRUE(doc.set_property("n", nested));
  ASSERT_TRUE(doc.set_property("e", empty));
  ASSERT_TRUE(doc.set_property("s", Value::nested_resource(SubResource::from_text("did:qd:x"))));
  EXPECT_EQ(doc.get_all_datatypes().at("n"), "resource");
  EXPECT_EQ(read_back(doc, "n"), nested);
  EXPECT_EQ(read_back(doc, "e"), empty);
  // The did:qd: prefix is normalised on reading, so did:qd:x compares equal to the subject
  // quillet:x.
  EXPECT_EQ(read_back(doc, "s"), Value::quillet_url(Subject::from_raw("quillet:x")));
  auto copy = QuilletCrdtDoc::from_snapshot(doc.export_snapshot());
  ASSERT_TRUE(copy) << copy.error().message;
  EXPECT_EQ(read_back(*copy, "n"), nested);

  // A map the text form cannot hold is refused before anything is written.
  PropVals deep{{"p", Value::integer(1)}};
  // Starting from one map, 70 wraps give 71 nested maps, deep enough to hit the recursion limit.
  // Each pass moves the previous map inward and then assigns the new outer map back to deep.
  for (int i = 0; i < 70; ++i) deep = PropVals{{"p", Value::nested_resource(SubResource(std::move(deep)))}};
  auto refused = doc.set_property("d", Value::nested_resource(SubResource(deep)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "CRDT nested resource error: recursion limit exceeded");
  // The missing tag shows that the refusal came before the datatype map was touched; a tag left
  // behind here would outlive the failed write.
  EXPECT_FALSE(doc.get_all_datatypes().contains("d"));
  // A lone 0xFF byte can never occur in valid UTF-8, so this fails on its content while its depth
  // is fine.
  auto bad = doc.set_property("d", Value::nested_resource(SubResource(PropVals{{"p", Value::string("\xff")}})));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "CRDT nested resource error: invalid unicode code point");
}

TEST(QuilletCrdtDoc, JsonValuesInContainers) {
  QuilletCrdtDoc doc;
  ASSERT_TRUE(doc.set_property("j", Value::json(*parse_json(R"({"a":1,"b":null,"c":[1,null,"x"],"d":{"e":2.5}})")))
                  .has_value());
  // Nulls are dropped from both maps and lists, which shortens the list from three elements to
  // two. The 1 inside the list comes back as 1.0, while the 1 directly under a map key stays an
  // integer.
  EXPECT_EQ(read_back(doc, "j")->to_string(), R"({"a":1,"c":[1.0,"x"],"d":{"e":2.5}})");
  // UINT64_MAX does not fit a signed 64-bit integer, so it is held as a double. The nearest double
  // is 2^64, and the literal in the expectation rounds to that same value.
  ASSERT_TRUE(doc.set_property("big", Value::json(json::Value(UINT64_MAX))).has_value());
  EXPECT_EQ(*doc.get_all_properties().at("big").as_double(), 18446744073709551615.0);
}

// A peer's snapshot may carry any timestamp on its first change: seconds
// become milliseconds, saturating where milliseconds cannot hold them.
TEST(QuilletCrdtDoc, GenesisTimestampsOfAnyRange) {
  // The table covers both sides of two boundaries. Stored values from 1'000'000'000'000 upwards
  // are taken as milliseconds already and pass unchanged, while 999'999'999'999 is still
  // multiplied by 1000. On the negative side, kMin / 1000 truncates to -9223372036854775, whose
  // product still fits; one less gives -9223372036854776000, which is below kMin and saturates.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t stored;
    std::int64_t ms;
  } cases[] = {
      {-9'300'000'000'000'000, kMin},
      {kMin, kMin},
      {kMin / 1000, kMin / 1000 * 1000},
      {kMin / 1000 - 1, kMin},
      {-5, -5000},
      {999'999'999'999, 999'999'999'999'000},
      {1'000'000'000'000, 1'000'000'000'000},
      {kMax, kMax},
  };
  for (const auto& c : cases) {
    // The peer is built with the raw CRDT type because its commit options accept an arbitrary
    // timestamp. The insert gives the commit an operation to carry, and so the snapshot a first
    // change.
    crdt::Doc peer;
    ASSERT_TRUE(peer.get_map("properties").insert("p", std::string("a")).has_value());
    crdt::CommitOptions options;
    options.timestamp = c.stored;
    peer.commit(options);
    auto doc = QuilletCrdtDoc::from_snapshot(peer.export_snapshot());
    ASSERT_TRUE(doc.has_value()) << c.stored;
    auto genesis = doc->genesis_change();
    ASSERT_TRUE(genesis.has_value()) << c.stored;
    EXPECT_EQ(genesis->timestamp_ms, c.ms) << c.stored;
  }
}

TEST(QuilletCrdtDoc, ExportImportAndGenesis) {
  QuilletCrdtDoc doc;
  ASSERT_TRUE(doc.set_property("p", Value::string("a")).has_value());
  doc.commit_with_message("quillet:agent:me");
  ASSERT_TRUE(doc.set_property("p", Value::string("b")).has_value());
  doc.commit_with_message("second");
  auto genesis = doc.genesis_change();
  ASSERT_TRUE(genesis.has_value());
  // The genesis is the first change, so the later commit with the message "second" must not show
  // up here.
  EXPECT_EQ(genesis->message, "quillet:agent:me");
  EXPECT_GT(genesis->timestamp_ms, 1000000000000);

  auto copy = QuilletCrdtDoc::from_snapshot(doc.export_snapshot());
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->get_string_property("p"), "b");
  EXPECT_EQ(copy->oplog_vv_map(), doc.oplog_vv_map());
  // The copy already holds both commits, so the updates it still needs must be smaller than a full
  // snapshot.
  EXPECT_TRUE(doc.export_updates_since(copy->oplog_vv_map()).size() < doc.export_snapshot().size());
  // A version vector from outside with keys that name no peer: everything is new.
  VersionVectorMap odd{{"x", 3}, {"", 1}, {"-1", 2}, {"99999999999999999999", 1}};
  // Keys are peer ids written as decimal text. A key that does not parse, such as a negative
  // number or one beyond 64 bits, is skipped without an error, so the result equals an export
  // against an empty map.
  EXPECT_EQ(doc.export_updates_since(odd), doc.export_updates_since(VersionVectorMap{}));

  std::vector<std::uint8_t> junk{1, 2, 3};
  auto bad = doc.import_update_status(junk);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("Failed to import CRDT update: "));
  EXPECT_TRUE(QuilletCrdtDoc::from_snapshot(junk).error().message.starts_with("Failed to import CRDT snapshot: "));
  // The largest 64-bit value is refused as a peer id, whereas 0 is accepted.
  EXPECT_TRUE(doc.set_peer_id(~0ULL).error().message.starts_with("Failed to set CRDT peer ID: "));
  ASSERT_TRUE(doc.set_peer_id(0).has_value());
  EXPECT_EQ(doc.debug_string(), "QuilletCrdtDoc { peer_id: 0 }");
}

// Without a tag, the kind is inferred from the content; with a tag, the tag steers the conversion
// but falls back when the value does not fit it. The local using makes Value mean the CRDT type
// here, which is why the library's own type is written out as quillet::Value.
TEST(CrdtValueMapping, UntaggedAndTaggedReads) {
  using crdt::Value;
  auto untagged = [](crdt::Value v) { return crdt_value_to_quillet_value(v); };
  EXPECT_EQ(untagged(Value("quillet://x")), quillet::Value::string("quillet://x"));
  EXPECT_EQ(untagged(Value("did:qd:x")), quillet::Value::quillet_url(Subject::from_raw("quillet:x")));
  // Without the colon and a name after it, the text is no identifier and stays a plain string.
  EXPECT_EQ(untagged(Value("did:qd")), quillet::Value::string("did:qd"));
  EXPECT_EQ(untagged(Value("[]")), quillet::Value::resource_array({}));
  EXPECT_EQ(untagged(Value("{}")), quillet::Value::nested_resource(SubResource(PropVals{})));
  EXPECT_EQ(untagged(Value(R"(["quillet:a","did:qd:b"])"))->to_string(), "quillet:a,quillet:b");
  // The text parses as a JSON array, but its elements are numbers and not resources, so it is kept
  // as the original string.
  EXPECT_EQ(untagged(Value("[1,2]")), quillet::Value::string("[1,2]"));
  EXPECT_EQ(untagged(Value("")), quillet::Value::string(""));
  // An element holding the text of a JSON object is parsed, leading space included, and the
  // element that does not parse is dropped. The mixed list on the next line keeps both of its
  // elements as they are.
  EXPECT_EQ(untagged(Value(crdt::ValueList{Value(" {\"a\":1}"), Value("nope")}))->to_string(), R"([{"a":1}])");
  EXPECT_EQ(untagged(Value(crdt::ValueList{Value(3), Value("x")}))->to_string(), R"([3,"x"])");
  // Raw bytes without a tag have no matching kind, so the result is empty.
  EXPECT_FALSE(untagged(Value(crdt::Bytes{1})).has_value());

  auto tagged = [](crdt::Value v, const char* tag) { return crdt_value_to_quillet_value_tagged(v, tag); };
  // A fractional number cannot be a timestamp, so the tag is disregarded and the float survives.
  EXPECT_EQ(tagged(Value(1.5), "timestamp"), quillet::Value::float_value(1.5));
  EXPECT_EQ(tagged(Value("did:qd:abc"), "quilletUrl")->to_string(), "quillet:abc");
  EXPECT_EQ(tagged(Value(crdt::ValueList{}), "resourceArray"), quillet::Value::resource_array({}));
  // The number is skipped and the usable element kept, so one bad entry does not discard the whole
  // array.
  EXPECT_EQ(tagged(Value(crdt::ValueList{Value(1), Value("quillet:a")}), "resourceArray")->to_string(), "quillet:a");
  EXPECT_EQ(tagged(Value(crdt::ValueMap{{"en", Value("Hi")}, {"nl", Value("Hoi")}}), "localizedText"),
            quillet::Value::localized_text({{"en", "Hi"}, {"nl", "Hoi"}}));
  // The key "e" is not accepted as a language, so the map falls back to plain JSON and is not
  // lost.
  EXPECT_EQ(tagged(Value(crdt::ValueMap{{"e", Value("Hi")}}), "localizedText")->kind(), quillet::Value::Kind::Json);
  // JSON has no way to write NaN, so it maps to the default JSON value.
  EXPECT_EQ(crdt_doc::crdt_value_to_json(Value(std::nan(""))), json::Value());
}

}  // namespace
}  // namespace quillet

namespace quillet {
namespace {

TEST(VersionID, EncodingAndDecoding) {
  auto v = VersionID::from_frontiers(crdt::Frontiers({{9, 0}, {2, 4}}));
  // The layout is a count followed by peer and counter pairs, sorted by peer so that the input
  // order does not affect the bytes. Counters are zigzag encoded: 4 becomes 8, 3 becomes 6 and -1
  // becomes 1. Here that gives count 2, then peer 2 with 8, then peer 9 with 0.
  EXPECT_EQ(v.bytes, (Bytes{0x02, 0x02, 0x08, 0x09, 0x00}));
  EXPECT_EQ(v.to_frontiers()->ids(), (std::vector<crdt::Id>{{2, 4}, {9, 0}}));
  EXPECT_EQ(VersionID::from_frontiers(crdt::Frontiers()).bytes, Bytes{0x00});
  EXPECT_EQ(VersionID::from_frontiers(crdt::Frontiers({{5, 3}})).bytes, (Bytes{0x01, 0x05, 0x06}));
  EXPECT_EQ(VersionID::from_frontiers(crdt::Frontiers({{1, -1}})).bytes, (Bytes{0x01, 0x01, 0x01}));
  // A peer id this large takes ten bytes at seven bits per byte; with one byte each for count and
  // counter, that makes 12.
  EXPECT_EQ(VersionID::from_frontiers(crdt::Frontiers({{~0ULL - 1, 0}})).bytes.size(), 12u);
  // The count promises two ids but the bytes end after the first, which is an error. Extra bytes
  // after the last id, as in the expectation that follows, are ignored.
  EXPECT_TRUE((VersionID{{0x02, 0x02, 0x08}}).to_frontiers().error().message.starts_with(
      "Failed to decode VersionID: "));
  EXPECT_EQ((VersionID{{0x01, 0x05, 0x06, 0xFF}}).to_frontiers()->ids(), (std::vector<crdt::Id>{{5, 3}}));
}

TEST(QuilletCrdtDoc, ImportWithDiffReportsChangedProperties) {
  QuilletCrdtDoc source;
  ASSERT_TRUE(source.set_property("P", Value::string("a")).has_value());
  source.commit_with_message("one");
  QuilletCrdtDoc target = *QuilletCrdtDoc::from_snapshot(source.export_snapshot());
  // Take the version before the second edit, so that the exported update carries just what the
  // target lacks.
  auto since = target.oplog_vv();
  ASSERT_TRUE(source.set_property("P", Value::string("b")).has_value());
  source.commit_with_message("two");
  Bytes update = source.export_updates_since(since);

  auto diff = target.import_update_with_diff(update, "/s");
  ASSERT_TRUE(diff.has_value());
  EXPECT_EQ(diff->changed_properties, std::vector<std::string>{"P"});
  ASSERT_EQ(diff->added.size(), 1u);
  EXPECT_EQ(diff->added[0].value, Value::string("b"));
  ASSERT_EQ(diff->removed.size(), 1u);
  EXPECT_EQ(diff->removed[0].value, Value::string("a"));
  // Both values of P are strings, so its tag stays the same and only the value side of the diff is
  // filled.
  EXPECT_FALSE(diff->datatypes_changed);

  // Importing the same update again brings no new operations, so it must succeed with an empty
  // diff.
  auto again = target.import_update_with_diff(update, "/s");
  EXPECT_TRUE(again->changed_properties.empty());
  EXPECT_TRUE(QuilletCrdtDoc::update_range(Bytes{1, 2, 3}).error().message.starts_with(
      "Failed to decode CRDT blob meta: "));
  EXPECT_EQ(QuilletCrdtDoc::vv_map_from_snapshot(source.export_snapshot()).value(), source.oplog_vv_map());

  auto frontiers = target.raw().oplog_frontiers();
  // Forking at the current frontiers also sends them through the VersionID encoding and back.
  auto fork = target.fork_at(VersionID::from_frontiers(frontiers));
  ASSERT_TRUE(fork.has_value());
  EXPECT_EQ(fork->get_string_property("P"), "b");
}

// The diff reads only the keys the import may have changed; it must equal
// comparing the whole property and datatype maps before and after (removed
// values read with the tags after the import).
TEST(QuilletCrdtDoc, ImportWithDiffEqualsComparingWholeMaps) {
  struct Case {
    const char* name;
    // The edits return void because the ASSERT macros expand to a plain return; a failed one
    // therefore leaves just the edit.
    std::function<void(QuilletCrdtDoc&)> edit;
  };
  const Case cases[] = {
      {"nothing new", [](QuilletCrdtDoc&) {}},
      {"value changed", [](QuilletCrdtDoc& d) { ASSERT_TRUE(d.set_property("b", Value::string("B2"))); }},
      {"same value written again", [](QuilletCrdtDoc& d) { ASSERT_TRUE(d.set_property("b", Value::string("B"))); }},
      {"property added", [](QuilletCrdtDoc& d) { ASSERT_TRUE(d.set_property("c", Value::integer(3))); }},
      {"property removed", [](QuilletCrdtDoc& d) { ASSERT_TRUE(d.remove_property("a")); }},
      {"tag changed", [](QuilletCrdtDoc& d) { ASSERT_TRUE(d.set_property("t", Value::integer(5))); }},
      {"removed with its tag changed",
       [](QuilletCrdtDoc& d) {
         ASSERT_TRUE(d.set_property("t", Value::integer(5)));
         ASSERT_TRUE(d.remove_property("t"));
       }},
      {"inside a child list", [](QuilletCrdtDoc& d) {
         // This goes around set_property and changes the list container itself. The map entry for
         // l still refers to the same container, yet the import has to report l as changed.
         auto list = d.raw().get_map("properties").get("l");
         ASSERT_TRUE(list && list->as_container());
         ASSERT_TRUE(d.raw().list(*list->as_container())->push("y"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuilletCrdtDoc base;
    ASSERT_TRUE(base.set_property("a", Value::string("A")));
    ASSERT_TRUE(base.set_property("b", Value::string("B")));
    ASSERT_TRUE(base.set_property("t", Value::timestamp(5)));
    ASSERT_TRUE(base.set_property("l", Value::json(json::Value(json::Array{json::Value("x")}))));
    base.commit_with_message("base");
    // Source and target are both forked from base, so they share its history, and the import
    // differs from the target by the edit alone.
    QuilletCrdtDoc source = base.fork();
    c.edit(source);
    source.commit_with_message("edit");
    // A full snapshot, so the import also receives operations the target already has and must not
    // report them as changes.
    const Bytes update = source.export_snapshot();

    QuilletCrdtDoc target = base.fork();
    const auto before = target.get_all_properties();
    const auto before_tags = target.get_all_datatypes();
    auto diff = target.import_update_with_diff(update, "/s");
    ASSERT_TRUE(diff.has_value());
    const auto after = target.get_all_properties();
    const auto after_tags = target.get_all_datatypes();
    // Old and new values are both converted with the tags after the import, matching what the
    // import can see once it has run.
    auto convert = [&](const std::string& p, const crdt::Value& v) {
      auto tag = after_tags.find(p);
      return crdt_value_to_quillet_value_tagged(
          v, tag == after_tags.end() ? std::nullopt : std::optional<std::string_view>(tag->second));
    };
    std::vector<std::string> changed;
    std::vector<Value> added, removed;
    for (const auto& [p, v] : after) {
      auto old = before.find(p);
      // Values are compared, not operations: writing "B" over "B" creates a new operation but must
      // not count as a change.
      if (old != before.end() && old->second == v) continue;
      changed.push_back(p);
      if (old != before.end()) removed.push_back(*convert(p, old->second));
      added.push_back(*convert(p, v));
    }
    // Removed properties are appended after the changed and added ones. The vectors are compared
    // element by element, so this order is part of what the import must produce.
    for (const auto& [p, v] : before) {
      if (after.contains(p)) continue;
      changed.push_back(p);
      removed.push_back(*convert(p, v));
    }
    EXPECT_EQ(diff->changed_properties, changed);
    std::vector<Value> diff_added, diff_removed;
    for (const auto& atom : diff->added) diff_added.push_back(atom.value);
    for (const auto& atom : diff->removed) diff_removed.push_back(atom.value);
    EXPECT_EQ(diff_added, added);
    EXPECT_EQ(diff_removed, removed);
    EXPECT_EQ(diff->datatypes_changed, before_tags != after_tags);
  }
}

}  // namespace
}  // namespace quillet
