// The host's per-message rules: role refusals, room-log lines, saved-data
// limits, and the checks of phone screens, requests and buttons.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "joviad/protocol/messages/rules.hpp"

namespace joviad::protocol {
namespace {

// Checks the host's message rules by building message structs by hand, passing them to one rule
// function at a time and comparing the result or the exact refusal text, so a changed word in a
// refusal fails here. Most cases sit in tables where an empty expected text means accepted. Rules
// that depend on the party take a PartySnapshot, which the request and button tests get from
// party_with_ann. Tests share nothing but the constant ids, so they can run in any order.
const PlayerId kAnn = *PlayerId::parse("11111111-1111-4111-8111-111111111111");
// A well-formed id that is not put into a party's player list, so it gets past parsing and fails
// at the player lookup.
const PlayerId kStranger = *PlayerId::parse("99999999-9999-4999-8999-999999999999");
const SessionId kSession = *SessionId::parse("33333333-3333-4333-8333-333333333333");

// Flattens the optional refusal to a string so the table can hold plain text: an empty result
// means the role may send the message.
std::string refusal(Role role, const ClientMessage& m) {
  auto r = role_refusal(role, m);
  return r ? std::string(*r) : "";
}

TEST(RoleRefusal, FollowsEachMessagesSenders) {
  // One message with the refusal expected for each of the three roles; an empty text means that
  // role is allowed.
  struct Row {
    ClientMessage message;
    const char* game;
    const char* lobby;
    const char* overlay;
  };
  // Shared by the rows where a game is refused but the lobby and overlays are both allowed.
  const char* party = "games cannot send party commands";
  // The messages are default-constructed, so a refusal here comes from the role and the message
  // type, before any content is filled in. For QuitParty a game gets the refusal text, while the
  // lobby and an overlay get "".
  const std::vector<Row> rows = {
      {client::LobbyReady{}, "only the selected lobby can send this command", "",
       "only the selected lobby can send this command"},
      {client::QuitParty{}, "only the selected lobby can send this command", "", ""},
      {client::RetryLobby{}, "only a local party UI can retry a replacement lobby", "", ""},
      {client::ApplyUpdate{}, "only the lobby can apply an update", "",
       "only the lobby can apply an update"},
      {client::SwitchLobby{}, "only the lobby can switch lobbies", "", ""},
      {client::ControllerFrame{}, "only the host publishes controller frames",
       "only the host publishes controller frames", "only the host publishes controller frames"},
      {client::Participation{}, "", "only games declare participation",
       "only games declare participation"},
      {client::Rumble{}, "", "", ""},
      {client::RenamePlayer{}, party, "", ""},
      {client::Previous{}, party, "", ""},
      {client::MediaControl{}, party, "", ""},
      {client::ControlSettings{}, party, "", ""},
      {client::SetSetting{}, "", "", ""},
      {client::SavePlayerData{}, "", "only games save player data", "only games save player data"},
      {client::PlayerStoreDrives{}, "only the local web server hands over account drives",
       "only the local web server hands over account drives", ""},
      {client::Playtests{}, "only the local web server reports playtests",
       "only the local web server reports playtests", ""},
      {client::Progress{}, "", "only games report session state", "only games report session state"},
      {client::Performance{}, "", "only games report performance", "only games report performance"},
      {client::RequestOverlay{}, "", "only games request the overlay; overlays open it directly",
       "only games request the overlay; overlays open it directly"},
      {client::RequestStart{}, "",
       "only games report being switched to; overlays use next/play_next",
       "only games report being switched to; overlays use next/play_next"},
      {client::DeclareSettings{}, "", "only games declare settings", "only games declare settings"},
      {client::DeclareCompanion{}, "", "only games declare a phone screen",
       "only games declare a phone screen"},
      {client::CompanionMessage{}, "", "companion_message from a phone needs game and player_id", ""},
      {client::CommandResult{}, "", "only games declare and answer requests",
       "only games declare and answer requests"},
      {client::GameCommand{}, "only the local web server sends game commands",
       "only the local web server sends game commands", ""},
      {client::TriggerAction{}, "only the local web server sends game commands",
       "only the local web server sends game commands", ""},
      {client::CompanionPresence{}, "only the local web server reports phone screens",
       "only the local web server reports phone screens", ""},
  };
  for (const Row& row : rows) {
    // The three expectations below do not say which row they belong to; the trace adds the
    // message's tag to a failure.
    SCOPED_TRACE(row.message.tag());
    EXPECT_EQ(refusal(Role::Game, row.message), row.game);
    EXPECT_EQ(refusal(Role::Lobby, row.message), row.lobby);
    EXPECT_EQ(refusal(Role::Overlay, row.message), row.overlay);
  }
}

// Whitespace and control characters, in runs of any length, become one space, and the ends are
// trimmed. If nothing is left there is no line at all, not an empty one. Text longer than 120
// characters is cut and gets an ellipsis.
TEST(RoomLog, LinesAreCleanedAndCut) {
  // Added after the characters that are kept, so 121 letters in give 120 letters plus this one
  // character.
  const std::string ellipsis = "\u2026";
  const std::string a120(120, 'a');
  std::string e120;  // 120 two-byte letters
  // This makes 240 bytes but 120 characters. The row with e120 comes back uncut, which pins the
  // limit to characters rather than bytes.
  for (int i = 0; i < 120; ++i) e120 += "\u00e9";
  struct Row {
    std::string text;
    std::optional<std::string> line;
  };
  // The explicit length 3 keeps the NUL inside the string, and "\x7f" stands apart because a
  // following c would be read as another hex digit. In the last row the cut after 120 characters
  // would leave a space at the end, so the space is dropped and the ellipsis follows the 119
  // letters directly.
  const std::vector<Row> rows = {
      {"  Ann \t won\r\n the  run ", "Ann won the run"},
      {std::string("a\0b", 3) + "\x7f" + "c\u0085d\u00a0e", "a b c d e"},
      {"\t\n \r", std::nullopt},
      {"", std::nullopt},
      {a120, a120},
      {a120 + "b", a120 + ellipsis},
      {e120, e120},
      {e120 + "x", e120 + ellipsis},
      {std::string(119, 'a') + " bc", std::string(119, 'a') + ellipsis},
  };
  for (const Row& row : rows) EXPECT_EQ(room_log_line(row.text), row.line) << row.text;
}

// Three things must agree with the active session: the sender's role is Game, its id is the
// session's game, and the log carries the session's id. Each refusal after the accepted call
// changes just one of them.
TEST(RoomLog, OnlyFromTheGameOfTheActiveSession) {
  // There is no active session yet, so even a well-formed log from a game is refused first.
  PartySnapshot party;
  const client::RoomLog log{kSession, "x"};
  const Sender game{Role::Game, "g"};
  EXPECT_EQ(check_room_log(game, log, party).error().message,
            "only the game being played adds to the room log");
  party.active_session = SessionInfo{.id = kSession, .game = "g"};
  EXPECT_TRUE(check_room_log(game, log, party));
  EXPECT_FALSE(check_room_log(Sender{Role::Game, "h"}, log, party));
  EXPECT_FALSE(check_room_log(Sender{Role::Lobby, "g"}, log, party));
  // A default SessionId differs from kSession, so the right game is still refused when its log
  // names another session.
  EXPECT_FALSE(check_room_log(game, client::RoomLog{SessionId{}, "x"}, party));
}

// The second argument is the revision now stored. It is compared when the save carries an expected
// revision; without one, only the size can refuse the save.
TEST(PlayerData, SizeLimitThenRevision) {
  // A string of n bytes is n + 2 bytes of compact JSON.
  client::SavePlayerData save{kAnn, json::Value(std::string(65534, 'x')), std::nullopt};
  // 65534 letters and two quotes make exactly 65536 bytes, the largest size accepted. The stored
  // revision 7 does not matter because no revision is expected.
  EXPECT_TRUE(check_player_data(save, 7));
  save.data = json::Value(std::string(65535, 'x'));
  EXPECT_EQ(check_player_data(save, 0).error().message, "player data is 65537 bytes; the limit is 65536");
  // Null is accepted as data and is tiny, so the revision alone decides the remaining checks.
  save.data = nullptr;
  save.expected_revision = 0;
  EXPECT_TRUE(check_player_data(save, 0));
  save.expected_revision = 1;
  EXPECT_EQ(check_player_data(save, 2).error().message,
            "player data changed since revision 1 (now 2); merge with the newer player_data and "
            "save again");
}

// Set needs at least one value, while Undo and Keep must carry none. One object is changed step by
// step, so the order of the lines matters: the value added for Set is still there when Undo and
// Keep are refused.
TEST(ControlSettings, ActionAndValuesMustAgree) {
  client::ControlSettings c;
  const std::string refused = "Unsupported settings action or empty change";
  c.action = SettingsAction::Set;
  EXPECT_EQ(check_settings_change(c).error().message, refused);
  c.values["k"] = SettingValue::toggle(true);
  EXPECT_TRUE(check_settings_change(c));
  c.action = SettingsAction::Undo;
  EXPECT_EQ(check_settings_change(c).error().message, refused);
  c.action = SettingsAction::Keep;
  EXPECT_EQ(check_settings_change(c).error().message, refused);
  // The action is still Keep, so emptying the values is the one change that turns the refusal into
  // acceptance.
  c.values.clear();
  EXPECT_TRUE(check_settings_change(c));
}

TEST(Paths, RelativeAndAbsolute) {
  // Two dots are refused only as a whole path component, so "..a/b.." passes: there they are part
  // of longer names.
  for (const char* p : {"index.html", "a/b/c.html", "./a", "a//b", "a\\b", "..a/b.."})
    EXPECT_TRUE(is_relative_path(p)) << p;
  // A backslash counts as a separator as well as a slash, so "a\..\b" is refused like "a/../b". A
  // parent step is refused even where the path would stay inside, as in "a/..".
  for (const char* p : {"", "/a", "\\a", "c:x", "a/../b", "..", "a\\..\\b", "a/.."})
    EXPECT_FALSE(is_relative_path(p)) << p;
  EXPECT_TRUE(is_absolute_path("/srv/phone"));
  EXPECT_FALSE(is_absolute_path("srv"));
}

// companion_screen returns the screen or a single error. An entry page needs an absolute root to
// live in, an app can stand alone, and a root with neither of them declares nothing and is
// refused.
TEST(DeclareCompanion, ChecksInOrder) {
  const std::string entry = "declare_companion: entry must be a relative page inside root";
  const std::string root = "declare_companion: root must be an absolute directory";
  const std::string app = "declare_companion: app needs a name, a package id and an https or in-root download";
  const std::string none = "declare_companion needs an entry page, an app, or both";
  // Leaves the entry page out so that the app's own checks decide the result; the root matters
  // only for a download given as a relative path.
  auto with_app = [](CompanionApp a, std::optional<std::string> r = std::nullopt) {
    return client::DeclareCompanion{std::move(r), std::nullopt, std::move(a)};
  };
  struct Row {
    client::DeclareCompanion d;
    std::string error;  // empty: accepted
  };
  // The first three fields are root, entry and app, in that order. A name of 80 letters passes and
  // 81 fails; a blank name fails too. "pad.apk" is refused without a root, accepted with "/srv",
  // and "../pad.apk" is refused again because it leaves that root.
  const std::vector<Row> rows = {
      {{std::nullopt, "index.html", std::nullopt}, entry},
      {{"srv/x", "index.html", std::nullopt}, root},
      {{"/srv", "/index.html", std::nullopt}, entry},
      {{"/srv", "a\\..\\b.html", std::nullopt}, entry},
      {{"/srv", "c:x", std::nullopt}, entry},
      {{"/srv", std::nullopt, std::nullopt}, none},
      {{std::nullopt, std::nullopt, std::nullopt}, none},
      {{"/srv", "index.html", std::nullopt}, ""},
      {with_app({"Pad"}), ""},
      {with_app({"  "}), app},
      {with_app({std::string(81, 'n')}), app},
      {with_app({std::string(80, 'n'), "com.example.pad_2"}), ""},
      {with_app({"Pad", ""}), app},
      {with_app({"Pad", "com-example"}), app},
      {with_app({"Pad", std::string(201, 'a')}), app},
      {with_app({"Pad", std::nullopt, "https://example.com/pad.apk"}), ""},
      {with_app({"Pad", std::nullopt, "http://example.com/pad.apk"}), app},
      {with_app({"Pad", std::nullopt, "pad.apk"}), app},
      {with_app({"Pad", std::nullopt, "pad.apk"}, "/srv"), ""},
      {with_app({"Pad", std::nullopt, "../pad.apk"}, "/srv"), app},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto r = companion_screen("g", rows[i].d);
    if (rows[i].error.empty()) {
      // Stops the test before the result is dereferenced. The streamed error is read only when the
      // assertion fails, which is when an error exists.
      ASSERT_TRUE(r) << i << ": " << r.error().message;
      // The sender's id is added and the rest is passed on unchanged. CompanionScreen takes entry
      // before root, the reverse of DeclareCompanion, so the two lists must not be copied field
      // for field.
      EXPECT_EQ(*r, (CompanionScreen{"g", rows[i].d.entry, rows[i].d.root, rows[i].d.app}));
    } else {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error().message, rows[i].error) << i;
    }
  }
}

// The second call sits on every limit at once: 2000 and 1024 letters for the two texts, and 20
// list items of 200 letters each. Each refusal then goes one past a single limit.
TEST(DeclareCommands, Limits) {
  const auto ok = [](client::DeclareCommands d) { return game_commands("g", d).has_value(); };
  EXPECT_TRUE(ok({"", {}, std::nullopt}));
  EXPECT_TRUE(ok({std::string(2000, 'd'), std::vector<std::string>(20, std::string(200, 'e')),
                  std::string(1024, 'm')}));
  EXPECT_FALSE(ok({std::string(2001, 'd'), {}, std::nullopt}));
  EXPECT_FALSE(ok({"d", std::vector<std::string>(21, "e"), std::nullopt}));
  EXPECT_FALSE(ok({"d", {std::string(201, 'e')}, std::nullopt}));
  EXPECT_FALSE(ok({"d", {}, std::string(1025, 'm')}));
  EXPECT_EQ(game_commands("g", {std::string(2001, 'd'), {}, std::nullopt}).error().message,
            "command declaration too long");
  // The result carries the id of the sending game in front of the declared fields, which stay as
  // they were.
  EXPECT_EQ(*game_commands("g", {"d", {"e"}, "m"}), (GameCommands{"g", "d", {"e"}, "m"}));
}

// Allows 12 actions, keys of 1 to 64 characters, labels of 40 and a third text of 300. One bad
// action refuses the whole declaration.
TEST(DeclareActions, Limits) {
  std::string label40;
  // Forty two-byte letters are 80 bytes, so accepting this label shows that the limit of 40 counts
  // characters.
  for (int i = 0; i < 40; ++i) label40 += "\u00e9";
  const auto ok = [](std::vector<GameAction> actions) {
    return game_actions("g", client::DeclareActions{std::move(actions)}).has_value();
  };
  EXPECT_TRUE(ok({}));
  // Repeats one key twelve times, so this also shows that keys need not be unique and may contain
  // a hyphen, an underscore and digits.
  EXPECT_TRUE(ok(std::vector<GameAction>(12, GameAction{"new-run_1", "New run"})));
  EXPECT_FALSE(ok(std::vector<GameAction>(13, GameAction{"k", "L"})));
  EXPECT_TRUE(ok({{std::string(64, 'k'), label40, std::string(300, 'd')}, {"k", "L"}, {"k", "M"}}));
  EXPECT_FALSE(ok({{std::string(65, 'k'), "L"}}));
  EXPECT_FALSE(ok({{"", "L"}}));
  EXPECT_FALSE(ok({{"a b", "L"}}));
  EXPECT_FALSE(ok({{"k", label40 + "\u00e9"}}));
  // A label of nothing but whitespace is refused like an empty one.
  EXPECT_FALSE(ok({{"k", " \t"}}));
  EXPECT_FALSE(ok({{"k", "L", std::string(301, 'd')}}));
  EXPECT_EQ(game_actions("g", {{{"k", ""}}}).error().message, "invalid action declaration");
}

// Returns a new party on each call, so a test may change its copy. The action key "run" appears
// twice to show which one a press picks, and the library is left empty so that the game has no
// title yet.
PartySnapshot party_with_ann() {
  PartySnapshot party;
  party.players.push_back(Player{.id = kAnn, .name = "Ann"});
  party.commands.push_back(GameCommands{"g", "d"});
  party.actions.push_back(GameActions{"g", {{"run", "New run"}, {"run", "Second"}}});
  party.active_session = SessionInfo{.id = kSession, .game = "g"};
  return party;
}

// A game's message is stamped with the sender's own id, so the "other" it wrote is replaced by
// "g". A phone's message arrives with the Overlay role and has to name both the game and the
// player itself.
TEST(CompanionMessage, RoutesBySender) {
  const json::Value data = json::Object{{"a", 1}};
  auto from_game = route_companion_message(Sender{Role::Game, "g"},
                                           client::CompanionMessage{"other", std::nullopt, data});
  EXPECT_EQ(*from_game, (server::CompanionMessage{"g", std::nullopt, data}));
  auto from_phone =
      route_companion_message(Sender{Role::Overlay, ""}, client::CompanionMessage{"h", kAnn, nullptr});
  EXPECT_EQ(*from_phone, (server::CompanionMessage{"h", kAnn, nullptr}));
  const std::string refused = "companion_message from a phone needs game and player_id";
  EXPECT_EQ(route_companion_message(Sender{Role::Overlay, ""}, {"h", std::nullopt, data}).error().message,
            refused);
  // The lobby is refused although game and player are both present, so filling in the fields does
  // not make up for the role.
  EXPECT_EQ(route_companion_message(Sender{Role::Lobby, "l"}, {"h", kAnn, data}).error().message, refused);
}

// The id must have 1 to 64 characters and the text 1 to 500 that are not all blank. The game must
// have declared commands in the party, and the player must be in it.
TEST(GameCommand, ChecksShapeDeclarationAndPlayer) {
  const PartySnapshot party = party_with_ann();
  struct Row {
    client::GameCommand c;
    std::string error;
  };
  // Each refused row breaks one rule and the last row sits on both length limits, so a failure
  // points at a single check.
  const std::vector<Row> rows = {
      {{"g", kAnn, "", "jump"}, "invalid game command"},
      {{"g", kAnn, std::string(65, 'i'), "jump"}, "invalid game command"},
      {{"g", kAnn, "1", " \t "}, "invalid game command"},
      {{"g", kAnn, "1", std::string(501, 'x')}, "invalid game command"},
      {{"h", kAnn, "1", "jump"}, "that game does not accept requests"},
      {{"g", kStranger, "1", "jump"}, "unknown player"},
      {{"g", kAnn, std::string(64, 'i'), std::string(500, 'x')}, ""},
  };
  for (const Row& row : rows) {
    auto r = route_game_command(row.c, party);
    // Google Test's macros guard against a dangling else, so this unbraced if and else pair up as
    // they are indented.
    if (row.error.empty()) EXPECT_EQ(*r, (server::GameCommand{"g", kAnn, row.c.id, row.c.text}));
    else EXPECT_EQ(r.error().message, row.error) << row.c.id << " " << row.c.text;
  }
}

// The result is cut to 1000 characters and, unlike a room-log line, gets no ellipsis.
TEST(CommandResult, MessageIsCutToCharacters) {
  std::string message;
  // Even steps add a one-byte letter and odd steps a two-byte one: 1001 characters in 1501 bytes.
  // The last step, 1000, adds an "a", so the correct cut removes exactly one byte, while a limit
  // in bytes would cut far earlier.
  for (int i = 0; i < 1001; ++i) message += i % 2 ? "\u00e9" : "a";
  auto r = route_command_result("g", client::CommandResult{"7", true, message});
  EXPECT_EQ(r.game, "g");
  EXPECT_EQ(r.id, "7");
  EXPECT_EQ(r.message, message.substr(0, message.size() - 1));  // the last 'a' goes
}

// A press needs a declared action, a known player, a connected game (the last argument) and that
// game in the active session. Each refused call fails one of these while the others hold.
TEST(TriggerAction, ChecksInOrderAndWritesTheLogLine) {
  PartySnapshot party = party_with_ann();
  const client::TriggerAction press{"g", kAnn, "run"};
  EXPECT_EQ(press_action({"g", kAnn, "jump"}, party, true).error().message, "that game has no such action");
  EXPECT_EQ(press_action({"g", kStranger, "run"}, party, true).error().message, "unknown player");
  EXPECT_EQ(press_action(press, party, false).error().message, "that game is not connected");
  auto r = press_action(press, party, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, (server::ActionTriggered{"run", kAnn}));
  // Two actions share the key "run" and the first one gives the label. The game's id stands in for
  // a title while the library has no entry for it.
  EXPECT_EQ(r->log_line, "Ann: New run (g)");
  party.library.push_back(GameMeta{.id = "g", .title = "Glide"});
  EXPECT_EQ(press_action(press, party, true)->log_line, "Ann: New run (Glide)");
  // The action, player and connection are still good, so the change of the active game alone
  // causes the refusal.
  party.active_session->game = "h";
  EXPECT_EQ(press_action(press, party, true).error().message, "that game is not being played");
}

}  // namespace
}  // namespace joviad::protocol
