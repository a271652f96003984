/*
 * Checks the parts of the cloud bridge that can be tried without a server: reading its settings
 * from the environment, building hub addresses, the binding rules for players and profiles, and
 * the strict reading of the cloud's JSON records. Most tests hand a literal input to a function
 * and compare the result, or the start of its error text. The binding tests fill a ServerState by
 * hand and look at what the call returned and what it changed in that state. Nothing but constants
 * is shared between tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "joviad/cloud_bridge/bridge.hpp"
#include "joviad/local_web/server/state.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "log/capture.hpp"

namespace joviad::local_web::cloud {
namespace {

using protocol::PlayerId;

// Dereferences the parse result unchecked, so it may be given well-formed ids only.
PlayerId player(std::string_view text) { return *PlayerId::parse(text); }

const PlayerId kA = player("11111111-1111-4111-8111-111111111111");
const PlayerId kB = player("22222222-2222-4222-8222-222222222222");

// The returned lookup owns the map, so it stays usable after the caller's argument is gone. A
// missing name gives none, which differs from a name set to the empty text.
platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

// One trailing slash is dropped and the host keeps its letter case. JOVIAD_OFFLINE turns the
// bridge off for exactly "1"; "true", "1 " and the empty text leave it on.
TEST(BridgeConfigured, AcceptsOnlyABareHttpsOrigin) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> origin;  // none: no bridge
    // Whether the address is reported as unusable. An unset or empty address, or the offline
    // switch, gives no bridge without a word in the log.
    bool warns;
  };
  const Case cases[] = {
      {{}, std::nullopt, false},
      {{{"JOVIAD_CLOUD_URL", "https://Cloud.Test:8443/"}}, "https://Cloud.Test:8443", false},
      {{{"JOVIAD_CLOUD_URL", "https://cloud.test"}, {"JOVIAD_OFFLINE", "1"}}, std::nullopt, false},
      {{{"JOVIAD_CLOUD_URL", "https://cloud.test"}, {"JOVIAD_OFFLINE", "true"}}, "https://cloud.test", false},
      {{{"JOVIAD_CLOUD_URL", "https://cloud.test"}, {"JOVIAD_OFFLINE", "1 "}}, "https://cloud.test", false},
      {{{"JOVIAD_CLOUD_URL", "https://cloud.test"}, {"JOVIAD_OFFLINE", ""}}, "https://cloud.test", false},
      {{{"JOVIAD_CLOUD_URL", ""}}, std::nullopt, false},
      {{{"JOVIAD_CLOUD_URL", "\xff"}}, std::nullopt, false},  // not Unicode: unset
      {{{"JOVIAD_CLOUD_URL", "cloud.test"}}, std::nullopt, true},  // no URL at all: a typo is told too
      {{{"JOVIAD_CLOUD_URL", "http://cloud.test"}}, std::nullopt, true},
      {{{"JOVIAD_CLOUD_URL", "https://cloud.test/api"}}, std::nullopt, true},
      {{{"JOVIAD_CLOUD_URL", "https://cloud.test/?x"}}, std::nullopt, true},
      {{{"JOVIAD_CLOUD_URL", "https://cloud.test?"}}, std::nullopt, true},
      {{{"JOVIAD_CLOUD_URL", "https://cloud.test#"}}, std::nullopt, true},
      {{{"JOVIAD_CLOUD_URL", "https://ada@cloud.test"}}, std::nullopt, true},
      {{{"JOVIAD_CLOUD_URL", "https://:pw@cloud.test"}}, std::nullopt, true},
      {{{"JOVIAD_CLOUD_URL", "https://cloud.test//"}}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // A fresh sink for each case, so the line counts below belong to that case alone.
    logging::CaptureSink capture;
    auto bridge = Bridge::configured(env_of(c.env), {});
    const std::string label = c.env.contains("JOVIAD_CLOUD_URL") ? c.env.at("JOVIAD_CLOUD_URL") : "(unset)";
    ASSERT_EQ(bridge.has_value(), c.origin.has_value()) << label;
    if (bridge) {
      EXPECT_EQ(bridge->origin(), *c.origin) << label;
    }
    EXPECT_EQ(capture.find("Cloud profile sync requires an HTTPS origin").size(), c.warns ? 1u : 0u) << label;
    // The first count looks for the expected warning, this one makes sure that nothing else was
    // logged beside it.
    EXPECT_EQ(capture.lines().size(), c.warns ? 1u : 0u) << label;
  }
}

TEST(BridgeConfigured, CopiesShareTheirState) {
  auto bridge = Bridge::configured(env_of({{"JOVIAD_CLOUD_URL", "https://cloud.test"}}), {});
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->session_token(), std::nullopt);
  EXPECT_EQ(json::to_compact(bridge->waiting()), "{}");
  EXPECT_TRUE(bridge->seats().empty());
  // The writes go through the copy and the reads below through the original, so the test fails if
  // a copy ever gets state of its own.
  Bridge copy = *bridge;
  copy.resume_session("carried");
  copy.set_seats({Seat{1, "p", 2}});
  copy.set_waiting(json::Object{{"pending", json::Array{}}, {"room_code", "ABCD"}});
  EXPECT_EQ(bridge->session_token(), "carried");
  EXPECT_EQ(bridge->seats(), (std::vector<Seat>{Seat{1, "p", 2}}));
  EXPECT_EQ(json::to_compact(bridge->waiting()), R"({"pending":[],"room_code":"ABCD"})");
}

TEST(HubUrl, TurnsTheSchemeIntoItsWebSocketForm) {
  EXPECT_EQ(hub_url("https://cloud.test:8443", "/hub/x"), "wss://cloud.test:8443/hub/x");
  EXPECT_EQ(hub_url("http://cloud.test", "/hub"), "ws://cloud.test/hub");
  // Only the lower-case schemes are rewritten; an upper-case one passes through unchanged.
  EXPECT_EQ(hub_url("HTTPS://cloud.test", "/hub"), "HTTPS://cloud.test/hub");
  EXPECT_EQ(hub_url("https://cloud.test", ""), "wss://cloud.test");
  // Joined straight to the origin, these would name another host.
  for (auto path : {"@evil.test/hub", ".evil.test/hub", "hub", ":1/hub"}) {
    EXPECT_EQ(hub_url("https://cloud.test", path), std::nullopt) << path;
  }
}

TEST(PlaytestKey, KeepsListOrder) {
  EXPECT_TRUE(playtest_key({}).empty());
  protocol::Playtest one{json::Object{{"id", "one"}}, {{"linux", "1.0"}}};
  protocol::Playtest two{json::Object{{"id", "two"}}, {}};
  EXPECT_EQ(playtest_key({one, two}), playtest_key({one, two}));
  // Keys are compared only with each other, never with a fixed text, so their format may change as
  // long as the order of the list still shows in them.
  EXPECT_NE(playtest_key({one, two}), playtest_key({two, one}));
}

TEST(StillVacant, KeepsPresentUnboundPlayersOnce) {
  ServerState state;
  // The first list names kB twice and before kA, yet each comes back once, with kA first.
  EXPECT_EQ(still_vacant({kB, kA, kB}, state, {kA, kB}), (std::vector<PlayerId>{kA, kB}));
  EXPECT_TRUE(still_vacant({kA, kB}, state, {}).empty());
  state.bindings["local_1"] = kA;
  // The entry alone makes kB count as taken, although its value is false. kA is ruled out by the
  // binding above.
  state.phone_seats[kB] = false;
  EXPECT_TRUE(still_vacant({kA, kB}, state, {kA, kB}).empty());
}

// Builds an update with just the fields that retire_unreported is tested on: the account, and the
// seat's player and revision. The seat index is 0 throughout.
Update reported(std::string account, const PlayerId& id, std::uint64_t revision) {
  return Update{.seat = Seat{0, id.to_string(), revision}, .account = std::move(account)};
}

TEST(RetireUnreported, UnbindsCloudProfilesTheCloudNoLongerReports) {
  ServerState state;
  state.bindings = {{"cloud_ada", kA}, {"cloud_bo", kB}, {"local_x", kA}};
  state.link_revisions[kB] = 4;
  // Without updates every cloud profile goes and each player's revision rises.
  auto none = state;
  // The result follows the order of the binding names, cloud_ada before cloud_bo. local_x stays
  // although it is bound to the retired kA.
  EXPECT_EQ(retire_unreported(none, {}), (std::vector<PlayerId>{kA, kB}));
  EXPECT_EQ(none.bindings, (std::map<std::string, PlayerId>{{"local_x", kA}}));
  // kA had no revision, which counts as 0 and rises to 1; kB rises from 4 to 5.
  EXPECT_EQ(none.link_revisions, (std::map<PlayerId, std::uint64_t>{{kA, 1}, {kB, 5}}));
  // A reported account stays; a retired player whose seat the cloud still
  // reports at its current revision keeps that revision.
  auto some = state;
  // The account "bo" matches the binding "cloud_bo", so kB is neither unbound nor raised.
  EXPECT_EQ(retire_unreported(some, {reported("bo", kB, 4)}), (std::vector<PlayerId>{kA}));
  EXPECT_EQ(some.link_revisions, (std::map<PlayerId, std::uint64_t>{{kA, 1}, {kB, 4}}));
  auto kept = state;
  // No binding belongs to "eve", so both cloud profiles go. The update still names kB's seat at
  // revision 4, and that alone keeps the number from rising to 5.
  EXPECT_EQ(retire_unreported(kept, {reported("eve", kB, 4)}), (std::vector<PlayerId>{kA, kB}));
  EXPECT_EQ(kept.link_revisions[kB], 4u);
  // Two profiles bound to one player: it is retired twice, raised twice.
  ServerState twice;
  twice.bindings = {{"cloud_1", kA}, {"cloud_2", kA}};
  EXPECT_EQ(retire_unreported(twice, {}), (std::vector<PlayerId>{kA, kA}));
  EXPECT_EQ(twice.link_revisions[kA], 2u);
}

TEST(CloudRecords, ReadStrictlyWithTheReadersTexts) {
  auto empty = read_updates(R"({"updates":[]})");
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_FALSE(empty->selection || empty->quillet);
  EXPECT_TRUE(empty->updates.empty() && empty->pending.empty() && empty->playtests.empty());
  EXPECT_EQ(empty->room_code, "");
  // Unknown fields of the updates record are skipped. The command record further down refuses
  // them.
  EXPECT_TRUE(read_updates(R"({"updates":[],"later":{"x":1}})"));

  struct Case {
    std::string body;
    std::string error;  // the start of the error text; empty: reads
  };
  // The rows cover a missing, null, repeated or wrongly typed field. The updates record itself
  // must be an object, while the records inside it may also be arrays. 256 is the first integer
  // past the u8 range, and trailing blanks are accepted.
  const Case updates[] = {
      {R"({})", "missing field `updates`"},
      {R"({"updates":[],"pending":null})", "invalid type: null, expected a sequence"},
      {R"([[]])", "invalid type: sequence, expected struct Updates"},
      {R"({"updates":[{"seat":[0,"p",0],"account":"a","profile":["#fff","Ada","#000","f"]}]})",
       "missing field `profile_revision`"},
      {R"({"updates":[],"playtests":[{"entry":{},"versions":[]}]})", "invalid type: sequence, expected a map"},
      {R"({"updates":[],"quillet":{"drives":{}}})", "missing field `path`"},
      {R"({"updates":[],"updates":[]})", "duplicate field `updates`"},
      {R"({"updates":[{"seat":{"index":256,"player":"p","revision":0},"account":"a",)"
       R"("profile":{"display_name":"A","skin_color":"s","avatar":"f"},"profile_revision":1}]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"updates":[{"seat":{"index":3,"player":"p","revision":0},"account":"a",)"
       R"("profile":{"preferred_color":null,"display_name":"A","skin_color":"s","avatar":"f"},)"
       R"("profile_revision":1}]})",
       ""},
      {R"({"updates":[],"quillet":{"path":"/hub"}} )", ""},
  };
  for (const auto& c : updates) {
    auto read = read_updates(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.body << ": " << read.error().text;
    } else {
      ASSERT_FALSE(read) << c.body;
      EXPECT_TRUE(read.error().text.starts_with(c.error)) << c.body << ": " << read.error().text;
    }
  }
  // The first 54 characters end just after "with 1 ", so the wording that follows is left open.
  EXPECT_EQ(read_registration("[]").error().text.substr(0, 54),
            "invalid length 0, expected struct Registration with 1 ");
  EXPECT_EQ(read_ticket(R"(["t"])")->ticket, "t");
  EXPECT_FALSE(read_ticket(R"(["t", 1])"));
  EXPECT_TRUE(read_ticket("1").error().text.starts_with("invalid type: integer `1`, expected struct Ticket"));

  const std::string instance = R"("instance":"00000000-0000-0000-0000-000000000000")";
  auto command = read_command(R"({"action":"set",)" + instance + R"(,"expected_revision":2})");
  ASSERT_TRUE(command) << command.error().text;
  EXPECT_TRUE(command->values.empty());
  // The array form gives the fields by position and may leave out the fourth, the values. With
  // only two elements, as further down, the revision is missing too and the read fails.
  EXPECT_TRUE(read_command(R"(["keep","00000000-0000-0000-0000-000000000000",2])"));
  EXPECT_TRUE(read_command(R"({"action":"set",)" + instance + R"(,"expected_revision":2,"player":"x"})")
                  .error().text
                  .starts_with("unknown field `player`, expected one of `action`, `instance`, "
                               "`expected_revision`, `values`"));
  // A number is refused for its type, whereas the text "nope" below gets as far as the UUID parser
  // and fails there.
  EXPECT_TRUE(read_command(R"({"action":"set","instance":7,"expected_revision":2})")
                  .error().text
                  .starts_with("invalid type: integer `7`, expected a formatted UUID string"));
  EXPECT_TRUE(read_command(R"({"action":"set","instance":"nope","expected_revision":2})")
                  .error().text
                  .starts_with("UUID parsing failed"));
  EXPECT_TRUE(read_command(R"(["set","00000000-0000-0000-0000-000000000000"])")
                  .error().text
                  .starts_with("invalid length 2, expected struct Command with 4 elements"));

  const std::string seat = R"("seat":{"index":1,"player":"p","revision":0})";
  auto selection = read_selection(R"({"id":"s","game":"g",)" + seat +
                                  R"(,"expires":9,"game_command":{"text":"hi"},"more":1})");
  ASSERT_TRUE(selection) << selection.error().text;
  EXPECT_EQ(selection->game_command->text, "hi");
  EXPECT_FALSE(selection->start);
  // The selection itself skips the unknown field "more" above, but the game command inside it
  // refuses "x".
  EXPECT_TRUE(read_selection(R"({"id":"s","game":"g",)" + seat + R"(,"expires":9,"game_command":{"text":"hi","x":1}})")
                  .error().text
                  .starts_with("unknown field `x`, expected `text`"));
  // By position, three fields that may be null come before the id, game, seat and expiry. The seat
  // is given as an array as well.
  EXPECT_TRUE(read_selection(R"([null,null,null,"s","g",[1,"p",0],9])"));
}

TEST(CloudRecords, WritesTheSeatInDeclarationOrder) {
  EXPECT_EQ(write_seat(Seat{2, "p", 5}), R"({"index":2,"player":"p","revision":5})");
}

}  // namespace
}  // namespace joviad::local_web::cloud
