// Record layer over a small message set shaped like the host protocol's.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace sample {

enum class Role { game, lobby, overlay };
inline constexpr std::string_view role_names[] = {"game", "lobby", "overlay"};
inline constexpr json::EnumTable role_table{"Role", role_names};
constexpr const json::EnumTable& json_enum(const Role*) { return role_table; }

enum class Arg { entry_point, game_directory };
inline constexpr std::string_view arg_names[] = {"entry_point", "game_directory"};
inline constexpr json::EnumTable arg_table{"Arg", arg_names};
constexpr const json::EnumTable& json_enum(const Arg*) { return arg_table; }

struct Players {
  std::uint8_t min = 0;
  std::uint8_t max = 0;
  std::optional<std::uint8_t> best;
  Arg arg = Arg::entry_point;
  bool keyboard = false;
  std::vector<std::string> tags;
  std::map<std::string, std::string> links;
  friend bool operator==(const Players&, const Players&) = default;
};
inline constexpr json::Field players_fields[] = {
    json::field<&Players::min>("min"),
    json::field<&Players::max>("max"),
    json::field<&Players::best>("best"),
    json::field<&Players::arg>("arg", json::Presence::omit_default),
    json::field<&Players::keyboard>("keyboard", json::Presence::omit_false),
    json::field<&Players::tags>("tags", json::Presence::omit_empty),
    json::field<&Players::links>("links", json::Presence::omit_empty),
};
inline constexpr json::RecordTable players_table{"Players", players_fields, json::Unknown::refuse};
constexpr const json::RecordTable& json_record(const Players*) { return players_table; }

struct Hello {
  Role role = Role::game;
  std::optional<std::string> game;
  std::optional<std::string> token;
};
inline constexpr json::Field hello_fields[] = {
    json::field<&Hello::role>("role"),
    json::field<&Hello::game>("game"),
    json::field<&Hello::token>("token"),
};
inline constexpr json::RecordTable hello_table{"ClientMessage::Hello", hello_fields,
                                               json::Unknown::ignore, json::Form::variant};
constexpr const json::RecordTable& json_record(const Hello*) { return hello_table; }

struct Welcome {
  std::uint32_t protocol_version = 0;
  Players party;
  std::uint32_t godot_sdk = 0;
};
inline constexpr json::Field welcome_fields[] = {
    json::field<&Welcome::protocol_version>("protocol_version"),
    json::field<&Welcome::party>("party"),
    json::field<&Welcome::godot_sdk>("godot_sdk", json::Presence::defaulted),
};
inline constexpr json::RecordTable welcome_table{"ClientMessage::Welcome", welcome_fields,
                                                 json::Unknown::ignore, json::Form::variant};
constexpr const json::RecordTable& json_record(const Welcome*) { return welcome_table; }

struct Next {};
inline constexpr json::RecordTable next_table{"ClientMessage::Next", {}, json::Unknown::ignore,
                                              json::Form::variant};
constexpr const json::RecordTable& json_record(const Next*) { return next_table; }

using Message = std::variant<Hello, Welcome, Next>;
inline constexpr std::string_view message_tags[] = {"hello", "welcome", "next"};
inline constexpr json::TaggedTable message_table{"ClientMessage", "type", message_tags};

struct ClientMessage {
  Message m;
};
inline bool json_read(json::Input& in, ClientMessage& out) {
  return json::read_tagged(in, message_table, out.m);
}
inline void json_write(json::Writer& w, const ClientMessage& v) {
  json::write_tagged(w, message_table, v.m);
}

using SettingValue = std::variant<bool, std::int64_t, std::string>;
struct Setting {
  SettingValue v;
};
inline bool json_read(json::Input& in, Setting& out) {
  return json::read_untagged(in, "SettingValue", out.v);
}
inline void json_write(json::Writer& w, const Setting& v) { json::write_untagged(w, v.v); }

}  // namespace sample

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
