/*
 * Checks how a party snapshot is turned into the JSON views a phone sees, and how a phone's
 * playlist edit travels back to the daemon. The view tests build a party in memory and compare
 * compact JSON text, so member order and nulls count as well as values. The settings tests reuse
 * one declared set of settings and change the party's sessions around it. The last test runs edits
 * against a scripted daemon and checks both the result and the message that the daemon was sent.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "joviad/local_web/discovery/discovery.hpp"
#include "joviad/local_web/server/state.hpp"
#include "joviad/local_web/settings/settings_controls.hpp"
#include "joviad/protocol/codecs/codecs.hpp"
#include "joviad/protocol/messages/client.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "scripted_daemon.hpp"
#include "test_support/eventually.hpp"

namespace joviad::local_web {
namespace {

using namespace protocol;

// Dereferences the parse result unchecked, so it may be given only well-formed ids.
PlayerId player(std::string_view text) { return *PlayerId::parse(text); }
const PlayerId kAda = player("11111111-2222-4333-8444-555555555555");
const SessionId kSession = *SessionId::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// Builds a shelf entry; passing false for launch leaves the launch spec unset, so whatever makes
// such a game selectable must come from elsewhere in the party.
GameMeta game(std::string id, bool launch = true, std::uint8_t min_players = 1) {
  GameMeta meta{.id = std::move(id), .title = "T", .min_players = min_players};
  if (launch) meta.launch = LaunchSpec{.command = "run"};
  return meta;
}

// The game entries as "id:state:selectable:percent" in list order.
std::string games_of(const PartySnapshot& party) {
  std::string out;
  // The view is held in a local because the loop walks an array that lives inside it.
  auto view = discovery::snapshot(party);
  for (const auto& entry : view["games"].as_array()) {
    // Each entry must carry a percent member, null when there is no progress, because the lookup
    // is dereferenced without a check.
    const auto& percent = *entry.find("percent");
    out += entry.find("id")->as_string() + ":" + entry.find("state")->as_string() + ":" +
           (entry.find("selectable")->as_bool() ? "y" : "n") + ":" + (percent.is_null() ? "-" : json::to_compact(percent)) +
           " ";
  }
  return out;
}

TEST(Discovery, AnEmptyPartyHasNoGamesAndNulls) {
  // Parts without data are present as null or as empty lists, so a reader can count on the same
  // members for an empty party.
  EXPECT_EQ(json::to_compact(discovery::snapshot(PartySnapshot{})),
            R"({"acknowledged":null,"commands":null,"controls":null,"current":null,"games":[],"next":null,)"
            R"("playlist":{"entries":[],"queued":0},"session":null})");
  // The acknowledged member repeats the selection id passed as the second argument.
  EXPECT_EQ(json::to_compact(discovery::snapshot(PartySnapshot{}, "sel-1")["acknowledged"]), R"("sel-1")");
}

// Library games come first, in library order, and games known only from their installs follow. The
// single party below covers a different source of state with nearly each entry.
TEST(Discovery, GameStatesFollowTheirInstallsSessionsAndIssues) {
  PartySnapshot party;
  // One seated player decides the minimum-players cases: "down" needs one and is selectable while
  // downloading, whereas "big" needs three and is not, though both stand at 40 percent.
  party.seats = {Seat{.index = 0, .occupant = SeatOccupant::local(kAda)}};
  party.library = {game("ready"),       game("failed"),  game("down", false), game("big", false, 3),
                   game("warming", false), game("warm", false), game("played"),  game("nothing", false),
                   game("wired", false)};
  // "extra" is not in the library and has two records. It is listed once, as queued, so the first
  // record decides and the later failure adds nothing.
  party.installs = {
      {.game = "failed", .state = InstallState::Failed, .label = "HTTP 404"},
      {.game = "down", .state = InstallState::Downloading, .percent = 40},
      {.game = "big", .state = InstallState::Downloading, .percent = 40},
      {.game = "warming", .state = InstallState::Installed},
      {.game = "extra", .state = InstallState::Queued},
      {.game = "extra", .state = InstallState::Failed},
  };
  // "wired" has neither a launch spec nor an install; being connected is what makes it available,
  // where "nothing" ends up unavailable.
  party.connected_games = {"wired"};
  party.warming = PlaylistEntry{.game = "warming"};
  // The 80 shown for "warm" comes from its session's progress, as the game has no install record.
  party.warm_session = SessionInfo{.game = "warm", .phase = SessionPhase::Ready, .progress = 80};
  party.active_session = SessionInfo{.id = kSession, .game = "played"};
  // The issue turns "played" into stopped although its session is still the active one, and it
  // stays selectable.
  party.game_issues = {GameIssue{.game = "played", .kind = GameIssueKind::Closed}};
  EXPECT_EQ(games_of(party),
            "ready:available:y:- failed:available:y:- down:downloading:y:40 big:downloading:n:40 "
            "warming:installed:y:- warm:ready:n:80 played:stopped:y:- nothing:unavailable:n:- wired:available:y:- "
            "extra:queued:y:- ");
  auto view = discovery::snapshot(party);
  // Index 1 is "failed" in library order. It has a launch spec, so it stays available after the
  // failed download, and its label "HTTP 404" becomes the hint about reaching the download.
  const auto& failed = view["games"].as_array()[1];
  EXPECT_EQ(json::to_compact(failed),
            R"({"failure":"The download could not be reached. Check the host's connection, then retry.",)"
            R"("id":"failed","issue":null,"percent":null,"selectable":true,"state":"available"})");
  // Index 6 is "played", whose issue is passed through as an object.
  EXPECT_EQ(json::to_compact(view["games"].as_array()[6]["issue"]), R"({"game":"played","kind":"closed"})");
  EXPECT_EQ(view["games"].as_array()[9].find("issue"), nullptr);  // install-only entries have none
  // The current game is the active session's.
  EXPECT_EQ(json::to_compact(view["current"]), R"("played")");
  // Both a warming entry and a warm session are set here, and the warming entry is the one named
  // as next.
  EXPECT_EQ(json::to_compact(view["next"]), R"("warming")");
}

// With no active session the warm session's game supplies the commands. As soon as another game is
// active, the warm game's commands are withheld and the member is null.
TEST(Discovery, CommandsComeFromTheActiveSessionOnly) {
  PartySnapshot party;
  party.warm_session = SessionInfo{.game = "warm"};
  party.commands = {GameCommands{.game = "warm", .description = "Ask", .examples = {"go"}, .mcp = "/x"}};
  // The mcp value set above does not appear in the view.
  EXPECT_EQ(json::to_compact(discovery::snapshot(party)["commands"]),
            R"({"description":"Ask","examples":["go"],"game":"warm"})");
  party.active_session = SessionInfo{.game = "other"};
  EXPECT_TRUE(discovery::snapshot(party)["commands"].is_null());
}

// Matching ignores letter case, and order matters: the first text holds both "SPACE" and "HTTP"
// and gets the disk hint. An empty error and a missing one both get the general hint.
TEST(Discovery, FailureHintsByTheFirstMatchingWords) {
  const std::pair<std::optional<std::string>, std::string_view> cases[] = {
      {"No SPACE left; HTTP", "Free some disk space on the host, then retry."},
      {"os error 28", "Free some disk space on the host, then retry."},
      {"SHA256 mismatch", "The download could not be verified. Retry to fetch a fresh copy."},
      {"request Timed Out", "The download could not be reached. Check the host's connection, then retry."},
      {"", "The game could not be installed. Retry the download."},
      {std::nullopt, "The game could not be installed. Retry the download."},
  };
  for (const auto& [error, hint] : cases) EXPECT_EQ(discovery::failure_hint(error), hint) << error.value_or("none");
}

// Declares two party settings and one per-player setting, with a value for each party setting and
// a "hat" value for Ada alone.
GameSettings declared() {
  GameSettings settings{.game = "g", .revision = 3, .can_undo = true};
  settings.specs = {
      SettingSpec{.key = "rounds", .label = "Rounds", .kind = {SettingKind::Number{.default_ = 3, .min = -5, .max = 9}}},
      SettingSpec{.key = "mode", .label = "Mode", .description = "How", .kind = {SettingKind::Choice{.default_ = "fast", .options = {}}}},
      SettingSpec{.key = "hat", .label = "Hat", .kind = {SettingKind::Toggle{}}, .scope = SettingScope::Player},
  };
  // Both party settings need a value here, because controls are withheld when one is missing.
  settings.values = {{"rounds", SettingValue::number(-2)}, {"mode", SettingValue::choice("fast")}};
  settings.players[kAda] = {{"hat", SettingValue::toggle(true)}};
  return settings;
}

// Party controls need either a game asked for by name or an active session whose game is
// connected.
TEST(SettingsControls, PartyControlsForTheSessionOrAWaitingGame) {
  PartySnapshot party;
  party.settings = {declared()};
  EXPECT_FALSE(settings::controls_for(party, std::nullopt));
  // The "hat" setting is absent because its scope is the player, and members come out in key
  // order, so "mode" precedes "rounds".
  const std::string items =
      R"("settings":{"mode":{"applies":"See game description","description":"How","kind":"choice","label":"Mode",)"
      R"("options":[],"value":"fast"},"rounds":{"applies":"See game description","description":"","integer":true,)"
      R"("kind":"number","label":"Rounds","max":9,"min":-5,"value":-2}})";
  // Asked for by name without a session, the game gets the all-zero instance id and a waiting
  // flag.
  EXPECT_EQ(json::to_compact(*settings::controls_for(party, "g")),
            R"({"can_undo":true,"game":"g","instance":"00000000-0000-0000-0000-000000000000","revision":3,)" + items +
                R"(,"waiting":true})");
  party.active_session = SessionInfo{.id = kSession, .game = "g"};
  EXPECT_FALSE(settings::controls_for(party, std::nullopt));  // not connected yet
  party.connected_games = {"g"};
  // With a connected session the instance is the session's id and the waiting member is left out.
  EXPECT_EQ(json::to_compact(*settings::controls_for(party, std::nullopt)),
            R"({"can_undo":true,"game":"g","instance":")" + kSession.to_string() + R"(","revision":3,)" + items + "}");
  // A party value missing: no partial controls.
  party.settings[0].values.erase("mode");
  EXPECT_FALSE(settings::controls_for(party, std::nullopt));
}

TEST(SettingsControls, PlayerControlsOnlyForAPlayerWithValues) {
  PartySnapshot party;
  party.settings = {declared()};
  // The library entry supplies the title shown in the player's controls.
  party.library = {GameMeta{.id = "g", .title = "Game"}};
  EXPECT_FALSE(settings::player_controls(party, "g", kAda));  // no session of the game
  // A warm session is enough for player controls, and it also supplies the game when none is
  // named.
  party.warm_session = SessionInfo{.game = "g"};
  EXPECT_EQ(json::to_compact(*settings::player_controls(party, std::nullopt, kAda)),
            R"({"game":"g","settings":{"hat":{"applies":"See game description","description":"","kind":"toggle",)"
            R"("label":"Hat","value":true}},"title":"Game"})");
  // This player has no stored values, so there are no controls, even though the game has a
  // session.
  EXPECT_FALSE(settings::player_controls(party, "g", player("99999999-2222-4333-8444-555555555555")));
}

// Makes one entry per letter, so "abc" becomes three games in that order with queued set to 3.
PlaylistSnapshot playlist_of(std::string_view games) {
  PlaylistSnapshot playlist{.queued = games.size()};
  for (char g : games) playlist.entries.push_back({.game = std::string(1, g), .title = "T"});
  return playlist;
}

// Ada on seat 0 with the playlist "abc", in a message of the given kind.
template <class Message>
std::string party_message(std::string_view games) {
  // Works for any message with a party member, which lets the welcome and the later party_state be
  // built alike.
  Message message;
  message.party.seats = {Seat{.index = 0, .occupant = SeatOccupant::local(kAda)}};
  message.party.playlist = playlist_of(games);
  return ServerMessage(std::move(message)).to_json();
}

// An edit succeeds only when the daemon's next party shows the expected result. The other cases
// are either refused by the daemon after sending or turned down before anything is sent.
TEST(DiscoveryApply, PlaylistEditsGoThroughThePlaylistMove) {
  using namespace std::chrono_literals;
  // An edit carries the playlist it was made against, in this form, so that a stale one can be
  // told from a current one.
  const std::string seen = json::to_compact(json::to_value(playlist_of("abc")));
  // Moving index 0 to 2 turns "abc" into "bca", and removing index 1 below leaves "ac"; the
  // scripted replies show just these orders.
  const std::string moved = ClientMessage(client::MovePlaylistEntry{playlist_of("abc"), 0, 2}).to_json();
  const std::string removed = ClientMessage(client::RemovePlaylistEntry{playlist_of("abc"), 1}).to_json();
  struct Case {
    std::string name;
    std::string edit;
    std::uint8_t seat;
    std::string after;  // the daemon's next message after its welcome
    bool carried_out;
    std::string sent;  // what the daemon is sent; empty: nothing
  };
  // Most refused edits are paired with a reply that looks like success, so they must fail by the
  // check before sending and not for want of confirmation. The stale case expects "ab" while the
  // daemon holds "abc"; the out-of-range case starts from 3 when the indexes end at 2; the seat
  // case claims seat 1 while Ada sits on 0. The removal is written by position, the others by
  // name.
  const Case cases[] = {
      {"move", R"({"expected":)" + seen + R"(,"from":0,"to":2})", 0, party_message<server::PartyState>("bca"), true,
       moved},
      {"removal", "[" + seen + ",1,null,true]", 0, party_message<server::PartyState>("ac"), true, removed},
      {"refused by the daemon", R"({"expected":)" + seen + R"(,"from":0,"to":2})", 0,
       R"({"type":"error","message":"playlist changed"})", false, moved},
      {"stale expected", R"({"expected":)" + json::to_compact(json::to_value(playlist_of("ab"))) + R"(,"from":0,"to":1})",
       0, party_message<server::PartyState>("ba"), false, ""},
      {"index out of range", R"({"expected":)" + seen + R"(,"from":3,"to":0})", 0,
       party_message<server::PartyState>("abc"), false, ""},
      {"neither move nor removal", R"({"expected":)" + seen + R"(,"from":0})", 0,
       party_message<server::PartyState>("bc"), false, ""},
      {"not a move request", R"({"from":0,"to":2})", 0, party_message<server::PartyState>("bca"), false, ""},
      {"not an object", R"("up")", 0, party_message<server::PartyState>("bca"), false, ""},
      {"seat of someone else", R"({"expected":)" + seen + R"(,"from":0,"to":2})", 1,
       party_message<server::PartyState>("bca"), false, ""},
  };
  // Each case gets its own daemon and state, so messages received in one cannot be counted in
  // another.
  for (const auto& c : cases) {
    test_daemon::ScriptedDaemon daemon({party_message<server::Welcome>("abc"), c.after});
    SharedState state(ServerState::fresh(daemon.addr(), ""));
    // The game is not on the shelf at all: edits do not consult it.
    cloud::Selection selection{.edit = *json::parse(c.edit),
                               .id = "s1",
                               .game = "nowhere",
                               .seat = {.index = c.seat, .player = kAda.to_string(), .revision = 0},
                               .expires = 1};
    EXPECT_EQ(daemon.run(discovery::apply(state, daemon.addr(), "", std::move(selection), 6s)), c.carried_out)
        << c.name;
    // What was sent arrives on the daemon's own thread.
    std::vector<std::string> sent;
    // When a message is due, this polls for up to 5 s. When none is due, the 200 ms is the time
    // given for a wrongly sent one to show up. The outcome is left to the comparison below.
    test_support::eventually([&] { return !(sent = daemon.received()).empty(); }, c.sent.empty() ? 200ms : 5s);
    EXPECT_EQ(sent, c.sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.sent}) << c.name;
  }
  // The caller's limit bounds the edit too: a daemon that never confirms
  // is given up on when it passes, not after the playlist move's own 6 s.
  test_daemon::ScriptedDaemon silent({party_message<server::Welcome>("abc"), "wait"});
  SharedState state(ServerState::fresh(silent.addr(), ""));
  cloud::Selection selection{.edit = *json::parse(R"({"expected":)" + seen + R"(,"from":0,"to":2})"),
                             .id = "s1",
                             .game = "a",
                             .seat = {.index = 0, .player = kAda.to_string(), .revision = 0}};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(silent.run(discovery::apply(state, silent.addr(), "", std::move(selection), 1500ms)));
  // The limit passed is 1500 ms. A bound of 4 s leaves room for a slow machine yet stays below 6
  // s, so falling back to the longer limit would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace joviad::local_web
