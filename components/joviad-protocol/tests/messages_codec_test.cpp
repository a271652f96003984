// Both message sets through their JSON codec: every message round trips, the
// handshake's exact texts, the writers' omissions, and one table of reading
// failures with their exact texts and positions.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "joviad/protocol/messages/client.hpp"
#include "joviad/protocol/messages/server.hpp"

namespace joviad::protocol {
namespace {

// Macros, so that the ids can be spliced between raw string literals in the tables below.
#define ANN "11111111-1111-4111-8111-111111111111"
#define SESSION "33333333-3333-4333-8333-333333333333"

// Parsed during static initialization and dereferenced without a check, so both texts must remain
// valid ids.
const PlayerId kAnn = *PlayerId::parse(ANN);
const SessionId kSession = *SessionId::parse(SESSION);

// The sample mixes present and absent optionals: couch and current are 0, which must not be read
// as missing, one seat has a controller and the other, an AI seat, has none.
PartySnapshot sample_party() {
  PartySnapshot party;
  party.players.push_back(Player{.id = kAnn, .name = "Ann", .color = "#112233", .couch = 0});
  party.seats.push_back(Seat{0, SeatOccupant::local(kAnn), "ordinal:0"});
  party.seats.push_back(Seat{1, SeatOccupant::ai(), std::nullopt});
  party.phones.push_back(kAnn);
  party.playlist.entries.push_back(PlaylistEntry{"g", "Glide"});
  party.playlist.current = 0;
  return party;
}

// A payload with one value of each JSON kind, including a negative integer, a fraction and an
// empty object. Its member names are already in sorted order, which is how payloads are written.
json::Value sample_data() {
  return json::Object{{"a", json::Array{1, -2, 2.5, "x", nullptr, true}}, {"b", json::Object{}}};
}

// The JSON text of an empty party.
std::string party_text() {
  // The party text is cut out of a written PartyState: the fixed head is skipped and the final
  // closing brace dropped. This works only while party is the sole member after the tag.
  const std::string state = ServerMessage(server::PartyState{}).to_json();
  const std::string head = R"({"type":"party_state","party":)";
  return state.substr(head.size(), state.size() - head.size() - 1);
}

// One message of each type, in no required order, because coverage is counted by variant index. A
// new client message needs an entry here, or the coverage check at the end of the round trip
// fails.
std::vector<ClientMessage> every_client_message() {
  SettingSpec spec{.key = "rounds", .label = "Rounds",
                   .kind = SettingKind{SettingKind::Number{3, 1, 9}}};
  // Shared by the move and remove messages, which both carry the playlist the sender expects.
  // Current and queued are nonzero here so that they differ from their defaults.
  PlaylistSnapshot playlist{{{"g", "Glide"}, {"h", "Hop"}}, 1, 1};
  // Several values sit at the edge of their type: 65535 for a rumble strength, 255 for a couch
  // position, 18446744073709551615 for a revision. The log line holds quotes and a newline to
  // exercise escaping. A progress of 150 shows that the percentage is bounded by its u8 type and
  // not by 100. Default session ids and empty strings are included because they must survive as
  // well.
  return {
      client::LobbyReady{},
      client::QuitParty{},
      client::RetryLobby{},
      client::ApplyUpdate{},
      client::SwitchLobby{"lobby.alt"},
      client::SetPhones{{kAnn}},
      client::ControllerFrame{{ControllerState{"ordinal:0", {1, -2, 3, -4, 5, 32767}, 5}}},
      client::Participation{kSession, true},
      client::Rumble{kSession, 2, 65535, 1, 60000},
      client::ControllerInput{std::nullopt, "ordinal:1"},
      client::Hello{Role::Game, "g", "token"},
      client::JoinParty{"Ann", 3, "#112233", "", {"g", "h"}},
      client::JoinPhonePlayer{"Bo", std::nullopt, "{\"v\":1}"},
      client::LeaveParty{kAnn},
      client::RenamePlayer{kAnn, ""},
      client::SetPlayerSkinColor{kAnn, "#aa8866"},
      client::SetPlayerColor{kAnn, "#ffffff"},
      client::SetPlayerAvatar{kAnn, "face"},
      client::SetPlayerProfile{kAnn, "local:7"},
      client::SetCouchPosition{kAnn, 255},
      client::AssignSeat{4, SeatOccupant::remote(kAnn)},
      client::SwapSeats{0, 7},
      client::BindController{kAnn, "ordinal:2"},
      client::SetPlaylist{{{"g", "Glide"}}},
      client::MovePlaylistEntry{playlist, 0, 1},
      client::RemovePlaylistEntry{playlist, 1},
      client::Next{},
      client::Previous{},
      client::PlayNext{"g"},
      client::QueueNext{"h"},
      client::QueueGame{"g", true},
      client::Pause{},
      client::Resume{},
      client::OpenOverlay{},
      client::CloseOverlay{},
      client::Vote{kAnn, VoteOption::NextGame},
      client::MediaControl{MediaAction::PreviousTrack},
      client::SetSetting{"g", "items", SettingValue::toggle(false)},
      client::SetPlayerSetting{std::nullopt, kAnn, "hat", SettingValue::choice("red")},
      client::SavePlayerData{kAnn, sample_data(), 4},
      client::ControlSettings{"g", SessionId{}, 18446744073709551615u, kAnn, SettingsAction::Set,
                              {{"rounds", SettingValue::number(-3)}}},
      client::PlayerStoreDrives{"wss://hub.example/sync", {{"d1", "x"}}},
      client::Playtests{{Playtest{json::Object{{"id", "g"}}, {{"mac", "1.2"}}}}},
      client::Ready{kSession},
      client::Finished{kSession},
      client::RoomLog{kSession, "Ann won \"the\" run\n"},
      client::Performance{kSession, PerformanceSample{60, 1000000, 1, 40000, "M2", "", "os",
                                                      8192, 1920, 1080}},
      client::Progress{kSession, 150, "shaders"},
      client::RequestOverlay{},
      client::RequestStart{},
      client::DeclareSettings{{spec}},
      client::DeclareCompanion{"/srv/phone", "index.html",
                               CompanionApp{"Pad", "com.example.pad", "pad.apk"}},
      client::CompanionMessage{"g", kAnn, sample_data()},
      client::DeclareCommands{"Say what to build", {"a tower"}, "/tmp/token"},
      client::GameCommand{"g", kAnn, "7", "build a tower"},
      client::CommandResult{"7", true, "done"},
      client::DeclareActions{{GameAction{"new-run", "New run", "Starts over", true}}},
      client::TriggerAction{"g", kAnn, "new-run"},
      client::CompanionPresence{"g", kAnn, true},
  };
}

// The server counterpart follows the same rule: at least one entry for each type, or the coverage
// check fails.
std::vector<ServerMessage> every_server_message() {
  // Each list is taken out of its own temporary party, so the vectors stay valid after the
  // statement ends.
  std::vector<Player> players = sample_party().players;
  std::vector<Seat> seats = sample_party().seats;
  // The controller frame carries -32768, the lower end of the 16-bit axis range. Player data holds
  // a null payload, which has to be written as a value and not omitted.
  return {
      server::ControllerFrame{{ControllerState{"ordinal:0", {0, 0, 0, 0, -32768, 0}, 8191}}},
      server::PartyUpdated{kSession, seats, players, {PlayerPresence{kAnn, PresenceState::Warning}}},
      server::PlayersUpdated{kSession, players},
      server::Welcome{1, sample_party(), 8, "quillet:agent"},
      server::PartyState{sample_party()},
      server::Prepare{kSession, "g", seats, {}},
      server::Start{kSession},
      server::Pause{kSession},
      server::Resume{kSession},
      server::Dispose{kSession},
      server::SettingsAccepted{"g", SessionId{}, 2},
      server::SettingChanged{"g", "rounds", SettingValue::number(5)},
      server::PlayerSettings{"g", kAnn, {{"hat", SettingValue::choice("red")}}},
      server::PlayerData{"g", kAnn, nullptr, 1},
      server::LobbyFocus{true},
      server::CompanionMessage{"g", std::nullopt, sample_data()},
      server::GameCommand{"g", kAnn, "7", "build"},
      server::CommandResult{"g", "7", false, "no room"},
      server::ActionTriggered{"new-run", kAnn},
      server::CompanionPresence{kAnn, false},
      server::Error{"bad message: trailing characters at line 1 column 16"},
  };
}

// One template serves both message sets, since it needs only the members they share: index, tag,
// tags, to_json, from_json and equality.
template <class M>
void expect_every_message_round_trips(const std::vector<M>& messages) {
  // A set of variant indices, so two messages of the same type count once and cannot hide a type
  // that is missing from the list.
  std::set<std::size_t> covered;
  for (const M& m : messages) {
    covered.insert(m.index());
    const std::string text = m.to_json();
    // Adds the message's text to failures reported in this pass of the loop, which otherwise would
    // not say which message was involved.
    SCOPED_TRACE(text);
    // The tag must be the first member written. Including its closing quote compares the whole
    // tag, not just a prefix of it.
    EXPECT_TRUE(text.starts_with(R"({"type":")" + std::string(m.tag()) + "\""));
    auto back = M::from_json(text);
    // A failed read returns from this helper at once, so the remaining messages and the coverage
    // count below are not checked in that run.
    ASSERT_TRUE(back) << back.error().display();
    // The value and its text are compared separately: the first finds data lost in reading, the
    // second a message that compares equal but is written differently.
    EXPECT_TRUE(*back == m);
    EXPECT_EQ(back->to_json(), text);
  }
  // Each tag stands for one type, so equal counts mean that no type was left out of the list.
  EXPECT_EQ(covered.size(), M::tags().size());
}

TEST(MessageCodec, EveryClientMessageRoundTrips) {
  // The coverage check adapts to the number of tags, but this figure does not. It has to be
  // changed by hand whenever a client message is added or removed.
  EXPECT_EQ(ClientMessage::tags().size(), 59u);
  expect_every_message_round_trips(every_client_message());
}

TEST(MessageCodec, EveryServerMessageRoundTrips) {
  // The same fixed count for the server's set, to be kept in step with its list of tags.
  EXPECT_EQ(ServerMessage::tags().size(), 21u);
  expect_every_message_round_trips(every_server_message());
}

TEST(MessageCodec, Handshake) {
  // Game and token are unset here and must be left out entirely, not written as null.
  EXPECT_EQ(ClientMessage(client::Hello{Role::Overlay}).to_json(), R"({"type":"hello","role":"overlay"})");
  // Only the two ends of the welcome are pinned, so the party's contents can change without
  // touching this test. The ending also shows that kGodotSdk is 8 and that an unset store_agent
  // writes nothing after it.
  const std::string welcome =
      ServerMessage(server::Welcome{1, sample_party(), server::Welcome::kGodotSdk}).to_json();
  EXPECT_TRUE(welcome.starts_with(R"({"type":"welcome","protocol_version":1,"party":{)")) << welcome;
  EXPECT_TRUE(welcome.ends_with(R"("godot_sdk":8})")) << welcome;
}

// Text in, the text the message is written back as.
struct Reread {
  std::string in;
  std::string out;
};

// Accepted input is wider than written output. Each row reads one permitted spelling and gives the
// single form it is written back in.
TEST(MessageCodec, ReadsAndWritesBack) {
  // A role may be a string or a one-member object holding null or {}. In the array form the tag
  // comes first, then the fields in order, and trailing fields with defaults may be missing. Ids
  // are read with braces, without hyphens or with the urn:uuid: prefix, and written plainly
  // hyphenated. A playlist's current accepts 2.0 and becomes 2. In the last row the escaped é
  // comes out as the character itself and the slash stays bare, while the quote and the control
  // character remain escaped.
  const std::vector<Reread> client_rows = {
      // The tag anywhere; unknown members of any shape ignored; null optionals.
      {R"({"role":"overlay","x":[{"y":[]}],"type":"hello","game":null})",
       R"({"type":"hello","role":"overlay"})"},
      {R"( {"type":"hello","role":{"lobby":null},"token":"t"} )",
       R"({"type":"hello","role":"lobby","token":"t"})"},
      {R"({"type":"hello","role":{"game":{}}})", R"({"type":"hello","role":"game"})"},
      {R"(["hello","overlay"])", R"({"type":"hello","role":"overlay"})"},
      {R"({"type":"next","session":"x"})", R"({"type":"next"})"},
      {R"(["next"])", R"({"type":"next"})"},
      // Writers' omissions and the two members written as null.
      {R"({"type":"join_party","name":"Ann","seat":null,"library":[]})",
       R"({"type":"join_party","name":"Ann"})"},
      {R"(["join_party","Ann"])", R"({"type":"join_party","name":"Ann"})"},
      {R"({"type":"set_player_profile","player_id":"{11111111-1111-4111-8111-111111111111}"})",
       R"({"type":"set_player_profile","player_id":")" ANN R"(","profile":null})"},
      {R"({"type":"controller_input","controller":"ordinal:0"})",
       R"({"type":"controller_input","session":null,"controller":"ordinal:0"})"},
      {R"({"type":"control_settings","game":"g","session":"00000000000000000000000000000000",)"
       R"("expected_revision":0,"player_id":"urn:uuid:11111111-1111-4111-8111-111111111111","action":"undo"})",
       R"({"type":"control_settings","game":"g","session":"00000000-0000-0000-0000-000000000000",)"
       R"("expected_revision":0,"player_id":")" ANN R"(","action":"undo","values":{}})"},
      {R"({"type":"declare_actions"})", R"({"type":"declare_actions","actions":[]})"},
      {R"({"type":"declare_commands","description":"","examples":[]})",
       R"({"type":"declare_commands","description":""})"},
      {R"({"type":"progress","session":")" SESSION R"(","percent":0,"label":null})",
       R"({"type":"progress","session":")" SESSION R"(","percent":0})"},
      {R"({"type":"set_setting","key":"k","value":-9223372036854775808})",
       R"({"type":"set_setting","key":"k","value":-9223372036854775808})"},
      {R"(["set_setting",null,"k","v"])", R"({"type":"set_setting","key":"k","value":"v"})"},
      {R"({"type":"player_store_drives","url":"u"})",
       R"({"type":"player_store_drives","url":"u","drives":{}})"},
      {R"({"type":"playtests"})", R"({"type":"playtests","playtests":[]})"},
      {R"({"type":"move_playlist_entry","expected":{"entries":[],"current":2.0},"from":1,"to":1})",
       R"({"type":"move_playlist_entry","expected":{"entries":[],"current":2,"queued":0},"from":1,"to":1})"},
      // Payloads: members sorted by name, the last of a repeated name kept.
      {R"({"type":"companion_message","player_id":null,"data":{"b":1,"a":{"d":1,"c":2},"b":[{"z":0,"y":1}]}})",
       R"({"type":"companion_message","data":{"a":{"c":2,"d":1},"b":[{"y":1,"z":0}]}})"},
      {R"({"type":"save_player_data","player_id":")" ANN R"(","data":null,"expected_revision":null})",
       R"({"type":"save_player_data","player_id":")" ANN R"(","data":null})"},
      // Writing escapes only what it must.
      {R"({"type":"hello","role":"game","game":"a\"b/c\u00e9\u0001"})",
       "{\"type\":\"hello\",\"role\":\"game\",\"game\":\"a\\\"b/c\u00e9\\u0001\"}"},
  };
  // The first row that cannot be read ends the test, since the message is dereferenced right
  // after. A row that reads but is written differently is reported and the loop goes on.
  for (const Reread& row : client_rows) {
    auto m = ClientMessage::from_json(row.in);
    ASSERT_TRUE(m) << row.in << "\n  " << m.error().display();
    EXPECT_EQ(m->to_json(), row.out) << row.in;
  }
  // A welcome without godot_sdk and store_agent: 0 and none, and 0 is written.
  auto welcome = ServerMessage::from_json(R"({"type":"welcome","protocol_version":1,"party":)" +
                                          party_text() + "}");
  // Guards the dereferences that follow, and prints the reading error if the minimal welcome is
  // refused.
  ASSERT_TRUE(welcome) << welcome.error().display();
  // A reference into the message held by welcome, which stays alive to the end of the test. Asking
  // for the Welcome alternative also confirms that the tag selected the right type.
  const auto& w = std::get<server::Welcome>(*welcome);
  EXPECT_EQ(w.godot_sdk, 0u);
  EXPECT_FALSE(w.store_agent);
  // The leading comma and closing brace pin godot_sdk as the last member, so an absent store_agent
  // is not written as null.
  EXPECT_TRUE(welcome->to_json().ends_with(R"(,"godot_sdk":0})")) << welcome->to_json();
}

// Text in, the reading error's display text.
struct Failure {
  std::string in;
  std::string error;
};

// Builds a valid hello whose unknown member x holds the given number of nested arrays. The message
// object is itself one level, so the total depth is one more than the argument.
std::string nested(std::size_t arrays) {
  return R"({"type":"hello","role":"overlay","x":)" + std::string(arrays, '[') +
         std::string(arrays, ']') + "}";
}

std::string all_client_tags() {
  std::string list;
  // Joins the tags in the order tags() gives them, which is the order the error uses. Only the
  // first goes without a leading comma: tags a and b would give "`a`, `b`".
  for (std::string_view tag : ClientMessage::tags())
    list += (list.empty() ? "`" : ", `") + std::string(tag) + "`";
  return list;
}

// Failures fall into two groups. Those found while reading the envelope, meaning the JSON syntax,
// the nesting limit and the tag, end with a line and column. Those found in the chosen variant's
// fields have no position. The texts are compared whole, so any change of wording shows up here.
TEST(MessageCodec, ReadingFailures) {
  // Must equal the text nested() puts before its arrays. The limit is hit at the 127th opening
  // bracket, so the expected column is this length plus 127.
  const std::string prefix = R"({"type":"hello","role":"overlay","x":)";
  // Columns count from 1 and point at the last character consumed: in the first row the closing
  // quote of "nope" is column 14. Fields are read in the order given, so game set to 7 is reported
  // before the missing role. Array lengths leave out the tag, so ["hello"] has length 0. The array
  // form is stricter about some optionals: set_player_profile needs both elements there, though an
  // object may omit profile. Unlike a playlist's current, from refuses 2.0. A float is quoted in
  // normalized form, 1e3 as 1000.0.
  const std::vector<Failure> client_rows = {
      // The envelope: positioned.
      {R"({"type":"nope","x":1})",
       "unknown variant `nope`, expected one of " + all_client_tags() + " at line 1 column 14"},
      {"{\n  \"type\": \"nope\"\n}",
       "unknown variant `nope`, expected one of " + all_client_tags() + " at line 2 column 16"},
      {R"({"type":"Hello","role":"game"})", "unknown variant `Hello`, expected one of " +
                                                all_client_tags() + " at line 1 column 15"},
      {R"({"role":"game"})", "missing field `type` at line 1 column 15"},
      {R"({"type":"next"}x)", "trailing characters at line 1 column 16"},
      {R"({"type":"next","type":"next"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"("hello")",
       "invalid type: string \"hello\", expected internally tagged enum ClientMessage at line 1 column 7"},
      {"[]", "missing field `type` at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"type\":\"next\",\n5:1}", "key must be a string at line 2 column 1"},
      {"{\"type\":\"next\"\n,}", "trailing comma at line 2 column 2"},
      {nested(127), "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127)},
      // A variant's fields: no position.
      {R"({"type":"hello"})", "missing field `role`"},
      {R"({"type":"hello","role":"Game"})", "unknown variant `Game`, expected one of `game`, `lobby`, `overlay`"},
      {R"({"type":"hello","role":"game","role":"game"})", "duplicate field `role`"},
      {R"({"type":"hello","role":7})", "invalid type: integer `7`, expected string or map"},
      {R"({"type":"hello","role":{}})", "invalid value: map, expected map with a single key"},
      {R"({"type":"hello","role":{"game":null,"lobby":null}})", "invalid value: map, expected map with a single key"},
      {R"({"type":"hello","role":{"game":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"type":"hello","role":"game","game":7})", "invalid type: integer `7`, expected a string"},
      // Members in their order first, then the first missing field.
      {R"({"type":"hello","game":7})", "invalid type: integer `7`, expected a string"},
      {R"({"game":"a","type":"hello","game":"b"})", "duplicate field `game`"},
      {R"(["hello"])", "invalid length 0, expected struct variant ClientMessage::Hello with 3 elements"},
      {R"(["hello","game",null,null,1])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["next",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["set_player_profile",")" ANN R"("])",
       "invalid length 1, expected struct variant ClientMessage::SetPlayerProfile with 2 elements"},
      {R"(["controller_input"])",
       "invalid length 0, expected struct variant ClientMessage::ControllerInput with 2 elements"},
      {R"(["leave_party"])",
       "invalid length 0, expected struct variant ClientMessage::LeaveParty with 1 element"},
      {R"({"type":"rumble","session":")" SESSION R"(","seat":0,"weak":65536,"strong":0,"ms":0})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"type":"rumble","session":")" SESSION R"(","seat":256,"weak":0,"strong":0,"ms":0})",
       "invalid value: integer `256`, expected u8"},
      {R"({"type":"join_party","name":"A","seat":1.5})", "invalid type: floating point `1.5`, expected u8"},
      {R"({"type":"join_party","name":"A","library":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"join_party","name":"A","name":"B"})", "duplicate field `name`"},
      {R"({"type":"move_playlist_entry","expected":{"entries":[]},"from":2.0,"to":1})",
       "invalid type: floating point `2.0`, expected usize"},
      {R"({"type":"move_playlist_entry","expected":{"entries":[]},"from":-1,"to":1})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"type":"queue_game","game":"x"})", "missing field `first`"},
      {R"({"type":"participation","session":")" SESSION R"("})", "missing field `instant_join`"},
      {R"({"type":"player_store_drives"})", "missing field `url`"},
      {R"({"type":"save_player_data","player_id":")" ANN R"(","data":1,"expected_revision":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"save_player_data","player_id":")" ANN R"(","data":1,"expected_revision":1e3})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"type":"set_setting","key":"k","value":1.5})",
       "data did not match any variant of untagged enum SettingValue"},
      {R"({"type":"set_setting","key":"k","value":9223372036854775808})",
       "data did not match any variant of untagged enum SettingValue"},
      {R"({"type":"command_result","id":"7","ok":"yes","message":""})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"companion_message","game":"g"})", "missing field `data`"},
      {R"({"type":"declare_actions","actions":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"declare_commands"})", "missing field `description`"},
      {R"({"type":"progress","session":")" SESSION R"(","percent":256})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"progress","session":")" SESSION R"(","percent":1,"label":3})",
       "invalid type: integer `3`, expected a string"},
  };
  for (const Failure& row : client_rows) {
    auto m = ClientMessage::from_json(row.in);
    // Ends the test if a row is read after all, because error() below may be used only on a failed
    // result.
    ASSERT_FALSE(m) << row.in << " was read";
    EXPECT_EQ(m.error().display(), row.error) << row.in;
  }
  // With 126 arrays and the message object the depth is 127, the deepest accepted. One more array
  // is the failing row in the table above.
  EXPECT_TRUE(ClientMessage::from_json(nested(126))) << "127 levels, the message the first";

  // The first row sends a client tag, which the server set does not know. Its list of tags is
  // spelled out, so a new server message has to be added to this text too. In the second row the
  // bad version is reported although {} is no valid party either, because the version comes first.
  // A companion message needs its game here, while the client's version of it may omit one.
  const std::vector<Failure> server_rows = {
      {R"({"type":"hello","role":"game"})", "unknown variant `hello`, expected one of `controller_frame`, "
       "`party_updated`, `players_updated`, `welcome`, `party_state`, `prepare`, `start`, `pause`, "
       "`resume`, `dispose`, `settings_accepted`, `setting_changed`, `player_settings`, `player_data`, "
       "`lobby_focus`, `companion_message`, `game_command`, `command_result`, `action_triggered`, "
       "`companion_presence`, `error` at line 1 column 15"},
      {R"({"type":"welcome","protocol_version":-1,"party":{}})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"welcome","protocol_version":1.0,"party":{}})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"type":"welcome","protocol_version":4294967296,"party":{}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"welcome","protocol_version":1,"party":true})",
       "invalid type: boolean `true`, expected struct PartySnapshot"},
      {R"({"type":"party_updated","session":")" SESSION R"(","seats":[],"players":[]})", "missing field `presence`"},
      {R"({"type":"companion_message","data":1})", "missing field `game`"},
      {R"(["error"])", "invalid length 0, expected struct variant ServerMessage::Error with 1 element"},
      {"7", "invalid type: integer `7`, expected internally tagged enum ServerMessage at line 1 column 1"},
  };
  // The same loop as for the client rows, run on the other type because the two sets have separate
  // readers and tag lists.
  for (const Failure& row : server_rows) {
    auto m = ServerMessage::from_json(row.in);
    ASSERT_FALSE(m) << row.in << " was read";
    EXPECT_EQ(m.error().display(), row.error) << row.in;
  }
}

}  // namespace
}  // namespace joviad::protocol
