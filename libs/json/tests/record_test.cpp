// Record layer over a small message set shaped like the host protocol's.
#include <gtest/gtest.h>

#include "json/record.hpp"
#include "sample_records.hpp"


namespace {

using sample::ClientMessage;

std::string read_error(std::string_view text) {
  auto r = json::from_text<ClientMessage>(text);
  return r ? std::string("ok") : r.error().display();
}

TEST(Record, WritesInDeclarationOrderWithOmissions) {
  sample::Players p;
  p.min = 1;
  p.max = 4;
  EXPECT_EQ(json::to_text(p), R"({"min":1,"max":4})");
  p.best = 2;
  p.arg = sample::Arg::game_directory;
  p.keyboard = true;
  p.tags = {"a"};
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
  auto m = json::from_text<ClientMessage>(R"({"role":"overlay","x":[1,{"y":2}],"type":"hello","game":null})");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(json::to_text(*m), R"({"type":"hello","role":"overlay"})");
  auto w = json::from_text<ClientMessage>(R"({"type":"welcome","protocol_version":1,"party":{"min":1,"max":2}})");
  ASSERT_TRUE(w) << w.error().display();
  EXPECT_EQ(json::to_text(*w), R"({"type":"welcome","protocol_version":1,"party":{"min":1,"max":2},"godot_sdk":0})");
  auto p = json::from_text<ClientMessage>(R"(["hello","lobby",null,"t"])");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(json::to_text(*p), R"({"type":"hello","role":"lobby","token":"t"})");
  EXPECT_EQ(read_error(R"({"type":"next","session":"x"})"), "ok");
}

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
