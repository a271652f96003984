// The carried party: its JSON form and a restore that gives the same night.
#include "joviad/core/carry.hpp"

#include "night_fixture.hpp"

namespace joviad::core::testing {
namespace {

using CarryTest = NightTest;

// The whole path runs here: commands build a night, carry() takes it out, write_carry and
// read_carry pass it through text, and restore() puts it into a second Joviad. Comparing snapshots
// at the end covers colours, seats, profiles, settings and the couch together, so a field lost at
// either step shows up as a difference.
TEST_F(CarryTest, CarryThenRestoreGivesTheSameSnapshot) {
  night.set_library({game("g1"), game("g2")});
  auto a = join("A", "#e36c76");
  join("B");
  night.handle(command::BindController{a, "ordinal:0"});
  night.handle(command::SetPlayerProfile{a, "local:ann"});
  // The setting has to be declared before it can be set; its range is 1 to 9 with a default of 3,
  // so the 4 set next differs from the default and its loss would be noticed.
  night.handle(command::DeclareSettings{"g1", {protocol::SettingSpec{
      .key = "laps", .label = "Laps", .kind = {protocol::SettingKind::Number{3, 1, 9}}}}});
  night.handle(command::SetSetting{"g1", "laps", protocol::SettingValue::number(4)});
  // The keys go in as b, a on purpose: the text check below expects a before b, and expects this
  // first save to have revision 1.
  night.handle(command::SavePlayerData{"g1", a, json::Value(json::Object{{"b", json::Value(1)}, {"a", json::Value(2)}}), std::nullopt});
  // 90.7 quiet seconds are carried as 90, because the carry holds whole seconds and drops the
  // fraction.
  night.handle(command::PresenceTick{std::chrono::milliseconds(90700)});

  const auto text = write_carry(night.carry());
  auto read = read_carry(text);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, night.carry());
  EXPECT_EQ(read->quiet_secs, 90u);
  EXPECT_NE(text.find("\"data\":{\"a\":2,\"b\":1},\"revision\":1"), std::string::npos) << text;

  // A different id seed from the fixture's 7, so equal ids in the two snapshots can only have come
  // from the carry.
  Joviad restored{4, seeded_ids(99)};
  restored.set_library(night.library);
  // The carry is moved out of `read` here, so the checks on its contents have to stay above this
  // line.
  auto fx = restored.restore(std::move(*read));
  EXPECT_TRUE(std::holds_alternative<effect::StateChanged>(fx.front()));
  auto want = night.snapshot();
  auto got = restored.snapshot();
  // Only the expected side is cleared, which also demands that the restored night reports no
  // presence of its own, although A held a controller before.
  want.presence.clear();  // presence is not carried
  EXPECT_EQ(got, want);
}

TEST_F(CarryTest, JsonFormOmissionsAndRefusals) {
  // An empty party still writes these keys, but leaves out player_data and quiet_secs, which the
  // reader accepts when they are present.
  EXPECT_EQ(write_carry(PartyCarry{}),
            R"({"players":[],"preferred_colors":{},"profiles":{},"player_settings":{},"seats":[],)"
            R"("playlist":[],"queued":0,"history":[],"settings":[]})");
  // Only players and seats are required. The other keys fall back to their defaults, and an
  // unknown key such as `later` is ignored.
  auto minimal = read_carry(R"({"players":[],"seats":[],"later":{"x":1}})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, PartyCarry{});
  struct Case {
    const char* text;
    // An empty reason matches every message, since find("") returns 0; such rows check only that
    // the text is refused.
    const char* reason;
  };
  // Leaving out playlist or profiles is fine, but an explicit null for them is an error. Numbers
  // must be whole and not negative, and the text "1" does not pass for the number 1. Repeated
  // fields of the carry itself or of a data record are refused, unlike repeated map keys further
  // down.
  for (auto c : std::vector<Case>{{R"({"players":[]})", "missing field `seats`"},
                                   {R"({})", "missing field `players`"},
                                   {R"({"players":[],"players":[],"seats":[]})", "duplicate field `players`"},
                                   {R"({"players":[],"seats":[],"preferred_colors":{"x":"#ffffff"}})", "UUID parsing failed"},
                                   {R"({"players":[],"seats":[],"player_data":{"o":{"g":{"data":1,"revision":-1}}}})", ""},
                                   {R"({"players":[],"seats":[],"player_data":{"o":{"g":{"revision":1}}}})", "missing field `data`"},
                                   {R"({"players":[],"seats":[],"queued":1.5})", ""},
                                   {R"({"players":[],"seats":[],"quiet_secs":-1})", ""},
                                   {R"({"players":[],"seats":[],"playlist":null})", ""},
                                   {R"({"players":[],"seats":[],"profiles":null})", ""},
                                   {R"({"players":[],"seats":[],"player_data":{"o":{"g":{"data":1,"revision":"1"}}}})", ""},
                                   {R"({"players":[],"seats":[],"player_data":{"o":{"g":{"data":1,"data":2,"revision":1}}}})",
                                    "duplicate field `data`"}}) {
    auto r = read_carry(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message.find(c.reason), std::string::npos) << r.error().display();
  }
  // Repeated keys inside the nested maps keep the later value.
  auto repeated = read_carry(R"({"players":[],"seats":[],"player_settings":{"o":{"g":{"k":1}},"o":{"g":{"k":2,"k":3}}}})");
  ASSERT_TRUE(repeated);
  // The second "o" replaces the first, and within it k = 3 replaces k = 2.
  EXPECT_EQ(repeated->player_settings.at("o").at("g").at("k"), protocol::SettingValue::number(3));
  // A null document is a value like any other: `data` must be present, but may be null.
  auto null_doc = read_carry(R"({"players":[],"seats":[],"player_data":{"party:x":{"g":{"data":null,"revision":2}}}})");
  ASSERT_TRUE(null_doc);
  EXPECT_TRUE(null_doc->player_data.at("party:x").at("g").data.is_null());
}

TEST_F(CarryTest, RestoreRenumbersSeatsAndEmptiesStrangers) {
  PartyCarry carry;
  protocol::Player p{.id = PlayerId{encoding::Uuid({1})}, .name = "P"};
  carry.players = {p};
  // Indices 3, 7 and 9 become 0, 1 and 2 by position. The occupant of the second seat is not among
  // the carried players, so that seat comes back empty.
  carry.seats = {{.index = 3, .occupant = protocol::SeatOccupant::local(p.id)},
                 {.index = 7, .occupant = protocol::SeatOccupant::local(PlayerId{encoding::Uuid({2})})},
                 {.index = 9}};
  carry.playlist = {{"a", "A"}, {"b", "B"}, {"c", "C"}};
  // More queued entries than the playlist has: 5 is cut to 3, the number of entries.
  carry.queued = 5;
  night.restore(carry);
  EXPECT_EQ(night.seats[1].index, 1);
  EXPECT_EQ(night.seats[1].occupant, protocol::SeatOccupant{});
  EXPECT_EQ(night.seats[2].index, 2);
  EXPECT_EQ(night.playlist.queued, 3u);
  // The carried player had no couch place; restoring hands out the first one.
  EXPECT_EQ(night.players[0].couch, 0);
}

TEST_F(CarryTest, RestoreKeepsWhatStartUpLoadedAndRefillsThePlaylist) {
  night.playlist.entries = {{"g1", "G1"}};
  // The carry takes only what follows the current entry, and nothing follows entry 0 of a list of
  // one.
  night.playlist.current = 0;
  const auto guest = "party:" + PlayerId{encoding::Uuid({1})}.to_string();
  const auto value = [](std::int64_t v) { return protocol::SettingValue::number(v); };
  night.player_settings_ = {{"local:p", {{"g1", {{"k", value(2)}}}}}, {guest, {{"g1", {{"k", value(3)}}}}}};
  auto carry = night.carry();
  EXPECT_TRUE(carry.playlist.empty());  // the current entry was the last

  Joviad next{4, seeded_ids(8)};
  next.set_library({game("g1"), game("g2")});
  // Loaded before the restore, with 1 where the old night had 2. Owners already loaded keep their
  // values, so 1 must survive, while the guest, who was not loaded, gets 3 from the carry.
  next.load_player_settings({{"local:p", {{"g1", {{"k", value(1)}}}}}});
  next.restore(std::move(carry));
  EXPECT_EQ(next.player_settings_.at("local:p").at("g1").at("k"), value(1));
  EXPECT_EQ(next.player_settings_.at(guest).at("g1").at("k"), value(3));
  EXPECT_EQ(next.playlist.entries.size(), 2u);  // autoplay refilled it
}

}  // namespace
}  // namespace joviad::core::testing
