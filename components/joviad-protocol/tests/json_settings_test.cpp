// JSON forms of setting declarations, values, settings maps, the
// declarations file and a game's settings state.
#include "json_cases.hpp"
#include "joviad/protocol/settings.hpp"

namespace joviad::protocol {
namespace {

using testing::expect_refusals;
using testing::expect_round_trips;

// The text is the same whichever wrong form is read, so the value, settings map and nested map
// tests below can share it. It names neither the offending input nor the map key that held it.
constexpr const char* kUntagged = "data did not match any variant of untagged enum SettingValue";

// The written order is fixed whatever order the input used: key, label, description, kind,
// default, then min and max or options, and scope last. Rows that spell out a second text are
// those whose input is not already in that form.
TEST(SettingSpecJson, RoundTrips) {
  // The party scope is the default and is left out on writing, while player is kept. A null
  // description disappears but an empty one stays. Members belonging to another kind, such as min
  // on a toggle, are ignored and dropped. Reading does not check the default against its limits:
  // the lowest i64 passes with min 5, and a choice may default to "x" with options "a","a".
  expect_round_trips<SettingSpec>({
      {R"({"key":"items","label":"Items","kind":"toggle","default":true})", ""},
      {R"({"key":"items","label":"Items","kind":"toggle","default":true,"scope":"party"})",
       R"({"key":"items","label":"Items","kind":"toggle","default":true})"},
      {R"({"scope":"player","key":"items","label":"Items","kind":"toggle","default":true})",
       R"({"key":"items","label":"Items","kind":"toggle","default":true,"scope":"player"})"},
      {R"({"kind":"number","max":99,"min":1,"default":3,"label":"Stock","key":"stock"})",
       R"({"key":"stock","label":"Stock","kind":"number","default":3,"min":1,"max":99})"},
      {R"({"key":"k","label":"L","kind":"toggle","default":false,"min":1,"options":["a"]})",
       R"({"key":"k","label":"L","kind":"toggle","default":false})"},
      {R"({"key":"k","label":"L","kind":"number","default":-9223372036854775808,"min":5,"max":9223372036854775807})", ""},
      {R"({"key":"k","label":"L","description":null,"kind":"choice","default":"a","options":[]})",
       R"({"key":"k","label":"L","kind":"choice","default":"a","options":[]})"},
      {R"({"key":"k","label":"L","description":"","kind":"choice","default":"x","options":["a","a"]})", ""},
  });
}

// These rows pin which complaint wins when several apply. Some give only a fragment of the
// message.
TEST(SettingSpecJson, Refusals) {
  // The plain members are settled before the kind is looked at, so an unknown kind "slider"
  // without a key reports the missing key. For a number holding only min, default is reported
  // before max. A repeated member is refused even when both copies agree. Numbers must be written
  // as integers in the i64 range, so 3.0 fails and so does 9223372036854775808, one above the
  // largest i64. Kind and scope names are case sensitive, and the array form is refused.
  expect_refusals<SettingSpec>({
      {R"({})", "missing field `key`"},
      {R"({"key":"k","label":"L"})", "missing field `kind`"},
      {R"({"key":"k","label":"L","kind":"number","default":3,"min":1})", "missing field `max`"},
      {R"({"key":"k","label":"L","kind":"number","min":1})", "missing field `default`"},
      {R"({"kind":"slider"})", "missing field `key`"},
      {R"({"key":"k","label":"L","kind":"Toggle","default":true})",
       "unknown variant `Toggle`, expected one of `toggle`, `number`, `choice`"},
      {R"({"key":"k","label":"L","kind":"toggle","kind":"toggle","default":true})", "duplicate field `kind`"},
      {R"({"key":"k","key":"k","label":"L","kind":"toggle","default":true})", "duplicate field `key`"},
      {R"({"key":"k","label":"L","kind":"toggle","default":true,"default":false})", "duplicate field `default`"},
      {R"({"key":"k","label":"L","kind":"number","default":3.0,"min":1,"max":9})", "invalid type: floating point `3.0`, expected i64"},
      {R"({"key":"k","label":"L","kind":"number","default":"3","min":1,"max":9})", "invalid type"},
      {R"({"key":"k","label":"L","kind":"number","default":3,"min":1,"max":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"key":"k","label":"L","kind":"choice","default":"a","options":[1]})", "invalid type"},
      {R"(["k","L"])", "struct SettingSpec"},
      {R"({"key":"k","label":"L","kind":"toggle","default":true,"scope":"Player"})",
       "unknown variant `Player`, expected `party` or `player`"},
      {R"({"key":"k","label":"L","kind":"toggle","default":true,"scope":"Party"})", "unknown variant `Party`"},
  });
}

// A value carries no tag, so its JSON form alone decides the variant: a boolean is a toggle, an
// integer a number and a string a choice.
TEST(SettingValueJson, ReadsTheVariantsInOrder) {
  expect_round_trips<SettingValue>({
      {"true", ""}, {"0", ""}, {"-1", ""}, {"-9223372036854775808", ""}, {R"("3")", ""}, {R"("")", ""},
  });
  // The typed comparison shows that quotes decide the variant: 5 is a number, while "5" stays a
  // choice and is not converted.
  EXPECT_EQ(*read_json<SettingValue>("5"), SettingValue::number(5));
  EXPECT_EQ(*read_json<SettingValue>(R"("5")"), SettingValue::choice("5"));
  // 3.0 and 1e2 are whole in value but written as floating point, so no variant takes them.
  // 9223372036854775808 is one past the i64 maximum and fails in the same way.
  expect_refusals<SettingValue>({
      {"3.0", kUntagged}, {"1e2", kUntagged}, {"null", kUntagged}, {"[]", kUntagged},
      {"{}", kUntagged}, {"9223372036854775808", kUntagged},
  });
}

// Maps are more lenient than structs about repeats: a repeated key keeps its last value, where a
// struct member given twice is an error.
TEST(SettingsMapJson, OrderAndRepeats) {
  expect_round_trips<SettingsMap>({
      {R"({"b":1,"a":true})", R"({"a":true,"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({})", ""},
  });
  // One unreadable value refuses the whole map; the good entries are not returned on their own.
  expect_refusals<SettingsMap>({{R"({"a":1.5})", kUntagged}, {R"([1])", "invalid type"}});
  // Sorting applies at each level: "a" moves ahead of "p" outside, and again ahead of "b" inside
  // "g". An empty inner map is kept as {}.
  expect_round_trips<NestedSettingsMap>({
      {R"({"p":{"g":{"b":"x","a":1}},"a":{}})", R"({"a":{},"p":{"g":{"a":1,"b":"x"}}})"},
  });
  expect_refusals<NestedSettingsMap>({{R"({"p":{"g":{"a":null}}})", kUntagged}, {R"({"p":[]})", "invalid type"}});
}

TEST(DeclarationsJson, IndentedForm) {
  // Empty containers stay on one line, and the text has no newline at its end.
  EXPECT_EQ(write_declarations({}), "{}");
  DeclarationsMap one;
  one["g"] = {};
  EXPECT_EQ(write_declarations(one), "{\n  \"g\": []\n}");
  // The three specs cover the differing layouts: a choice with options and no description, a
  // number with a description and a player scope, and a choice whose default and options are both
  // empty.
  one["g"] = {
      SettingSpec{.key = "w", .label = "World", .kind = {SettingKind::Choice{"a", {"a", "b"}}}},
      SettingSpec{.key = "n", .label = "N", .description = "d", .kind = {SettingKind::Number{1, 0, 2}},
                  .scope = SettingScope::Player},
      SettingSpec{.key = "e", .label = "E", .kind = {SettingKind::Choice{"", {}}}},
  };
  // The comparison is exact, so the spaces and line breaks inside this literal are part of the
  // expected output and must not be reindented with the code around it.
  EXPECT_EQ(write_declarations(one), R"({
  "g": [
    {
      "key": "w",
      "label": "World",
      "kind": "choice",
      "default": "a",
      "options": [
        "a",
        "b"
      ]
    },
    {
      "key": "n",
      "label": "N",
      "description": "d",
      "kind": "number",
      "default": 1,
      "min": 0,
      "max": 2,
      "scope": "player"
    },
    {
      "key": "e",
      "label": "E",
      "kind": "choice",
      "default": "",
      "options": []
    }
  ]
})");
  // The indented text must give back an equal map, which also shows that the omitted party scope
  // is restored on reading.
  const auto back = read_declarations(write_declarations(one));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, one);

  // A game with no settings must survive as an entry with an empty list instead of vanishing.
  DeclarationsMap two{{"a", {}}, {"b", one["g"]}};
  EXPECT_EQ(*read_declarations(write_declarations(two)), two);
  // The second "a" has to count: keeping only the first, empty list would give a size of 0.
  EXPECT_EQ(read_declarations(R"({"a":[],"a":[{"key":"k","label":"L","kind":"toggle","default":true}]})")->at("a").size(), 1u);
  // A single incomplete spec fails the whole document, and the top level must be an object even
  // when there is nothing to declare.
  EXPECT_FALSE(read_declarations(R"({"a":[{"key":"k"}]})").has_value());
  EXPECT_FALSE(read_declarations(R"([])").has_value());
}

// kP1 sorts before kP2, so giving them in the opposite order makes the sorting of players visible.
constexpr const char* kP1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kP2 = "22222222-2222-4222-8222-222222222222";

TEST(GameSettingsJson, RoundTrips) {
  // Doubled braces are fmt's escape for literal ones. This text has kP2 first, and the next one
  // holds the same players in written order.
  const std::string players = fmt::format(R"({{"{}":{{"b":1}},"{}":{{}}}})", kP2, kP1);
  const std::string sorted = fmt::format(R"({{"{}":{{}},"{}":{{"b":1}}}})", kP1, kP2);
  // Revision and can_undo may be missing but are written back as 0 and false, whereas empty
  // players and a null changed_by are left out. Revision covers the full u64 range. An id of 32
  // hex digits without hyphens is accepted and written with them. The array form takes the members
  // in order, and five elements suffice because the last two have defaults.
  expect_round_trips<GameSettings>({
      {R"({"game":"g","specs":[],"values":{}})", R"({"game":"g","revision":0,"can_undo":false,"specs":[],"values":{}})"},
      {R"({"game":"g","revision":18446744073709551615,"can_undo":true,"specs":[],"values":{},"players":{},"changed_by":null,"x":1})",
       R"({"game":"g","revision":18446744073709551615,"can_undo":true,"specs":[],"values":{}})"},
      {fmt::format(R"({{"game":"g","specs":[],"values":{{"z":"a","m":true}},"players":{},"changed_by":"{}"}})", players,
                   "22222222222242228222222222222222"),
       fmt::format(R"({{"game":"g","revision":0,"can_undo":false,"specs":[],"values":{{"m":true,"z":"a"}},"players":{},"changed_by":"{}"}})",
                   sorted, kP2)},
      {R"(["g",4,true,[],{}])", R"({"game":"g","revision":4,"can_undo":true,"specs":[],"values":{}})"},
      {R"({"game":"g","specs":[{"key":"k","label":"L","kind":"toggle","default":true}],"values":{"k":false}})",
       R"({"game":"g","revision":0,"can_undo":false,"specs":[{"key":"k","label":"L","kind":"toggle","default":true}],"values":{"k":false}})"},
  });
}

TEST(GameSettingsJson, Refusals) {
  // Having a default does not make a member nullable: null is refused for can_undo and players,
  // though changed_by accepts it. In the array form, four elements stop short of values, which is
  // required, and eight exceed the seven members.
  expect_refusals<GameSettings>({
      {R"({"game":"g","values":{}})", "missing field `specs`"},
      {R"({"game":"g","specs":[]})", "missing field `values`"},
      {R"({"values":{}})", "missing field `game`"},
      {R"({"game":"g","revision":-1,"specs":[],"values":{}})", "expected u64"},
      {R"({"game":"g","revision":1.0,"specs":[],"values":{}})", "expected u64"},
      {R"({"game":"g","revision":"3","specs":[],"values":{}})", "invalid type"},
      {R"({"game":"g","can_undo":null,"specs":[],"values":{}})", "expected a boolean"},
      {R"({"game":"g","players":null,"specs":[],"values":{}})", "expected a map"},
      {R"({"game":"g","revision":1,"revision":2,"specs":[],"values":{}})", "duplicate field `revision`"},
      {R"({"game":"g","specs":[],"values":{},"players":{"nope":{}}})", "UUID"},
      {R"(["g",4,true,[]])", "invalid length 4, expected struct GameSettings with 7 elements"},
      // The count names the first required element missing, past the defaulted ones.
      {R"(["g"])", "invalid length 3, expected struct GameSettings with 7 elements"},
      {R"([])", "invalid length 0, expected struct GameSettings with 7 elements"},
      {R"(["g",4,true,[],{},{},null,1])", "7"},
      {R"("g")", "struct GameSettings"},
  });
}

TEST(SettingsActionJson, Strings) {
  expect_round_trips<SettingsAction>({{R"("set")", ""}, {R"("undo")", ""}, {R"("keep")", ""}});
  // Names match in lower case only, and input that is not a string gets the short "expected value"
  // text instead of the list of names.
  expect_refusals<SettingsAction>({
      {R"("Undo")", "unknown variant `Undo`"},
      {R"("reset")", "unknown variant `reset`, expected one of `set`, `undo`, `keep`"},
      {"1", "expected value"},
      {"null", "expected value"},
  });
}

}  // namespace
}  // namespace joviad::protocol
