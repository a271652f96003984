// JSON form of the whole party snapshot.
#include "json_cases.hpp"
#include "joviad/protocol/snapshot.hpp"

namespace joviad::protocol {
namespace {

using testing::expect_refusals;
using testing::expect_round_trips;

// A macro lets the id be joined to the neighbouring string literals at compile time, which a
// constant could not do.
#define S2 "6e0c1f2a-3b4c-4d5e-8f60-718293a4b5c6"

// These eight keys are written even when they hold nothing, and so are queued and open inside
// them. The playlist's current is absent because no entry is selected.
constexpr const char* kEmpty =
    R"({"players":[],"seats":[],"playlist":{"entries":[],"queued":0},"history":[],)"
    R"("vote":{"open":false,"positions":[]},"overlay_open":false,"library":[],"connected_games":[]})";

// Every member present, each list holding one entry.
constexpr const char* kFull =
    R"({"back_menu":{"controller":"ordinal:1","player":")" P1 R"(","chords":[{"button":"rb","action":"next","label":"Next: Golf"}],"confirm_leave":false},)"
    R"("onboarding_error":"no network",)"
    R"("game_issues":[{"game":"kart","kind":"closed"}],)"
    R"("presence":[{"player_id":")" P1 R"(","state":"warning"}],)"
    R"("players":[{"id":")" P1 R"(","name":"Ann","couch":0}],)"
    R"("seats":[{"index":0,"occupant":{"kind":"local","player_id":")" P1 R"("},"controller":"ordinal:1"}],)"
    R"("playlist":{"entries":[{"game":"golf","title":"Golf"},{"game":"kart","title":"Kart"}],"current":0,"queued":1},)"
    R"("active_session":{"id":")" S1 R"(","game":"golf","phase":"running","diagnostics":{"active_ms":5,"paused_ms":0,"rounds_reported":1}},)"
    R"("warm_session":{"id":")" S2 R"(","game":"kart","phase":"preparing","diagnostics":{"active_ms":0,"paused_ms":0,"rounds_reported":0},"progress":40,"progress_label":"Tracks"},)"
    R"("next_game_index":1,)"
    R"("history":["golf"],)"
    R"("vote":{"open":true,"positions":[[")" P1 R"(","replay"]],"decided":"replay"},)"
    R"("overlay_open":true,)"
    R"("library":[{"id":"golf","title":"Golf","min_players":1}],)"
    R"("connected_games":["golf"],)"
    R"("warming":{"game":"kart","title":"Kart"},)"
    R"("settings":[{"game":"golf","revision":2,"can_undo":true,"specs":[],"values":{"holes":9},"players":{")" P1 R"(":{"club":"iron"}},"changed_by":")" P1 R"("}],)"
    R"("installs":[{"game":"kart","title":"Kart","state":"downloading","percent":12}],)"
    R"("now_playing":{"title":"Song","playing":true,"source":"Music"},)"
    R"("phones":[")" P1 R"("],)"
    R"("companions":[{"game":"golf","entry":"index.html","root":"/games/golf/phone"}],)"
    R"("commands":[{"game":"golf","description":"Change the course"}],)"
    R"("actions":[{"game":"golf","actions":[{"key":"mulligan","label":"Mulligan"}]}],)"
    R"("update_ready":"2.1.0",)"
    R"("lobbies":[{"id":"lobby","title":"Lobby","current":true},{"id":"arcade","title":"Arcade"}],)"
    R"("activity":[{"id":1,"at":1700000000,"kind":"joined","text":"Ann joined"}]})";

// What is written and what is required differ. The overlay_open, library and connected_games
// members always appear in this output, yet the second row reads without them, and without queued
// and open.
TEST(PartySnapshotJson, EmptyPartyWritesEightKeys) {
  EXPECT_EQ(write_json(PartySnapshot{}), kEmpty);
  // The last row supplies optional members as null or empty lists together with an unknown nested
  // member. None of them leaves a trace in the written text.
  expect_round_trips<PartySnapshot>({
      {kEmpty, ""},
      {R"({"players":[],"seats":[],"playlist":{"entries":[]},"history":[],"vote":{"positions":[]}})", kEmpty},
      {R"({"players":[],"seats":[],"playlist":{"entries":[]},"history":[],"vote":{"positions":[]},)"
       R"("next_game_index":null,"game_issues":[],"future":{"a":[1,{}]},"settings":[],"phones":[]})",
       kEmpty},
  });
}

TEST(PartySnapshotJson, EveryMemberPresent) {
  // The members of kFull stand in the order they are written, so a new snapshot member has to be
  // added to that text at its own place.
  expect_round_trips<PartySnapshot>({{kFull, ""}});
  const PartySnapshot full = *read_json<PartySnapshot>(kFull);
  // Eight optional members are checked to hold a value after reading, independently of what the
  // writer does with them.
  EXPECT_TRUE(full.back_menu && full.active_session && full.warm_session && full.warming &&
              full.now_playing && full.onboarding_error && full.update_ready && full.next_game_index);
  // Couch 0 is a real position, so it must not be mistaken for an absent one.
  EXPECT_EQ(full.players.at(0).couch, 0);
  EXPECT_EQ(full.settings.at(0).values.at("holes"), SettingValue::number(9));
  // The same snapshot through the other inputs: buffered content and a parsed value.
  const json::Value tree = *json::parse(kFull);
  // Both results are compared with the snapshot read from text, so the three ways of reading have
  // to agree on the same 26 members.
  EXPECT_EQ(read_content<PartySnapshot>(tree), full);
  EXPECT_EQ(read_value<PartySnapshot>(tree), full);
}

TEST(PartySnapshotJson, PositionalForm) {
  // The twelve elements run from back_menu to vote. Vote is the last member without a default, so
  // this is the shortest array that can be read; the remaining fourteen members take their
  // defaults.
  const std::string first12 =
      R"(null,null,[],[],[],[],{"entries":[]},null,null,2,["a"],{"positions":[]})";
  const auto read = read_json<PartySnapshot>("[" + first12 + "]");
  // The assertion ends the test before the reads below could dereference a failed result.
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->next_game_index, 2u);
  EXPECT_EQ(read->history, std::vector<GameId>{"a"});
  // The first row has eleven elements and lacks vote. The second appends fifteen to the twelve,
  // making 27, one more than the struct has.
  expect_refusals<PartySnapshot>({
      {R"([null,null,[],[],[],[],{"entries":[]},null,null,2,["a"]])", "struct PartySnapshot with 26 elements"},
      {"[" + first12 + ",false,[],[],null,[],[],null,[],[],[],[],null,[],[],1]", ""},
  });
}

// The missing member reported is the first required one in member order, so players is named for
// {} although optional members come before it.
TEST(PartySnapshotJson, Refusals) {
  // Null is accepted for an optional member such as next_game_index, but not for a list, a flag or
  // the playlist. The index must be a non-negative integer, so both 2.0 and -1 fail. An unknown
  // kind deep inside one activity entry refuses the whole snapshot.
  expect_refusals<PartySnapshot>({
      {"{}", "missing field `players`"},
      {R"({"players":[],"seats":[]})", "missing field `playlist`"},
      {R"({"players":[],"players":[],"seats":[],"playlist":{"entries":[]},"history":[],"vote":{"positions":[]}})",
       "duplicate field `players`"},
      {R"({"players":[],"seats":[],"playlist":{"entries":[]},"history":[],"vote":{"positions":[]},"next_game_index":2.0})",
       "expected u64"},
      {R"({"players":[],"seats":[],"playlist":{"entries":[]},"history":[],"vote":{"positions":[]},"next_game_index":-1})",
       "expected u64"},
      {R"({"players":[],"seats":[],"playlist":{"entries":[]},"history":[],"vote":{"positions":[]},"game_issues":null})",
       "expected a sequence"},
      {R"({"players":[],"seats":[],"playlist":null,"history":[],"vote":{"positions":[]}})", "invalid type: null, expected struct PlaylistSnapshot"},
      {R"({"players":[],"seats":[],"playlist":{"entries":[]},"history":[],"vote":{"positions":[]},"overlay_open":null})",
       "expected a boolean"},
      {R"({"players":[],"seats":[],"playlist":{"entries":[]},"history":[],"vote":{"positions":[]},"activity":[{"id":1,"at":1,"kind":"vote","text":"t"}]})",
       "unknown variant `vote`"},
      {R"("party")", "struct PartySnapshot"},
  });
}

}  // namespace
}  // namespace joviad::protocol
