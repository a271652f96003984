// JSON forms of the shelf entry, launch command, phone records and
// playtest offers.
#include "json_cases.hpp"
#include "joviad/protocol/game_meta.hpp"
#include "joviad/protocol/phone.hpp"
#include "joviad/protocol/playtest.hpp"

namespace joviad::protocol {
namespace {

using testing::expect_refusals;
using testing::expect_round_trips;

// Members are written in declaration order whatever order they came in. Unknown members, nulls in
// optional members and the default play_with "controller" disappear on writing, while a minimum of
// 0 stays because it differs from unset.
TEST(GameMetaJson, RoundTrips) {
  // The list form fills members by position, and a null holds the place of an optional one. In the
  // long list row, seven nulls skip tagline to players, so 1, 4 and 2 land in min_players,
  // max_players and best_players. The launch command may itself be a list.
  expect_round_trips<GameMeta>({
      {R"({"id":"x","title":"X"})", ""},
      {R"({"id":"","title":""})", ""},
      {R"({"id":"x","title":"X","play_with":"controller"})", R"({"id":"x","title":"X"})"},
      {R"({"id":"x","title":"X","tagline":null,"developer":{"a":[1,2]}})", R"({"id":"x","title":"X"})"},
      {R"({"min_phones":1,"play_with":"phone","best_players":3,"id":"x","title":"X"})",
       R"({"id":"x","title":"X","best_players":3,"play_with":"phone","min_phones":1})"},
      {R"({"id":"x","title":"X","min_players":0})", ""},
      {R"(["x","X"])", R"({"id":"x","title":"X"})"},
      {R"(["x","X",null,null,null,null,null,null,null,1,4,2,"controller_or_phone",null,["c"]])",
       R"({"id":"x","title":"X","min_players":1,"max_players":4,"best_players":2,)"
       R"("play_with":"controller_or_phone","launch":{"command":"c"}})"},
      // Every member present, in declaration order.
      {R"({"id":"g","title":"G \"quoted\"","tagline":"t","cover":"data:image/png;base64,AA==",)"
       R"("icon":"i","screenshot":"s","color":"#ff0000","emoji":"🎮","players":"1-4",)"
       R"("min_players":1,"max_players":4,"best_players":255,"play_with":"controller_and_phone",)"
       R"("min_phones":2,"launch":{"command":"/bin/g","args":["a b","--x"],"cwd":"","env":{"A":"1"}}})",
       ""},
  });
}

// Only id and title are required. The u8 members take whole numbers from 0 to 255 written without
// a fraction, so 2.0 is refused as well as 256. play_with may be absent but not null, since it has
// a default rather than an unset state.
TEST(GameMetaJson, Refusals) {
  // A list that ends before the required members is refused with the full member count, 15, even
  // though two elements would be enough. A sixteenth element is refused as trailing characters.
  expect_refusals<GameMeta>({
      {R"({"title":"X"})", "missing field `id`"},
      {R"({"id":"x"})", "missing field `title`"},
      {R"({"id":"x","id":"y","title":"X"})", "duplicate field `id`"},
      {R"({"id":"x","title":"X","min_players":256})", "invalid value: integer `256`, expected u8"},
      {R"({"id":"x","title":"X","min_players":-1})", "-1"},
      {R"({"id":"x","title":"X","min_players":2.0})", "invalid type: floating point `2.0`, expected u8"},
      {R"({"id":"x","title":"X","play_with":null})", "expected value"},
      {R"({"id":"x","title":"X","play_with":"Phone"})",
       "unknown variant `Phone`, expected one of `controller`, `phone`, `controller_and_phone`, "
       "`controller_or_phone`"},
      {R"(["x"])", "struct GameMeta with 15 elements"},
      {R"(["x","X",null,null,null,null,null,null,null,null,null,null,"controller",null,null,1])",
       "trailing characters"},
      {R"("x")", "struct GameMeta"},
  });
}

TEST(GameMetaJson, DisplayAndListForms) {
  const GameId id = "my-game";
  EXPECT_EQ(fmt::format("{}", id), "my-game");
  std::string out;
  // An empty library is still written as a member, and the output has no surrounding braces or
  // commas, so the caller has to supply them.
  write_library_member(out, "library", std::vector<GameMeta>{});
  EXPECT_EQ(out, R"("library":[])");
  out.clear();
  write_library_member(out, "library", std::vector<GameMeta>{{.id = "a", .title = "A"}, {.id = "b", .title = "B"}});
  EXPECT_EQ(out, R"("library":[{"id":"a","title":"A"},{"id":"b","title":"B"}])");
}

// Reading here is lenient, unlike read_json: an entry that does not read is dropped and its
// neighbours survive. Of the four entries, 5 and the one without an id go, leaving "a" and the
// list form "c" in their original order. A leading UTF-8 byte order mark is accepted.
TEST(GameMetaJson, HostLobbyFileKeepsOnlyEntriesThatRead) {
  const auto lobbies = read_lobby_games(R"([{"id":"a","title":"A"}, 5, {"title":"B"}, ["c","C"]])");
  // Stops the test before the index accesses below if the count is wrong.
  ASSERT_EQ(lobbies.size(), 2u);
  EXPECT_EQ(lobbies[0].id, "a");
  EXPECT_EQ(lobbies[1].id, "c");
  // A parsed value keeps the last of two equal keys, so no duplicate error here.
  EXPECT_EQ(read_lobby_games("\xEF\xBB\xBF" R"([{"id":"a","id":"b","title":"B"}])").at(0).id, "b");
  // Text that is not JSON, or whose top level is not a list, gives an empty result instead of an
  // error, even when the object would be a valid entry by itself.
  EXPECT_TRUE(read_lobby_games("not json").empty());
  EXPECT_TRUE(read_lobby_games(R"({"id":"a","title":"A"})").empty());
}

// Struct members and env keys treat repeats differently: a second "command" is an error, while a
// second "A" in env replaces the first. Env is written sorted by key, so B, A comes back as A, B.
TEST(LaunchSpecJson, RoundTripsAndRefusals) {
  // Empty args and env are left out on writing, but an empty cwd is kept because it differs from
  // an unset one.
  expect_round_trips<LaunchSpec>({
      {R"({"command":"c"})", ""},
      {R"({"command":"c","args":[],"env":{},"cwd":null,"shell":"bash"})", R"({"command":"c"})"},
      {R"({"command":"c","cwd":""})", ""},
      {R"({"command":"c","env":{"B":"2","A":"1"}})", R"({"command":"c","env":{"A":"1","B":"2"}})"},
      {R"({"command":"c","env":{"A":"1","A":"2"}})", R"({"command":"c","env":{"A":"2"}})"},
      {R"({"command":"c","args":["a b","--x"]})", ""},
      {R"(["c"])", R"({"command":"c"})"},
      {R"(["c",[],null,{}])", R"({"command":"c"})"},
      {R"(["c",["-v"],"/tmp",{"K":"V"}])", R"({"command":"c","args":["-v"],"cwd":"/tmp","env":{"K":"V"}})"},
  });
  // Null is accepted for cwd only. Args and env have an empty default, so they may be absent but
  // not null, and this holds in the list form too.
  expect_refusals<LaunchSpec>({
      {R"({"args":[]})", "missing field `command`"},
      {R"({"command":"c","command":"d"})", "duplicate field `command`"},
      {R"({"command":"c","args":null})", "invalid type: null, expected a sequence"},
      {R"({"command":"c","env":null})", "invalid type: null, expected a map"},
      {R"({"command":"c","env":{"JOVIAD_LOBBY_API":1}})", "invalid type"},
      {R"({"command":"c","args":["a",2]})", "invalid type"},
      {R"([])", "struct LaunchSpec with 4 elements"},
      {R"(["c",[],null,{},1])", "trailing characters"},
      {R"(["c",null])", "invalid type: null, expected a sequence"},
  });
}

// A false confirm is the default and is not written. The unknown "icon" is dropped.
TEST(PhoneJson, RoundTrips) {
  expect_round_trips<GameAction>({
      {R"({"key":"k","label":"L"})", ""},
      {R"({"key":"k","label":"L","confirm":false})", R"({"key":"k","label":"L"})"},
      {R"({"confirm":true,"key":"k","label":"L"})", R"({"key":"k","label":"L","confirm":true})"},
      {R"({"key":"k","label":"L","description":"d","confirm":true,"icon":"x"})",
       R"({"key":"k","label":"L","description":"d","confirm":true})"},
      {R"(["k","L"])", R"({"key":"k","label":"L"})"},
  });
  // Actions are written even when empty, because the member is required on reading; leaving it out
  // would make the output unreadable.
  expect_round_trips<GameActions>({
      {R"({"game":"g","actions":[]})", ""},
      {R"(["g",[["k","L",null,true]]])", R"({"game":"g","actions":[{"key":"k","label":"L","confirm":true}]})"},
  });
  // Examples, by contrast, may be absent, so an empty list is dropped on writing.
  expect_round_trips<GameCommands>({
      {R"({"game":"g","description":"d"})", ""},
      {R"({"game":"g","description":"d","examples":[]})", R"({"game":"g","description":"d"})"},
      {R"({"game":"g","description":"d","examples":["a","b"],"mcp":"/tmp/t.json"})", ""},
  });
  expect_round_trips<CompanionScreen>({
      {R"({"game":"g"})", ""},
      {R"({"game":"g","app":{"name":"N"}})", ""},
      {R"({"game":"g","entry":"index.html","root":"/r","app":{"name":"N","android":"a.b","download":"https://x"}})", ""},
      {R"(["g",null,"/r"])", R"({"game":"g","root":"/r"})"},
  });
}

// The optional flag confirm refuses null, as only absence selects its default.
TEST(PhoneJson, Refusals) {
  expect_refusals<GameAction>({
      {R"({"label":"L"})", "missing field `key`"},
      {R"({"key":"k","label":"L","label":"M"})", "duplicate field `label`"},
      {R"({"key":"k","label":"L","confirm":null})", "invalid type: null, expected a boolean"},
      {R"(7)", "struct GameAction"},
  });
  expect_refusals<GameActions>({{R"({"game":"g"})", "missing field `actions`"}, {R"(true)", "struct GameActions"}});
  expect_refusals<GameCommands>({
      {R"({"game":"g"})", "missing field `description`"},
      {R"({"game":"g","description":"d","examples":null})", "expected a sequence"},
      {R"("g")", "struct GameCommands"},
  });
  // The app may be left out, but once present it must be an object with a name.
  expect_refusals<CompanionScreen>({
      {R"({"game":"g","app":{"android":"a"}})", "missing field `name`"},
      {R"({"game":"g","app":5})", "struct CompanionApp"},
      {R"(null)", "struct CompanionScreen"},
  });
}

// Going through a value tree sorts members by name, unlike the direct writer, which keeps
// declaration order. Defaults are left out here too: the second button has neither confirm nor
// description.
TEST(PhoneJson, ButtonsAsValueTreeAreAlphabetical) {
  const std::vector<GameAction> buttons{
      {.key = "k", .label = "L", .description = "d", .confirm = true},
      {.key = "j", .label = "M"},
  };
  EXPECT_EQ(json::to_compact(to_value(buttons)),
            R"([{"confirm":true,"description":"d","key":"k","label":"L"},{"key":"j","label":"M"}])");
}

// The entry is kept as whatever JSON it holds, so text, null and lists all survive. In the last
// row the outer list is the positional form of the offer and the inner one is its entry. Versions
// are always written, sorted by key.
TEST(PlaytestJson, RoundTripsAndRefusals) {
  expect_round_trips<Playtest>({
      {R"({"entry":{"id":"g"}})", R"({"entry":{"id":"g"},"versions":{}})"},
      {R"({"entry":{"id":"g"},"versions":{"mac":"1.2","linux":"1.1"},"label":"new"})",
       R"({"entry":{"id":"g"},"versions":{"linux":"1.1","mac":"1.2"}})"},
      {R"({"entry":"text","versions":{}})", ""},
      {R"({"entry":null,"versions":{}})", ""},
      {R"([[1,2.5,true]])", R"({"entry":[1,2.5,true],"versions":{}})"},
  });
  // A null entry counts as present, so only a missing one is refused. Version values must be
  // strings.
  expect_refusals<Playtest>({
      {R"({"versions":{}})", "missing field `entry`"},
      {R"({"entry":1,"entry":2})", "duplicate field `entry`"},
      {R"({"entry":1,"versions":{"mac":1}})", "invalid type"},
      {R"("x")", "struct Playtest"},
  });
}

}  // namespace
}  // namespace joviad::protocol
