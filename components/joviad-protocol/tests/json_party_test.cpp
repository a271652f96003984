// JSON forms of players, seats, sessions, the playlist, the vote, installs,
// music, the Back menu, game issues, the room log, lobbies and controllers.
#include "json_cases.hpp"
#include "joviad/protocol/snapshot.hpp"

namespace joviad::protocol {
namespace {

using testing::expect_refusals;
using testing::expect_round_trips;


// Ids are accepted without hyphens, in braces, with the urn:uuid: prefix and in upper case, but
// are written hyphenated in lower case. Texts that compare or store ids after a round trip
// therefore see a single form.
TEST(PlayerJson, RoundTrips) {
  // The P1 and P2 macros are string literals, so each raw literal is closed before the macro and
  // reopened after it, and the compiler joins the pieces. An empty library is dropped on writing,
  // while couch 0 is kept because it differs from unset. The avatar is plain text here, even when
  // its content looks like JSON.
  expect_round_trips<Player>({
      {R"({"id":")" P1 R"(","name":"Ann"})", ""},
      {R"({"name":"Ann","id":"11111111111141118111111111111111","library":[],"future":{"x":[]}})",
       R"({"id":")" P1 R"(","name":"Ann"})"},
      {R"({"id":"{11111111-1111-4111-8111-111111111111}","name":"A","color":null,"skin_color":null,)"
       R"("avatar":null,"profile_key":null,"couch":null})",
       R"({"id":")" P1 R"(","name":"A"})"},
      {R"({"id":"urn:uuid:AAAAAAAA-1111-4111-8111-111111111111","name":"A","couch":0})",
       R"({"id":"aaaaaaaa-1111-4111-8111-111111111111","name":"A","couch":0})"},
      {R"({"id":")" P1 R"(","name":"A","color":"#112233","skin_color":"#445566","avatar":"{\"v\":1}",)"
       R"("library":["a","b"],"profile_key":"0123456789abcdef0123456789abcdef","couch":255})", ""},
      {R"([")" P1 R"(","A"])", R"({"id":")" P1 R"(","name":"A"})"},
  });
  // The library may be absent but not null, and couch is limited to 0 to 255. The malformed ids
  // pin the reason given: eleven digits in the last group are reported as a group length error,
  // whereas "zz" is reported as an invalid character. A list with the id alone is too short, as
  // the name is required too.
  expect_refusals<Player>({
      {R"({"name":"A"})", "missing field `id`"},
      {R"({"id":")" P1 R"(","name":"A","library":null})", "invalid type: null, expected a sequence"},
      {R"({"id":")" P1 R"(","name":"A","couch":256})", "invalid value: integer `256`, expected u8"},
      {R"({"id":")" P1 R"(","name":"A","couch":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"id":"11111111-1111-4111-8111-11111111111","name":"A"})", "UUID parsing failed: invalid group length in group 5: expected 12, found 11"},
      {R"({"id":"11111111-1111-4111-8111-1111111111zz","name":"A"})", "invalid character"},
      {R"({"id":7,"name":"A"})", "UUID"},
      {R"([")" P1 R"("])", "struct Player with 8 elements"},
      {R"(true)", "struct Player"},
  });
}

// Both members are required, so the list form needs two elements as well.
TEST(PresenceJson, RoundTrips) {
  expect_round_trips<PlayerPresence>({
      {R"({"player_id":")" P1 R"(","state":"sleeping"})", ""},
      {R"([")" P1 R"(","warning"])", R"({"player_id":")" P1 R"(","state":"warning"})"},
  });
  // State names are matched by exact case: "Active" is refused though "active" is listed.
  expect_refusals<PlayerPresence>({
      {R"({"player_id":")" P1 R"("})", "missing field `state`"},
      {R"({"player_id":")" P1 R"(","state":"Active"})",
       "unknown variant `Active`, expected one of `active`, `warning`, `sleeping`"},
      {R"([")" P1 R"("])", "struct PlayerPresence with 2 elements"},
  });
}

// The "kind" member selects the occupant and may come after player_id, so the reader cannot depend
// on seeing it first. Writing puts kind first again.
TEST(SeatJson, RoundTripsWithEveryOccupant) {
  // A player_id given for an "ai" occupant is read past and not written back. In the list form the
  // occupant is itself a list, with the kind in front and the id behind it. A null controller is
  // the same as none.
  expect_round_trips<Seat>({
      {R"({"index":0,"occupant":{"kind":"empty"}})", ""},
      {R"({"index":255,"occupant":{"kind":"ai"},"controller":"ordinal:3"})", ""},
      {R"({"index":1,"occupant":{"kind":"local","player_id":")" P1 R"("},"controller":null})",
       R"({"index":1,"occupant":{"kind":"local","player_id":")" P1 R"("}})"},
      {R"({"index":1,"occupant":{"player_id":")" P1 R"(","kind":"remote","x":1}})",
       R"({"index":1,"occupant":{"kind":"remote","player_id":")" P1 R"("}})"},
      {R"({"index":2,"occupant":{"kind":"ai","player_id":")" P1 R"("}})", R"({"index":2,"occupant":{"kind":"ai"}})"},
      {R"([3,["local",")" P1 R"("]])", R"({"index":3,"occupant":{"kind":"local","player_id":")" P1 R"("}})"},
  });
  // Local occupants must name a player. Repeats of kind and of player_id are both refused, even
  // when the two values are equal. The occupant cannot be shortened to the bare string "ai".
  expect_refusals<Seat>({
      {R"({"index":1,"occupant":{"kind":"local"}})", "missing field `player_id`"},
      {R"({"index":1,"occupant":{"kind":"Local","player_id":")" P1 R"("}})",
       "unknown variant `Local`, expected one of `local`, `remote`, `ai`, `empty`"},
      {R"({"index":1,"occupant":{"player_id":")" P1 R"("}})", "missing field `kind`"},
      {R"({"index":1,"occupant":{"kind":"ai","kind":"ai"}})", "duplicate field `kind`"},
      {R"({"index":1,"occupant":{"kind":"local","player_id":")" P1 R"(","player_id":")" P1 R"("}})",
       "duplicate field `player_id`"},
      {R"({"index":1,"occupant":"ai"})", "internally tagged enum SeatOccupant"},
      {R"({"index":256,"occupant":{"kind":"ai"}})", "expected u8"},
      {R"({"occupant":{"kind":"ai"}})", "missing field `index`"},
      {R"([1])", "struct Seat with 3 elements"},
  });
}

// Diagnostics may be missing on input but are always written, filled with zeros, so the shortest
// session text does not come back as it was read.
TEST(SessionJson, RoundTrips) {
  const std::string id = "5e0c1f2a-3b4c-4d5e-8f60-718293a4b5c6";
  const std::string bare = R"({"id":")" + id + R"(","game":"g","phase":"running"})";
  // Expected output for the inputs that give just id, game and phase, whether as an object, as a
  // list or with the id in upper case without hyphens.
  const std::string zeros =
      R"({"id":")" + id + R"(","game":"g","phase":"running","diagnostics":{"active_ms":0,"paused_ms":0,"rounds_reported":0}})";
  // A sample with only its four leading numbers given is written with the other six members at
  // their empty or zero defaults.
  const std::string sample =
      R"({"frames":10,"elapsed_us":20,"slow_frames":1,"max_frame_us":5,"cpu":"","gpu":"","os":"","memory_mib":0,"width":0,"height":0})";
  // Diagnostics are written ahead of progress even if the input had none, following declaration
  // order. Progress 0 survives, whereas a null progress is dropped.
  expect_round_trips<SessionInfo>({
      {bare, zeros},
      {R"({"id":")" + id + R"(","game":"g","phase":"preparing","progress":0,"progress_label":"Loading"})",
       R"({"id":")" + id + R"(","game":"g","phase":"preparing","diagnostics":{"active_ms":0,"paused_ms":0,"rounds_reported":0},"progress":0,"progress_label":"Loading"})"},
      {R"({"id":")" + id + R"(","game":"g","phase":"paused","progress":null,"diagnostics":{"active_ms":1,"paused_ms":2,"rounds_reported":3,"performance":)" + sample + "}}",
       R"({"id":")" + id + R"(","game":"g","phase":"paused","diagnostics":{"active_ms":1,"paused_ms":2,"rounds_reported":3,"performance":)" + sample + "}}"},
      {R"({"id":"5E0C1F2A3B4C4D5E8F60718293A4B5C6","game":"g","phase":"running"})", zeros},
      {R"([")" + id + R"(","g","running"])", zeros},
  });
  // Frames must hold the largest 64-bit value, 18446744073709551615, without rounding, and width
  // the largest 32-bit value, 4294967295. The list form may stop after the four required numbers.
  expect_round_trips<PerformanceSample>({
      {R"({"frames":10,"elapsed_us":20,"slow_frames":1,"max_frame_us":5})", sample},
      {R"({"frames":18446744073709551615,"elapsed_us":1,"slow_frames":0,"max_frame_us":0,"cpu":"M1","gpu":"G","os":"macOS","memory_mib":8,"width":4294967295,"height":1})", ""},
      {R"([10,20,1,5])", sample},
  });
  // A phase by itself is a bare JSON string, not an object.
  expect_round_trips<SessionPhase>({{R"("created")", ""}, {R"("disposed")", ""}, {R"("ready")", ""}});
}

// Progress takes whole numbers up to 255, so 40.5 and 256 are both refused. Diagnostics may be
// left out as a whole, but an object that is present must carry its own required members:
// active_ms alone is reported as lacking paused_ms.
TEST(SessionJson, Refusals) {
  const std::string id = "5e0c1f2a-3b4c-4d5e-8f60-718293a4b5c6";
  expect_refusals<SessionInfo>({
      {R"({"id":")" + id + R"(","game":"g","phase":"running","progress":256})", "expected u8"},
      {R"({"id":")" + id + R"(","game":"g","phase":"running","progress":40.5})", "invalid type: floating point `40.5`, expected u8"},
      {R"({"id":")" + id + R"(","game":"g","phase":"Running"})",
       "unknown variant `Running`, expected one of `created`, `preparing`, `ready`, `running`, `paused`, "
       "`finished`, `disposed`"},
      {R"({"id":")" + id + R"(","game":"g","phase":"stopped"})", "unknown variant `stopped`"},
      {R"({"id":")" + id + R"(","game":"g"})", "missing field `phase`"},
      {R"([")" + id + R"(","g"])", "struct SessionInfo with 6 elements"},
      {R"({"id":")" + id + R"(","game":"g","phase":"running","diagnostics":{"active_ms":0}})", "missing field `paused_ms`"},
  });
  // Width 4294967296 is one past the 32-bit range. The text members default to empty when absent,
  // yet a null is refused.
  expect_refusals<PerformanceSample>({
      {R"({"elapsed_us":20})", "missing field `frames`"},
      {R"({"frames":1,"elapsed_us":20,"slow_frames":1,"max_frame_us":5,"width":4294967296})", "expected u32"},
      {R"({"frames":1,"elapsed_us":20,"slow_frames":1,"max_frame_us":5,"cpu":null})", "expected a string"},
      {R"([1,2,3])", "struct PerformanceSample with 10 elements"},
  });
  // The message names the full count of 4, although an object with only the three leading members
  // is accepted elsewhere.
  expect_refusals<SessionDiagnostics>({{R"([1,2])", "struct SessionDiagnostics with 4 elements"}});
}

// The tree form sorts members by name, so diagnostics comes first and id third. Unset progress is
// left out here as in the direct form.
TEST(SessionJson, ValueTreeIsAlphabetical) {
  SessionInfo info{.id = *SessionId::parse("5e0c1f2a-3b4c-4d5e-8f60-718293a4b5c6"), .game = "g",
                   .phase = SessionPhase::Running};
  EXPECT_EQ(json::to_compact(to_value(info)),
            R"({"diagnostics":{"active_ms":0,"paused_ms":0,"rounds_reported":0},"game":"g",)"
            R"("id":"5e0c1f2a-3b4c-4d5e-8f60-718293a4b5c6","phase":"running"})");
  EXPECT_EQ(json::to_compact(to_value(SessionPhase::Finished)), R"("finished")");
}

// Two fresh ids must differ from each other and from the default id. Characters 14 and 19 of the
// text are where a UUID keeps its version and variant: a random id has "4" at 14 and one of 8, 9,
// a or b at 19.
TEST(SessionJson, FreshIdsAreVersionFour) {
  const SessionId a = SessionId::new_id();
  const SessionId b = SessionId::new_id();
  EXPECT_NE(a, b);
  const std::string text = a.to_string();
  // 32 hex digits plus 4 hyphens. The fatal check guards the index accesses that follow.
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[8], '-');
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_NE(a, SessionId{});
}

// Playlist numbers are read as doubles and then turned into unsigned integers, so 2.0, 3e0 and -0
// are accepted, unlike the u8 members elsewhere. The price is precision: 9007199254740993 is 2^53
// + 1, which a double cannot hold, and comes back as 9007199254740992.
TEST(PlaylistJson, RoundTrips) {
  // An input of 2^64, 18446744073709551616, is accepted and clamped to the largest 64-bit value.
  // Rereading that maximum rounds up to 2^64 and clamps again, so the second read still equals the
  // first. Queued is always written, while current appears only when set, including when it is 0.
  expect_round_trips<PlaylistSnapshot>({
      {R"({"entries":[]})", R"({"entries":[],"queued":0})"},
      {R"({"entries":[],"current":null})", R"({"entries":[],"queued":0})"},
      {R"({"entries":[],"queued":2.0})", R"({"entries":[],"queued":2})"},
      {R"({"entries":[],"queued":-0})", R"({"entries":[],"queued":0})"},
      {R"({"entries":[],"queued":3e0})", R"({"entries":[],"queued":3})"},
      {R"({"entries":[],"current":0.0})", R"({"entries":[],"current":0,"queued":0})"},
      {R"({"entries":[],"queued":18446744073709551616})", R"({"entries":[],"queued":18446744073709551615})"},
      {R"({"entries":[],"queued":9007199254740993})", R"({"entries":[],"queued":9007199254740992})"},
      {R"({"entries":[{"game":"a","title":"A","art":"x"},{"game":"b","title":"B"}],"current":0,"queued":1})",
       R"({"entries":[{"game":"a","title":"A"},{"game":"b","title":"B"}],"current":0,"queued":1})"},
      {R"([[["a","A"]],null,1])", R"({"entries":[{"game":"a","title":"A"}],"queued":1})"},
      {R"([[]])", R"({"entries":[],"queued":0})"},
  });
  // The number must be whole, not negative and no greater than 2^64. 2e19 is already above that
  // limit, which is about 1.8e19, and the message prints it without an exponent. Null is refused
  // for queued, although it means "none" for current.
  expect_refusals<PlaylistSnapshot>({
      {R"({"entries":[],"queued":null})", "expected f64"},
      {R"({"entries":[],"queued":2.5})", "expected a whole number, got 2.5"},
      {R"({"entries":[],"queued":-1})", "expected a whole number, got -1"},
      {R"({"entries":[],"queued":1e20})", "expected a whole number, got 100000000000000000000"},
      {R"({"entries":[],"queued":2e19})", "expected a whole number, got 20000000000000000000"},
      {R"({"entries":[],"current":"1"})", "invalid type"},
      {R"({"current":1})", "missing field `entries`"},
      {R"({"entries":[{"game":"a"}]})", "missing field `title`"},
      {R"([])", "struct PlaylistSnapshot with 3 elements"},
      {R"([[],null,0,1])", "trailing characters"},
  });
  expect_refusals<PlaylistEntry>({{R"(["a"])", "struct PlaylistEntry with 2 elements"}});
  // A fraction fails with its own message about whole numbers, so the text must not also carry the
  // general "invalid type" wording.
  const auto whole = read_json<PlaylistSnapshot>(R"({"entries":[],"queued":2.5})");
  EXPECT_EQ(whole.error().display().find("invalid type"), std::string::npos);
}

// Reading with path tracking adds the place of the failure to the error. The second entry lacks
// its title, and positions count from zero, so the path contains entries[1].
TEST(PlaylistJson, ValueTreeAndPathTracking) {
  PlaylistSnapshot p{.entries = {{"a", "A"}}, .current = 0, .queued = 1};
  EXPECT_EQ(json::to_compact(to_value(p)), R"({"current":0,"entries":[{"game":"a","title":"A"}],"queued":1})");
  const auto bad = read_json_tracking_path<PlaylistSnapshot>(R"({"entries":[{"game":"a","title":"A"},{"game":"b"}]})");
  // An error can only be asked for when the read failed, so this check has to stop the test first.
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().display().find("entries[1]"), std::string::npos) << bad.error().display();
}

// Several records share this test, which covers the vote, the installs and the music. Votes are
// pairs of player id and choice written as two-element lists, and they keep their order. A missing
// "open" reads as false and is written out.
TEST(VoteInstallsMusicJson, RoundTrips) {
  expect_round_trips<VoteSnapshot>({
      {R"({"positions":[]})", R"({"open":false,"positions":[]})"},
      {R"({"open":true,"positions":[[")" P1 R"(","next_game"],[")" P2 R"(","quit"]],"decided":null})",
       R"({"open":true,"positions":[[")" P1 R"(","next_game"],[")" P2 R"(","quit"]]})"},
      {R"({"open":false,"positions":[],"decided":"replay"})", ""},
      {R"([true,[]])", R"({"open":true,"positions":[]})"},
  });
  // A pair with one or three elements is refused; the expected "2" is the length the error must
  // mention. Only positions is required in the object form, but a list must reach it, so [true] is
  // too short.
  expect_refusals<VoteSnapshot>({
      {R"({"open":true})", "missing field `positions`"},
      {R"({"positions":[[")" P1 R"("]]})", "2"},
      {R"({"positions":[[")" P1 R"(","skip","x"]]})", "2"},
      {R"({"positions":[[")" P1 R"(","Replay"]]})", "unknown variant `Replay`, expected one of `replay`, `skip`, `next_game`, `quit`"},
      {R"({"positions":[[5,"skip"]]})", "UUID"},
      {R"([true])", "struct VoteSnapshot with 3 elements"},
  });
  // Percent 0 is written and differs from no percent at all, which is left out. Null for percent's
  // neighbour label also means none.
  expect_round_trips<InstallStatus>({
      {R"({"game":"g","title":"G","state":"downloading","percent":0})", ""},
      {R"({"game":"g","title":"G","state":"queued"})", ""},
      {R"({"label":"disk full","state":"failed","title":"G","game":"g"})",
       R"({"game":"g","title":"G","state":"failed","label":"disk full"})"},
      {R"({"game":"g","title":"G","state":"extracting","percent":100,"label":null})",
       R"({"game":"g","title":"G","state":"extracting","percent":100})"},
      {R"(["g","G","installed"])", R"({"game":"g","title":"G","state":"installed"})"},
  });
  // Percent is read as a u8, so 256, -1 and 50.5 are refused by type. The list form needs game,
  // title and state.
  expect_refusals<InstallStatus>({
      {R"({"game":"g","title":"G","state":"queued","percent":256})", "expected u8"},
      {R"({"game":"g","title":"G","state":"queued","percent":-1})", "expected u8"},
      {R"({"game":"g","title":"G","state":"queued","percent":50.5})", "expected u8"},
      {R"(["g","G"])", "struct InstallStatus with 5 elements"},
  });
  // An empty artist is dropped on writing and restored as empty on reading, so both texts stand
  // for the same value.
  expect_round_trips<NowPlaying>({
      {R"({"title":"T","artist":"","playing":true,"source":"Music"})", R"({"title":"T","playing":true,"source":"Music"})"},
      {R"({"title":"T","artist":"A","playing":false,"source":"Spotify"})", ""},
      {R"(["T","",true,"Music"])", R"({"title":"T","playing":true,"source":"Music"})"},
  });
  // The list form cannot skip the artist: in ["T",true,"Music"] the second place belongs to it,
  // and true is not a string. Null is not a substitute for empty text either.
  expect_refusals<NowPlaying>({
      {R"({"title":"T","artist":null,"playing":true,"source":"Music"})", "invalid type: null, expected a string"},
      {R"(["T",true,"Music"])", "expected a string"},
  });
  expect_round_trips<MediaAction>({{R"("resume")", ""}, {R"("previous_track")", ""}});
  expect_refusals<MediaAction>({
      {R"("pause")", "unknown variant `pause`, expected one of `play_pause`, `next_track`, `previous_track`, `resume`"}});
  // Each install state goes in through the JSON reader and out through the value tree, so the two
  // name tables have to agree. A name missing from the reader would leave nothing to dereference
  // here.
  for (const char* state : {"queued", "downloading", "verifying", "extracting", "installed", "failed"}) {
    const InstallState s = *read_json<InstallState>(fmt::format(R"("{}")", state));
    EXPECT_EQ(json::to_compact(to_value(s)), fmt::format(R"("{}")", state));
  }
}

// Confirm_leave is written even when false, unlike the optional flags of other records, and chords
// is written even when empty. In the list row, null holds the place of the absent player and the
// chord is a nested three-element list.
TEST(RoomJson, RoundTrips) {
  expect_round_trips<BackMenu>({
      {R"({"controller":"ordinal:1","chords":[]})", R"({"controller":"ordinal:1","chords":[],"confirm_leave":false})"},
      {R"({"controller":"c","player":")" P1 R"(","chords":[{"button":"lb","action":"previous","label":"Previous: Golf"},)"
       R"({"button":"b","action":"leave","label":"Press B again to leave"}],"confirm_leave":true})", ""},
      {R"(["c",null,[["rb","next","Next: X"]]])",
       R"({"controller":"c","chords":[{"button":"rb","action":"next","label":"Next: X"}],"confirm_leave":false})"},
  });
  // Position decides the type in the list form: the second place is the player, so ["c",[]] fails
  // as a bad UUID, not as missing chords. ["c",null] gets past the player and then ends before the
  // required chords. Button and action names are separate sets, both matched by exact case.
  expect_refusals<BackMenu>({
      {R"({"controller":"c"})", "missing field `chords`"},
      {R"({"controller":"c","chords":[{"button":"RB","action":"next","label":"x"}]})",
       "unknown variant `RB`, expected one of `rb`, `lb`, `b`"},
      {R"({"controller":"c","chords":[{"button":"rb","action":"skip","label":"x"}]})",
       "unknown variant `skip`, expected one of `next`, `previous`, `leave`"},
      {R"(["c",[]])", "expected a formatted UUID string"},
      {R"(["c",null])", "struct BackMenu with 4 elements"},
      {R"({"controller":"c","chords":[["rb","next"]]})", "struct BackChord with 3 elements"},
  });
  expect_round_trips<GameIssue>({{R"({"game":"g","kind":"exited_unexpectedly"})", ""}, {R"(["g","startup_timeout"])", R"({"game":"g","kind":"startup_timeout"})"}});
  // An unknown kind is refused with the list of accepted names, of which `failed_to_start` must be
  // one.
  expect_refusals<GameIssue>({{R"(["g"])", "struct GameIssue with 2 elements"}, {R"({"game":"g","kind":"crashed"})", "`failed_to_start`"}});
  // Activity ids use the full unsigned 64-bit range and are read exactly: 18446744073709551615
  // returns unchanged instead of passing through a double. A null game is the same as none.
  expect_round_trips<ActivityEntry>({
      {R"({"id":0,"at":0,"kind":"joined","text":"Ann joined"})", ""},
      {R"({"id":18446744073709551615,"at":1700000000,"kind":"action","text":"t","game":"g"})", ""},
      {R"({"game":null,"text":"t","kind":"round","at":1,"id":2})", R"({"id":2,"at":1,"kind":"round","text":"t"})"},
      {R"([1,2,"game_started","t"])", R"({"id":1,"at":2,"kind":"game_started","text":"t"})"},
  });
  // These ids are stricter than the playlist numbers: 2^64 is refused here but clamped there. The
  // list form has to reach text, its fourth element; only the game after it may be left out.
  expect_refusals<ActivityEntry>({
      {R"({"id":-1,"at":0,"kind":"joined","text":"t"})", "id"},
      {R"({"id":1.5,"at":0,"kind":"joined","text":"t"})", "id"},
      {R"({"id":18446744073709551616,"at":0,"kind":"joined","text":"t"})", "id"},
      {R"({"id":1,"at":0,"kind":"vote","text":"t"})", "unknown variant `vote`"},
      {R"([1,2,"round"])", "struct ActivityEntry with 5 elements"},
  });
}

// Sorting puts "at" and "game" ahead of "id", and an entry without a game has no such member.
TEST(RoomJson, ValueTrees) {
  const std::vector<ActivityEntry> log{{.id = 1, .at = 5, .kind = ActivityKind::Setting, .text = "t", .game = "g"},
                                       {.id = 2, .at = 6, .kind = ActivityKind::Left, .text = "u"}};
  EXPECT_EQ(json::to_compact(to_value(log)),
            R"([{"at":5,"game":"g","id":1,"kind":"setting","text":"t"},{"at":6,"id":2,"kind":"left","text":"u"}])");
  const GameIssue issue{"g", GameIssueKind::ExitedUnexpectedly};
  // Tree and direct form can be compared as equal text here because game and kind are already in
  // alphabetical order. For a record such as ActivityEntry, which is written with id first, the
  // two would differ.
  EXPECT_EQ(json::to_compact(to_value(issue)), write_json(issue));
  EXPECT_EQ(json::to_compact(to_value(ActivityKind::GameStarted)), R"("game_started")");
  EXPECT_EQ(json::to_compact(to_value(GameIssueKind::FailedToStart)), R"("failed_to_start")");
}

// A lobby's current flag is written only when true, so an explicit false disappears.
TEST(LobbyControllerJson, RoundTrips) {
  expect_round_trips<LobbyChoice>({
      {R"({"id":"lobby","title":"Lobby"})", ""},
      {R"({"id":"lobby","title":"Lobby","current":false})", R"({"id":"lobby","title":"Lobby"})"},
      {R"({"id":"lobby","title":"Lobby","current":true})", ""},
      {R"(["l","L",true])", R"({"id":"l","title":"L","current":true})"},
  });
  expect_refusals<LobbyChoice>({{R"({"id":"lobby"})", "missing field `title`"}, {R"(["l"])", "struct LobbyChoice with 3 elements"}, {R"(1)", "struct LobbyChoice"}});
  // Axes cover the signed 16-bit range, and the sample row touches both ends, -32768 and 32767.
  // Buttons fill 32 bits, up to 4294967295. Zeros are written out in full, since all three members
  // are required on reading; the unknown "at" is dropped.
  expect_round_trips<ControllerState>({
      {R"({"controller":"ordinal:0","axes":[0,0,0,0,0,0],"buttons":0})", ""},
      {R"({"at":5,"controller":"c","axes":[-32768,32767,0,-32767,0,32767],"buttons":4294967295})",
       R"({"controller":"c","axes":[-32768,32767,0,-32767,0,32767],"buttons":4294967295})"},
      {R"(["c",[1,2,3,4,5,6],64])", R"({"controller":"c","axes":[1,2,3,4,5,6],"buttons":64})"},
  });
  // The axes list must have exactly six numbers, so both five and seven are refused. Values one
  // step outside the range, 32768 and -32769, are refused instead of wrapped or clamped, and so
  // are -1 and 4294967296 for buttons.
  expect_refusals<ControllerState>({
      {R"({"controller":"c","axes":[0,0,0,0,0],"buttons":0})", "6"},
      {R"({"controller":"c","axes":[0,0,0,0,0,0,0],"buttons":0})", "6"},
      {R"({"controller":"c","axes":[32768,0,0,0,0,0],"buttons":0})", "32768"},
      {R"({"controller":"c","axes":[-32769,0,0,0,0,0],"buttons":0})", "-32769"},
      {R"({"controller":"c","axes":[0,0,0,0,0,0],"buttons":-1})", "expected u32"},
      {R"({"controller":"c","axes":[0,0,0,0,0,0],"buttons":4294967296})", "expected u32"},
      {R"({"controller":"c","axes":[0,0,0,0,0,0]})", "missing field `buttons`"},
      {R"(["c",[0,0,0,0,0,0]])", "struct ControllerState with 3 elements"},
  });
}

}  // namespace
}  // namespace joviad::protocol
