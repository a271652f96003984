// Match settings with revisions and one level of undo; saved player data
// with its size limit and optimistic revision.
#include "night_fixture.hpp"

namespace joviad::core::testing {
namespace {

using protocol::SettingKind;
using protocol::SettingScope;
using protocol::SettingsAction;
using protocol::SettingSpec;
using protocol::SettingValue;

// The Number fields are default, minimum and maximum, so laps() is 3 within 1 to 9 and laps(5, 6)
// is 5 within 1 to 6. Nothing here checks that the default fits, which lets a test build a bad
// spec such as laps(12, 9).
SettingSpec laps(std::int64_t def = 3, std::int64_t max = 9) {
  return {.key = "laps", .label = "Laps", .kind = {SettingKind::Number{def, 1, max}}, .scope = SettingScope::Party};
}
// Player scope keeps this out of the party's values: it is set through SetPlayerSetting, and both
// SetSetting and ControlSettings refuse it.
SettingSpec hat() {
  return {.key = "hat", .label = "Hat", .kind = {SettingKind::Toggle{}}, .scope = SettingScope::Player};
}

// Every test starts with one guest and "rally" declared at revision 0, with one party setting and
// one per-player setting. A test that needs a stored player must give the guest a profile first.
struct SettingsTest : NightTest {
  PlayerId a;
  void SetUp() override {
    a = join("A");
    night.handle(command::DeclareSettings{"rally", {laps(), hat()}});
  }
  // Relies on "rally" being declared first; games declared later go behind it. It reads the night
  // afresh on each call, so it shows the state after the latest command.
  const protocol::GameSettings& rally() const { return night.settings.front(); }
  // Sends the current revision, so a refusal from this helper is never about staleness. The empty
  // session id is accepted only while the game has no live session. Undo and Keep carry no values.
  Effects phone(SettingsAction action, SettingsMap values = {}) {
    return night.handle(command::ControlSettings{"rally", SessionId{}, rally().revision, a, action, std::move(values)});
  }
};

TEST_F(SettingsTest, SetUndoKeepWithRevisions) {
  EXPECT_EQ(rally().revision, 0u);
  auto fx = night.handle(command::SetSetting{"rally", "laps", SettingValue::number(5)});
  EXPECT_EQ(all<effect::SettingChanged>(fx), (std::vector<effect::SettingChanged>{{"rally", "laps", SettingValue::number(5)}}));
  // Each effective change adds one to the revision. In this test: 5 is set (1), the repeat adds
  // nothing, 7 is set (2), undo (3), 8 is set (4), keep (5).
  EXPECT_EQ(rally().revision, 1u);
  EXPECT_TRUE(rally().can_undo);
  // The same value again: only a state change.
  fx = night.handle(command::SetSetting{"rally", "laps", SettingValue::number(5)});
  EXPECT_EQ(fx, (Effects{effect::StateChanged{}}));
  EXPECT_EQ(rally().revision, 1u);

  fx = phone(SettingsAction::Set, {{"laps", SettingValue::number(7)}});
  EXPECT_EQ(all<effect::SettingsAccepted>(fx), (std::vector<effect::SettingsAccepted>{{"rally", SessionId{}, 2}}));
  EXPECT_EQ(rally().changed_by, a);
  fx = phone(SettingsAction::Undo);
  EXPECT_EQ(rally().values.at("laps"), SettingValue::number(5));
  EXPECT_EQ(rally().revision, 3u);
  // The undo used up the single level, so neither a second undo nor a keep has anything to act on.
  EXPECT_EQ(rejected(phone(SettingsAction::Undo)), "No settings change to undo");
  EXPECT_EQ(rejected(phone(SettingsAction::Keep)), "No settings change to keep");
  phone(SettingsAction::Set, {{"laps", SettingValue::number(8)}});
  fx = phone(SettingsAction::Keep);
  // Keep counts as a change of its own although the value stays 8: it gives up the undo.
  EXPECT_EQ(rally().revision, 5u);
  EXPECT_FALSE(rally().can_undo);
  EXPECT_EQ(rally().values.at("laps"), SettingValue::number(8));
}

TEST_F(SettingsTest, RefusalsLeaveSettingsAlone) {
  // Rally is at revision 0 and the value 2 is in range, so the revision 9 is the only ground for
  // refusal.
  auto stale = command::ControlSettings{"rally", SessionId{}, 9, a, SettingsAction::Set, {{"laps", SettingValue::number(2)}}};
  struct Case {
    Command cmd;
    std::string reason;
  };
  // The other ControlSettings cases send revision 0, which matches the untouched fixture, so they
  // get past the revision check and fail for the reason listed.
  const std::vector<Case> cases = {
      {command::SetSetting{std::nullopt, "laps", SettingValue::number(2)}, "no game given and nothing is playing"},
      {command::SetSetting{"kart", "laps", SettingValue::number(2)}, "'kart' has not declared any settings"},
      {command::SetSetting{"rally", "hat", SettingValue::number(2)}, "'rally' has no setting 'hat'; available: laps, hat"},
      {command::SetPlayerSetting{"rally", a, "laps", SettingValue::number(2)}, "'rally' has no per-player setting 'laps'"},
      {stale, "Settings changed; read the current revision and retry"},
      {command::ControlSettings{"rally", SessionId{}, 0, a, SettingsAction::Set, {}}, "Unsupported settings action or empty change"},
      {command::ControlSettings{"rally", SessionId{}, 0, a, SettingsAction::Set, {{"hat", SettingValue::toggle(true)}}},
       "Unsupported setting or value: hat"},
      {command::ControlSettings{"rally", SessionId{}, 0, PlayerId{}, SettingsAction::Keep, {}},
       "The game session or player is no longer connected"},
      {command::DeclareSettings{"rally", {laps(), laps()}}, "duplicate setting key 'laps'"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, so a refusal that left a partial change behind is pinned to its
    // own command.
    auto before = night.snapshot();
    EXPECT_EQ(rejected(night.handle(c.cmd)), c.reason);
    EXPECT_EQ(night.snapshot(), before) << c.reason;
  }
}

TEST_F(SettingsTest, RedeclaringKeepsCustomisedValuesThatStillFit) {
  night.handle(command::SetSetting{"rally", "laps", SettingValue::number(7)});
  // The customised 7 fits 1 to 9 and beats the new default 5. The game is told the value again,
  // the revision goes from 1 to 2, and the undo is dropped.
  auto fx = night.handle(command::DeclareSettings{"rally", {laps(5, 9), hat()}});
  EXPECT_EQ(all<effect::SettingChanged>(fx), (std::vector<effect::SettingChanged>{{"rally", "laps", SettingValue::number(7)}}));
  EXPECT_EQ(rally().revision, 2u);
  EXPECT_FALSE(rally().can_undo);
  // Now 7 is above the maximum of 6. The value falls back to the default 5; it is not clamped to
  // 6.
  night.handle(command::DeclareSettings{"rally", {laps(5, 6), hat()}});
  EXPECT_EQ(rally().values.at("laps"), SettingValue::number(5));
}

TEST_F(SettingsTest, PlayerSettingsReachGames) {
  auto fx = night.handle(command::SetPlayerSetting{"rally", a, "hat", SettingValue::toggle(true)});
  EXPECT_TRUE(all<effect::PlayerSettingsStored>(fx).empty());  // a guest is never stored
  EXPECT_EQ(all<effect::PlayerSettings>(fx),
            (std::vector<effect::PlayerSettings>{{"rally", a, {{"hat", SettingValue::toggle(true)}}}}));
  EXPECT_EQ(night.snapshot().settings[0].players.at(a).at("hat"), SettingValue::toggle(true));
}

TEST_F(SettingsTest, SavedDataLimitAndRevisions) {
  // The limit counts compact JSON, where a string gains two quotes: text(65537) holds 65535
  // letters. The argument must be at least 2, or the unsigned subtraction wraps.
  auto text = [](std::size_t compact_bytes) { return json::Value(std::string(compact_bytes - 2, 'x')); };
  EXPECT_EQ(rejected(night.handle(command::SavePlayerData{"rally", a, text(65537), std::nullopt})),
            "player data is 65537 bytes; the limit is 65536");
  // Exactly at the limit is accepted. Without an expected revision there is no conflict check, and
  // the refused save before it used up no number.
  auto fx = night.handle(command::SavePlayerData{"rally", a, text(65536), std::nullopt});
  EXPECT_EQ(all<effect::PlayerData>(fx).at(0).revision, 1u);
  EXPECT_TRUE(all<effect::PlayerDataStored>(fx).empty());  // guest
  // Expecting revision 1 matches and moves the data to 2, so the next save that still expects 1 is
  // refused.
  night.handle(command::SavePlayerData{"rally", a, json::Value(2), 1});
  EXPECT_EQ(rejected(night.handle(command::SavePlayerData{"rally", a, json::Value(3), 1})),
            "player data changed since revision 1 (now 2); merge with the newer player_data and save again");
  // The guest's data carries over to the profile: the save after this gets revision 3, not 1, and
  // is now reported for storing.
  night.handle(command::SetPlayerProfile{a, "local:me"});
  fx = night.handle(command::SavePlayerData{"rally", a, json::Value(4), std::nullopt});
  EXPECT_EQ(all<effect::PlayerDataStored>(fx), (std::vector<effect::PlayerDataStored>{{"local:me", "rally"}}));
  EXPECT_EQ(night.player_data("rally", a)->revision, 3u);
  // The store's copy wins only with a newer revision.
  PlayerDataMap incoming{{"local:me", {{"rally", SavedPlayerData{json::Value(9), 3}}}}};
  // Both sides are at revision 3. A tie keeps the night's own 4.
  night.handle(command::PlayerStoreSynced{{}, incoming});
  EXPECT_EQ(night.player_data("rally", a)->data, json::Value(4));
  incoming["local:me"]["rally"].revision = 4;
  night.handle(command::PlayerStoreSynced{{}, incoming});
  EXPECT_EQ(night.player_data("rally", a)->data, json::Value(9));
}

TEST_F(SettingsTest, PhonesChangeSettingsOnlyThroughTheLiveSession) {
  // The value follows the revision (4 at revision 0, 5 at revision 1), so each accepted call is a
  // real change and stays within 1 to 9.
  auto set = [&](SessionId session) {
    return night.handle(command::ControlSettings{"rally", session, rally().revision, a, SettingsAction::Set,
                                                 {{"laps", SettingValue::number(rally().revision + 4)}}});
  };
  night.handle(command::SetPlaylist{{{"rally", "Rally"}}});
  night.handle(command::GameConnected{"rally"});
  ASSERT_TRUE(night.warm);
  const SessionId warm = night.warm->id;
  EXPECT_EQ(rejected(set(SessionId{})), "The game session or player is no longer connected");
  EXPECT_EQ(all<effect::SettingsAccepted>(set(warm)), (std::vector<effect::SettingsAccepted>{{"rally", warm, 1}}));
  // With the game gone its session id is dead, and the empty id, refused while the session lived,
  // works again.
  night.handle(command::GameDisconnected{"rally"});
  EXPECT_EQ(rejected(set(warm)), "The game session or player is no longer connected");
  EXPECT_EQ(all<effect::SettingsAccepted>(set(SessionId{})).size(), 1u);
}

TEST_F(SettingsTest, AStoredPlayerValueThatNoLongerFitsShowsTheDefault) {
  const SettingSpec size{.key = "size", .label = "Size", .kind = {SettingKind::Number{2, 1, 9}}, .scope = SettingScope::Player};
  night.handle(command::DeclareSettings{"kart", {size}});
  night.handle(command::SetPlayerSetting{"kart", a, "size", SettingValue::number(7)});
  auto smaller = size;
  smaller.kind = {SettingKind::Number{2, 1, 5}};
  // The stored 7 is outside 1 to 5, so the game is sent the default 2.
  auto fx = night.handle(command::DeclareSettings{"kart", {smaller}});
  EXPECT_EQ(all<effect::PlayerSettings>(fx),
            (std::vector<effect::PlayerSettings>{{"kart", a, {{"size", SettingValue::number(2)}}}}));
  // The stored value itself is left at 7; only what the game sees is replaced.
  EXPECT_EQ(night.player_settings_.at("party:" + a.to_string()).at("kart").at("size"), SettingValue::number(7));
  // A game with party settings only has no per-player values.
  EXPECT_FALSE(night.player_settings("kart2", a));
  night.handle(command::DeclareSettings{"kart2", {laps()}});
  EXPECT_FALSE(night.player_settings("kart2", a));
}

TEST_F(SettingsTest, StartUpLoadsSkipGuestsAndKeepWhatTheNightHolds) {
  // Only "kart" gets in. The declared "rally" keeps its default of 3, and specs with duplicate
  // keys, a default out of range or no settings are skipped.
  night.load_known_settings({{"rally", {laps(9)}},           // declared already
                             {"dup", {laps(), laps()}},
                             {"bad", {laps(12, 9)}},        // default out of range
                             {"none", {}},
                             {"kart", {laps(4), hat()}}});
  ASSERT_EQ(night.settings.size(), 2u);
  EXPECT_EQ(rally().values.at("laps"), SettingValue::number(3));
  const auto& kart = night.settings[1];
  EXPECT_EQ(kart.game, "kart");
  EXPECT_EQ(kart.revision, 0u);
  // The per-player "hat" is declared too but has no place among the party's values.
  EXPECT_EQ(kart.values, (SettingsMap{{"laps", SettingValue::number(4)}}));

  night.handle(command::SetPlayerProfile{a, "local:q"});
  night.handle(command::SetPlayerSetting{"rally", a, "hat", SettingValue::toggle(false)});
  night.handle(command::SavePlayerData{"rally", a, json::Value(1), std::nullopt});
  const auto on = SettingsMap{{"hat", SettingValue::toggle(true)}};
  // Guest keys are skipped, a game the night already holds for a player is kept, and gaps are
  // filled, even for "local:r", who has not joined.
  night.load_player_settings({{"party:" + a.to_string(), {{"kart", on}}},
                              {"local:q", {{"rally", on}, {"kart", on}}},
                              {"local:r", {{"rally", on}}}});
  EXPECT_FALSE(night.player_settings_.contains("party:" + a.to_string()));
  EXPECT_EQ(night.player_settings_.at("local:q").at("rally").at("hat"), SettingValue::toggle(false));
  EXPECT_EQ(night.player_settings_.at("local:q").at("kart"), on);
  EXPECT_EQ(night.player_settings_.at("local:r").at("rally"), on);
  night.load_player_data({{"party:x", {{"rally", SavedPlayerData{json::Value(7), 7}}}},
                          {"local:q", {{"rally", SavedPlayerData{json::Value(8), 8}}, {"kart", SavedPlayerData{json::Value(9), 9}}}}});
  EXPECT_FALSE(night.player_data_.contains("party:x"));
  // Unlike a store sync, a start-up load does not compare revisions: the stored 8 is newer, yet
  // the night's revision 1 stays.
  EXPECT_EQ(night.player_data("rally", a)->revision, 1u);
  EXPECT_EQ(night.player_data("kart", a)->revision, 9u);
}

}  // namespace
}  // namespace joviad::core::testing
