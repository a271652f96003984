// Property-map records, and snapshot deltas over real CRDT documents.
#include <gtest/gtest.h>

#include "quillet/crdt/crdt_doc.hpp"
#include "quillet/kv/compressed_kv.hpp"
#include "quillet/db/crdt_snapshot_deltas.hpp"
#include "quillet/db/encoding.hpp"
#include "quillet/kv/memory_kv_store.hpp"
#include "quillet/serialize/msgpack.hpp"
#include "quillet/base/urls.hpp"

namespace quillet::db {
namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

PropVals sample_map(int count) {
  PropVals map;
  for (int i = 0; i < count; ++i) map.emplace("https://p.test/" + std::to_string(i), Value::integer(i));
  return map;
}

TEST(PropValsRecord, HeadersAndRoundTrips) {
  EXPECT_EQ(encode_propvals({}).value(), bytes({0x80}));
  EXPECT_TRUE(decode_propvals(bytes({0x80})).value().empty());
  EXPECT_EQ(static_cast<unsigned char>(encode_propvals(sample_map(15)).value()[0]), 0x8F);
  std::string sixteen = encode_propvals(sample_map(16)).value();
  EXPECT_EQ(sixteen.substr(0, 3), bytes({0xDE, 0x00, 0x10}));

  PropVals map = sample_map(3);
  map.emplace("https://p.test/nested",
              Value::nested_resource(SubResource(PropVals{{"https://p.test/x", Value::string("y")}})));
  map.emplace("https://p.test/doc", Value::crdt_doc(Bytes{0, 1, 2}));
  std::string record = encode_propvals(map).value();
  EXPECT_EQ(decode_propvals(record).value(), map);
  EXPECT_EQ(decode_propvals(record + "trailing").value(), map);  // bytes after the map are ignored
}

TEST(PropValsRecord, LastDuplicateWinsAndBadRecordsFail) {
  // {"a": {"Integer": 1}, "a": {"Integer": 2}}
  std::string dup = bytes({0x82, 0xA1, 'a', 0x81, 0xA7}) + "Integer" + bytes({0x01, 0xA1, 'a', 0x81, 0xA7}) +
                    "Integer" + bytes({0x02});
  auto map = decode_propvals(dup);
  ASSERT_TRUE(map) << map.error().message;
  EXPECT_EQ(map->at("a"), Value::integer(2));
  for (const std::string& bad : {std::string(), bytes({0x91, 0x01}), bytes({0xA1, 'x'}), bytes({0x05}),
                                 bytes({0x81, 0xA1, 'a', 0x81, 0xA4}) + "Nope" + bytes({0x01})}) {
    auto r = decode_propvals(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Could not deserialize PropVals: ")) << r.error().message;
  }
}

// The record the plain writer makes, with no checks: what the reader is
// handed when a map is stored without encode_propvals' refusals.
std::string raw_record(const PropVals& map) {
  Bytes out;
  msgpack::write_propvals(out, map);
  return std::string(out.begin(), out.end());
}

PropVals one(Value value) { return {{"https://p.test/v", std::move(value)}}; }

// `levels` nested maps, each holding the next as a NestedResource, the
// innermost holding `inner`.
Value nested_chain(int levels, Value inner) {
  for (int i = 0; i < levels; ++i) inner = Value::nested_resource(SubResource(one(std::move(inner))));
  return inner;
}
// The same through one-element resource arrays (an array and a map a level).
Value array_chain(int levels, Value inner) {
  for (int i = 0; i < levels; ++i) inner = Value::resource_array({SubResource(one(std::move(inner)))});
  return inner;
}
json::Value json_nest(int levels, bool objects) {
  json::Value v = objects ? json::Value(json::Object{}) : json::Value(json::Array{});
  for (int i = 1; i < levels; ++i) {
    v = objects ? json::Value(json::Object{{"k", std::move(v)}}) : json::Value(json::Array{std::move(v)});
  }
  return v;
}

// Writer and reader agree on every edge: a map the writer takes reads back
// equal, and a map whose plain record the reader refuses is refused by the
// writer first with the reader's text. The reader's budget allows 1023
// nested arrays and maps, the map of the record included; variant wrappers
// do not count.
TEST(PropValsRecord, WriterRefusesExactlyWhatTheReaderRefuses) {
  const std::string bad = "a\xff\xfe" "b";
  json::Array many;
  for (int i = 0; i < 70000; ++i) many.emplace_back(i);
  struct Case {
    std::string name;
    PropVals map;
    const char* refusal;  // nullptr: written and read back
  };
  const char* depth = "depth limit exceeded";
  const char* utf8 = "invalid utf-8 sequence";
  const Value crdt = Value::crdt_doc({1, 2});
  const Value texts = Value::localized_text({{"en", "hi"}});
  const Value other = Value::unsupported({"v", "https://d.test"});
  std::vector<Case> cases = {
      {"empty map", {}, nullptr},
      {"empty texts and containers",
       {{"a", Value::string("")}, {"b", Value::resource_array({})}, {"c", Value::crdt_doc({})},
        {"d", Value::json(json::Value(json::Object{}))}, {"e", Value::localized_text({})},
        {"f", Value::nested_resource(SubResource(PropVals{}))}},
       nullptr},
      {"huge", {{"s", Value::string(std::string(100000, 'x'))}, {"j", Value::json(json::Value(many))},
                {"c", Value::crdt_doc(Bytes(70000, 7))}}, nullptr},
      {"bad string", one(Value::string(bad)), utf8},
      {"bad markdown", one(Value::markdown(bad)), utf8},
      {"bad property", {{bad, Value::integer(1)}}, utf8},
      {"bad json string", one(Value::json(json::Value(json::Array{json::Value(bad)}))), utf8},
      {"bad json member", one(Value::json(json::Value(json::Object{{bad, json::Value(1)}}))), utf8},
      {"bad language tag", one(Value::localized_text({{bad, "x"}})), utf8},
      {"bad localized text", one(Value::localized_text({{"en", bad}})), utf8},
      {"bad unsupported", one(Value::unsupported({"v", bad})), utf8},
      {"bad nested deep", one(array_chain(3, Value::slug(bad))), utf8},
      {"json arrays 1022", one(Value::json(json_nest(1022, false))), nullptr},
      {"json arrays 1023", one(Value::json(json_nest(1023, false))), depth},
      {"json objects 1022", one(Value::json(json_nest(1022, true))), nullptr},
      {"json objects 1023", one(Value::json(json_nest(1023, true))), depth},
      {"nested resources 1022", one(nested_chain(1022, Value::integer(1))), nullptr},
      {"nested resources 1023", one(nested_chain(1023, Value::integer(1))), depth},
      {"resource arrays 511", one(array_chain(511, Value::integer(1))), nullptr},
      {"resource arrays 512", one(array_chain(512, Value::integer(1))), depth},
      {"crdt doc at 1023", one(nested_chain(1021, crdt)), nullptr},
      {"crdt doc at 1024", one(nested_chain(1022, crdt)), depth},
      {"localized text at 1023", one(nested_chain(1021, texts)), nullptr},
      {"localized text at 1024", one(nested_chain(1022, texts)), depth},
      {"unsupported at 1023", one(nested_chain(1021, other)), nullptr},
      {"unsupported at 1024", one(nested_chain(1022, other)), depth},
      {"subject in arrays at 1022", one(array_chain(510, Value::resource_array({SubResource::from_text("/a")}))),
       nullptr},
      {"subject in arrays at 1024", one(array_chain(511, Value::resource_array({SubResource::from_text("/a")}))),
       depth},
  };
  const std::string written_prefix = "Could not serialize PropVals: ";
  const std::string read_prefix = "Could not deserialize PropVals: ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = encode_propvals(c.map);
    auto read = decode_propvals(raw_record(c.map));
    ASSERT_EQ(written.has_value(), read.has_value());
    if (!c.refusal) {
      ASSERT_TRUE(written) << written.error().message;
      EXPECT_EQ(*written, raw_record(c.map));
      EXPECT_TRUE(decode_propvals(*written).value() == c.map);
      continue;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, written_prefix + c.refusal);
    EXPECT_EQ(read.error().message, read_prefix + c.refusal);
    EXPECT_EQ(written.error().kind, read.error().kind);
  }
}

// A self-certifying resource's snapshot is stored as its changes since the
// genesis commit's crdtUpdate and read back whole.
TEST(SnapshotDeltas, RealCrdtDocuments) {
  QuilletCrdtDoc doc;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(doc.set_property("https://p.test/" + std::to_string(i),
                                 Value::string("a fairly long starting text number " + std::to_string(i))));
  }
  doc.commit_with_message("genesis");
  Bytes genesis_update = doc.export_snapshot();
  ASSERT_TRUE(doc.set_property("https://p.test/0", Value::string("changed")));
  doc.commit_with_message("edit");
  Bytes snapshot_bytes = doc.export_snapshot();
  std::string snapshot(snapshot_bytes.begin(), snapshot_bytes.end());

  PropVals genesis_row{{std::string(urls::CRDT_UPDATE), Value::crdt_doc(genesis_update)}};
  auto inner = std::make_shared<MemoryKvStore>();
  CompressedKv kv(inner, std::make_shared<CrdtSnapshotDeltas>());
  ASSERT_TRUE(kv.apply_batch({Operation::insert(Tree::CrdtSnapshots, "quillet:abc", snapshot),
                              Operation::insert(Tree::ResourcesV3, "quillet:commit:abc",
                                                encode_propvals(genesis_row).value())}));
  std::string stored = inner->get(Tree::CrdtSnapshots, "quillet:abc").value().value();
  ASSERT_EQ(stored.substr(0, 2), bytes({0, 2}));
  EXPECT_LT(stored.size() * 2, snapshot.size());

  std::string read = kv.get(Tree::CrdtSnapshots, "quillet:abc").value().value();
  auto rebuilt = QuilletCrdtDoc::from_snapshot(
      std::span(reinterpret_cast<const std::uint8_t*>(read.data()), read.size()));
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->oplog_vv_map(), doc.oplog_vv_map());
  EXPECT_EQ(rebuilt->get_string_property("https://p.test/0"), "changed");

  // Removing the genesis commit row re-stores the snapshot whole in the same
  // batch, so it stays readable.
  ASSERT_TRUE(kv.remove(Tree::ResourcesV3, "quillet:commit:abc"));
  // Whole means the snapshot in the store's own value form (deflated when
  // that is smaller), which reads without any base.
  std::string whole = inner->get(Tree::CrdtSnapshots, "quillet:abc").value().value();
  EXPECT_EQ(whole, compressed_kv::encode_full(read));
  EXPECT_EQ(compressed_kv::decode(whole).value(), read);
  EXPECT_EQ(kv.get(Tree::CrdtSnapshots, "quillet:abc").value(), read);

  // Not a snapshot at all: stored whole.
  ASSERT_TRUE(kv.insert(Tree::CrdtSnapshots, "quillet:abc", std::string(300, 'z')));
  EXPECT_EQ(inner->get(Tree::CrdtSnapshots, "quillet:abc").value()->substr(0, 2), bytes({0, 1}));
}

}  // namespace
}  // namespace quillet::db
