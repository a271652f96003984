// Record layer over a small message set shaped like the host protocol's.
#include <gtest/gtest.h>

#include "json/record.hpp"
#include "sample_records.hpp"


namespace {

using sample::ClientMessage;

// Gives "ok" or the error text, so one comparison covers success and failure.
std::string read_error(std::string_view text) {
  auto r = json::from_text<ClientMessage>(text);
  return r ? std::string("ok") : r.error().display();
}

// Fields at their empty or default value are left out, except min and max, which are written
// regardless. The first text therefore has two members even though Players has seven fields.
TEST(Record, WritesInDeclarationOrderWithOmissions) {
  sample::Players p;
  p.min = 1;
  p.max = 4;
  EXPECT_EQ(json::to_text(p), R"({"min":1,"max":4})");
  p.best = 2;
  p.arg = sample::Arg::game_directory;
  p.keyboard = true;
  p.tags = {"a"};
  // Inserted as b, a but written as a, b, because std::map iterates in key order.
  p.links = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(json::to_text(p),
            R"({"min":1,"max":4,"best":2,"arg":"game_directory","keyboard":true,"tags":["a"],"links":{"a":"1","b":"2"}})");
  auto back = json::from_text<sample::Players>(json::to_text(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  // The value tree of a record has its members sorted.
  EXPECT_EQ(json::to_compact(json::to_value(p)),
            R"({"arg":"game_directory","best":2,"keyboard":true,"links":{"a":"1","b":"2"},"max":4,"min":1,"tags":["a"]})");
}

TEST(Record, TaggedMessagesRoundTrip) {
  // The tag comes third, after a field of the record and an unknown member with nested content, so
  // the reader can't rely on it being first. Writing puts the tag first and drops both x and the
  // null game.
  auto m = json::from_text<ClientMessage>(R"({"role":"overlay","x":[1,{"y":2}],"type":"hello","game":null})");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(json::to_text(*m), R"({"type":"hello","role":"overlay"})");
  // godot_sdk is absent from the text, reads as 0 and is still written: a defaulted field is
  // optional when reading but isn't omitted when writing.
  auto w = json::from_text<ClientMessage>(R"({"type":"welcome","protocol_version":1,"party":{"min":1,"max":2}})");
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(json::to_text(*w), R"({"type":"welcome","protocol_version":1,"party":{"min":1,"max":2},"godot_sdk":0})");
  // In array form the elements after the tag fill role, game and token by position, so null is
  // needed to skip game.
  auto p = json::from_text<ClientMessage>(R"(["hello","lobby",null,"t"])");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(json::to_text(*p), R"({"type":"hello","role":"lobby","token":"t"})");
  EXPECT_EQ(read_error(R"({"type":"next","session":"x"})"), "ok");
}

// The index is the alternative's place in the variant: bool 0, integer 1, string 2. Values aren't
// converted between kinds, so "3" stays a string and 3.0 is not an integer. 9223372036854775808 is
// one above the largest int64 and fits no alternative.
TEST(Record, UntaggedTriesEachAlternative) {
  struct Case {
    const char* text;
    std::size_t index;  // 9: fails
  };
  for (Case c : {Case{"true", 0}, Case{"0", 1}, Case{"-9223372036854775808", 1}, Case{R"("3")", 2},
                 Case{"3.0", 9}, Case{"null", 9}, Case{"[]", 9}, Case{"9223372036854775808", 9}}) {
    auto v = json::from_text<sample::Setting>(c.text);
    if (c.index == 9) {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().display(), "data did not match any variant of untagged enum SettingValue");
    } else {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(v->v.index(), c.index) << c.text;
    }
  }
}

}  // namespace

namespace sample {

// A record with an accessor field and a map keyed by a non-string type.
struct Slot {
  int n = 0;
};
// Accepts exactly one digit: "2" gives 2, while "", "x" and "10" fail. The length is tested first
// so that key[0] is not read from an empty key.
inline bool json_key_read(json::Input& in, std::string_view key, Slot& out) {
  if (key.size() != 1 || key[0] < '0' || key[0] > '9')
    return in.fail(json::text::invalid_value(json::text::found_string(key), "a slot digit"));
  out.n = key[0] - '0';
  return true;
}
// Must stay the inverse of json_key_read, which holds while n is between 0 and 9.
inline std::string json_key_write(const Slot& s) { return std::to_string(s.n); }
// std::map orders the slots by this and treats equal n as the same key.
inline bool operator<(const Slot& a, const Slot& b) { return a.n < b.n; }

// Keeps its count private, so the record table reaches it through the getter and setter instead of
// a member pointer.
class Counter {
 public:
  std::uint32_t count() const { return count_; }
  void set_count(std::uint32_t c) { count_ = c; }
  std::map<Slot, std::string> slots;

 private:
  std::uint32_t count_ = 0;
};
inline constexpr json::Field counter_fields[] = {
    json::field_accessor<&Counter::count, &Counter::set_count>("count", json::Presence::defaulted),
    json::field<&Counter::slots>("slots", json::Presence::omit_empty),
};
inline constexpr json::RecordTable counter_table{"Counter", counter_fields};
constexpr const json::RecordTable& json_record(const Counter*) { return counter_table; }

}  // namespace sample

namespace {

TEST(Record, AccessorFieldsAndTypedMapKeys) {
  // The key "2" appears twice and the later value "c" wins. Members may come in any order, but
  // count is written first, as in the table.
  auto c = json::from_text<sample::Counter>(R"({"slots":{"2":"b","1":"a","2":"c"},"count":7})");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->count(), 7u);
  EXPECT_EQ(json::to_text(*c), R"({"count":7,"slots":{"1":"a","2":"c"}})");
  // A key that can't be read adds no step to the path, so it ends at slots. Column 13 is the
  // closing quote of "x".
  auto bad = json::from_text<sample::Counter>(R"({"slots":{"x":"a"}})", {.track_path = true});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "slots: invalid value: string \"x\", expected a slot digit at line 1 column 13");
}

TEST(Record, PrettyRecordsKeepDeclarationOrder) {
  sample::Players p;
  p.min = 1;
  p.max = 2;
  p.tags = {"x"};
  EXPECT_EQ(json::to_text(p, json::Writer::Style::pretty),
            "{\n  \"min\": 1,\n  \"max\": 2,\n  \"tags\": [\n    \"x\"\n  ]\n}");
}

}  // namespace
