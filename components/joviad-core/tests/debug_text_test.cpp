// The log's debug texts of commands, effects and game commands.
#include <gtest/gtest.h>

#include <utility>

#include "joviad/core/debug_text.hpp"

namespace joviad::core {
namespace {

using namespace std::chrono_literals;

// The default value of every alternative, in declaration order.
template <class V, class Base = V>
std::vector<std::string> names_in_order() {
  // Each index builds one default alternative in place and prints it, and the comma fold runs them
  // from left to right, which keeps declaration order. The name is cut at the first space; a text
  // without fields has none, so find returns npos and substr keeps it whole. Base is the
  // std::variant that gives the count, needed apart from V when V is a type such as Command that
  // only wraps its variant. Each alternative must have a default value.
  return []<std::size_t... I>(std::index_sequence<I...>) {
    std::vector<std::string> out;
    (out.push_back(debug_text(V(std::in_place_index<I>)).substr(0, debug_text(V(std::in_place_index<I>)).find(' '))),
     ...);
    return out;
  }(std::make_index_sequence<std::variant_size_v<Base>>{});
}

// Adding, removing, renaming or moving an alternative breaks one of these lists, so a change in
// the log's names cannot slip in unnoticed.
TEST(DebugText, VariantNamesInDeclarationOrder) {
  // The extra parentheses keep the preprocessor from splitting the macro arguments at the comma
  // between the template arguments; the expected lists need them for the same reason.
  EXPECT_EQ((names_in_order<Command, Command::Variant>()),
            (std::vector<std::string>{
                "Participation", "ControllerInput", "ControllerJoin", "PresenceTick", "GameConnected",
                "GameDisconnected", "JoinParty", "LeaveParty", "JoinPhonePlayer", "SetPhones", "RenamePlayer",
                "SetPlayerSkinColor", "SetPlayerColor", "SetPlayerAvatar", "SetPlayerProfile", "SetCouchPosition",
                "AssignSeat", "SwapSeats", "BindController", "SetPlaylist", "MovePlaylistEntry",
                "RemovePlaylistEntry", "Next", "PlayNext", "QueueNext", "QueueGame", "Pause", "Resume",
                "OverlayOpened", "OverlayClosed", "RequestStart", "Vote", "SessionReady", "SessionFinished",
                "Performance", "SessionProgress", "InstallProgress", "NowPlaying", "MediaControl",
                "DeclareSettings", "SetPlayerSetting", "SavePlayerData", "PlayerStoreSynced", "SetSetting",
                "ControlSettings"}));
  // Effect is itself a variant, so Base can stay at its default.
  EXPECT_EQ(names_in_order<Effect>(),
            (std::vector<std::string>{"ToGame", "StateChanged", "Launch", "SettingsAccepted", "SettingChanged",
                                      "MediaControl", "PartyOver", "RoomClosed", "LobbyFocus", "PlayerSettings",
                                      "PlayerSettingsStored", "PlayerData", "PlayerDataStored", "Reject"}));
  EXPECT_EQ(names_in_order<GameCommand>(), (std::vector<std::string>{"PartyUpdated", "Prepare", "PlayersUpdated",
                                                                     "Start", "Pause", "Resume", "Dispose"}));
}

// Pins the exact text of each kind of field, since nested values keep their own form inside the
// outer braces.
TEST(DebugText, FieldsInOrderWithTheirOwnTexts) {
  // Fixed ids make the expected texts constant. They print inside the name of their type and
  // without quotes, unlike game ids, which are strings.
  const auto session = *SessionId::parse("6f1c2a3b-0d4e-4f5a-8b6c-7d8e9f0a1b2c");
  const auto player = *PlayerId::parse("00000000-0000-4000-8000-000000000001");
  // A value without fields prints as its bare name, even when nested, as in `command: Dispose`.
  // Optional fields show None or Some(...), so an absent controller game differs from an empty
  // one. Strings are quoted with quotes and line breaks escaped, which keeps an entry on one log
  // line. Playlist entries and player data appear as compact JSON, while env is a map with a space
  // after each colon, and an empty env value is still shown. A launch spec without a working
  // directory says None.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {debug_text(Effect{effect::StateChanged{}}), "StateChanged"},
      {debug_text(Command{command::Next{}}), "Next"},
      {debug_text(Command{command::PlayNext{"arena"}}), R"(PlayNext { game: GameId("arena") })"},
      {debug_text(Effect{effect::ToGame{"arena", session, to_game::Dispose{}}}),
       R"(ToGame { game: GameId("arena"), session: SessionId(6f1c2a3b-0d4e-4f5a-8b6c-7d8e9f0a1b2c), command: Dispose })"},
      {debug_text(Effect{effect::Reject{"say \"no\"\n"}}), R"(Reject { reason: "say \"no\"\n" })"},
      {debug_text(Effect{effect::LobbyFocus{"lobby", true}}), R"(LobbyFocus { game: GameId("lobby"), active: true })"},
      {debug_text(Effect{effect::PlayerDataStored{"prof", "g"}}),
       R"(PlayerDataStored { owner: "prof", game: GameId("g") })"},
      {debug_text(Command{command::ControllerInput{std::nullopt, std::nullopt, "ordinal:3"}}),
       R"(ControllerInput { game: None, session: None, controller: "ordinal:3" })"},
      {debug_text(Command{command::ControllerInput{"g", session, "c"}}),
       R"(ControllerInput { game: Some(GameId("g")), session: Some(SessionId(6f1c2a3b-0d4e-4f5a-8b6c-7d8e9f0a1b2c)), controller: "c" })"},
      {debug_text(Command{command::JoinParty{.name = "Ann", .seat = 2, .library = {"a", "b"}}}),
       R"(JoinParty { name: "Ann", seat: Some(2), color: None, avatar: None, library: [GameId("a"), GameId("b")] })"},
      {debug_text(Command{command::SetCouchPosition{player, 200}}),
       R"(SetCouchPosition { player_id: PlayerId(00000000-0000-4000-8000-000000000001), position: 200 })"},
      {debug_text(Command{command::QueueGame{"g", true}}), R"(QueueGame { game: GameId("g"), first: true })"},
      {debug_text(Command{command::SetPlaylist{{{"g", "G"}}}}), R"(SetPlaylist { entries: [{"game":"g","title":"G"}] })"},
      {debug_text(Command{command::SavePlayerData{"g", player, json::Value(nullptr), 3}}),
       R"(SavePlayerData { game: GameId("g"), player_id: PlayerId(00000000-0000-4000-8000-000000000001), data: null, expected_revision: Some(3) })"},
      {debug_text(GameCommand{to_game::PlayersUpdated{}}), "PlayersUpdated { players: [] }"},
      {debug_text(protocol::LaunchSpec{.command = "/g", .args = {"-x", "a\"b"}, .cwd = "/d", .env = {{"K", "v"}, {"L", ""}}}),
       R"(LaunchSpec { command: "/g", args: ["-x", "a\"b"], cwd: Some("/d"), env: {"K": "v", "L": ""} })"},
      {debug_text(protocol::LaunchSpec{.command = "g"}), R"(LaunchSpec { command: "g", args: [], cwd: None, env: {} })"},
  };
  // Both texts already exist when the loop starts, so one failing case does not hide the others;
  // EXPECT_EQ shows the pair that differs.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// A duration prints in the largest unit that gives at least 1, with a fraction only when needed
// and no trailing zeros.
TEST(DebugText, DurationsInTheirShortForm) {
  // 1500ms reaches a full second and reads 1.5s, while 250ms does not and stays in milliseconds;
  // 12500ns becomes 12.5µs. Zero falls through to 0ns. The last case needs all nine decimals, so
  // Duration must resolve single nanoseconds and the text must not round.
  const std::vector<std::pair<Duration, std::string>> cases = {
      {1500ms, "1.5s"}, {250ms, "250ms"}, {12500ns, "12.5µs"}, {0ns, "0ns"}, {7ns, "7ns"},
      {3s, "3s"},       {1000000001ns, "1.000000001s"},
  };
  // The duration is printed through a whole command, because that is how it reaches the log; it
  // appears without quotes.
  for (const auto& [elapsed, want] : cases)
    EXPECT_EQ(debug_text(Command{command::PresenceTick{elapsed}}), "PresenceTick { elapsed: " + want + " }");
}

}  // namespace
}  // namespace joviad::core
