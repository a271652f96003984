// Who may connect, and what each role may say once connected.
#include "scenario.hpp"

namespace e2e {
namespace {

using HelloRules = DaemonTest;
// The tests are written once with TEST_P and pass framing() to each connection they open
// themselves, so an expectation added here must not depend on one particular framing.
E2E_FRAMINGS(HelloRules);

// Every refused hello closes the connection; the texts sent and the reason
// the daemon logs are fixed.
TEST_P(HelloRules, RefusedHellosCloseTheConnection) {
  // alpha is launched at once and never says hello, so its launch stays pending.
  ASSERT_TRUE(start({.games = {{.id = "alpha", .script = "hang"}}}));
  // The token cases below need this launch to be pending first: a game id with nothing pending is
  // welcomed without a token, as "manual" is in the next test.
  ASSERT_TRUE(daemon().await_log("launched game process game=alpha"));

  // Rows share one daemon and run in order. Both alpha rows expect the same refusal, so a hello
  // with a missing token must not use up the pending launch before the row with a wrong token
  // runs.
  struct Case {
    std::string first;
    std::string sent;    // the error text, "" when nothing is sent
    std::string logged;  // why the session ended
  } cases[] = {
      {R"({"type":"hello","role":"game"})", "game hello requires a game id", "game hello without game id"},
      {R"({"type":"hello","role":"lobby"})", "game hello requires a game id", "game hello without game id"},
      {R"({"type":"hello","role":"lobby","game":"lobby","token":"t"})",
       "lobby requires the selected id and its launch token", "unauthorized lobby"},
      {R"({"type":"hello","role":"game","game":"alpha"})",
       "a launched process for 'alpha' is expected; bad or missing launch token", "bad launch token"},
      {R"({"type":"hello","role":"game","game":"alpha","token":"00000000-0000-4000-8000-000000000000"})",
       "a launched process for 'alpha' is expected; bad or missing launch token", "bad launch token"},
      {R"({"type":"next"})", "", "first message must be hello"},
      {R"({"type":"hello","role":"referee"})", "", "connection ended with an error"},
  };
  // Each row needs a connection of its own, because the refusal before it closed the last one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    auto client = daemon().connect(framing());
    ASSERT_TRUE(client);
    client->send(c.first);
    // With an empty text there is no error to wait for; the last two rows go straight to the check
    // that the connection closes.
    if (!c.sent.empty()) {
      EXPECT_EQ(next_error(*client), c.sent);
    }
    EXPECT_TRUE(client->closed_within(kPatience));
    // Checked after the close, so a zero wait is enough: nothing can still be on its way. For the
    // rows with an empty text this is what shows that the host closed without a word.
    EXPECT_FALSE(client->next(std::chrono::milliseconds(0)));
    EXPECT_TRUE(daemon().await_log(c.logged));
  }
}

// A game started by hand (nothing pending for it) needs no token; a second
// process for the same game is refused and the first keeps its connection;
// a second hello on an open connection is only answered.
TEST_P(HelloRules, HandStartedGamesAndDuplicates) {
  // With no games configured, nothing is launched and no token is expected for "manual".
  ASSERT_TRUE(start({}));
  auto first = daemon().connect(framing());
  ASSERT_TRUE(first);
  first->send(R"({"type":"hello","role":"game","game":"manual"})");
  auto welcome = first->next();
  ASSERT_TRUE(welcome);
  EXPECT_EQ(type_of(*welcome), "welcome");
  EXPECT_EQ(at(*welcome, {"protocol_version"}), json::Value(1));
  // launched=false records that the host did not start this process; a game it launched itself
  // logs launched=true.
  EXPECT_TRUE(daemon().await_log("game connected game=manual launched=false"));

  // The first client stays in scope and connected here; the refusal depends on the id still being
  // taken.
  auto second = daemon().connect(framing());
  ASSERT_TRUE(second);
  second->send(R"({"type":"hello","role":"game","game":"manual"})");
  EXPECT_EQ(next_error(*second), "a process for game 'manual' is already connected");
  EXPECT_TRUE(second->closed_within(kPatience));

  first->send(R"({"type":"hello","role":"game","game":"manual"})");
  EXPECT_EQ(next_error(*first), "already said hello");
  first->send(R"({"type":"ready"})");
  // rfind with position 0 can only match at the start, so this is a "starts with" test: the prefix
  // is fixed, the detail after it is left open.
  EXPECT_EQ(next_error(*first).rfind("bad message: ", 0), 0u);
  // Still open: it is answered again.
  first->send(R"({"type":"hello","role":"game","game":"manual"})");
  EXPECT_EQ(next_error(*first), "already said hello");
  // A zero wait asks for the state right now; the answer just read has already shown that the
  // connection outlived both the repeated hello and the bad message.
  EXPECT_FALSE(first->closed_within(std::chrono::milliseconds(0)));
}

// An overlay's welcome carries the party; overlays are numbered from 0 and
// every join reaches all of them.
TEST_P(HelloRules, OverlaysAreWelcomedAndSeeJoins) {
  ASSERT_TRUE(start({.games = {{.id = "alpha", .script = "hang"}}}));
  std::optional<json::Value> welcome;
  auto a = overlay(&welcome);
  // Both are needed: the client is used and the optional is dereferenced from here on.
  ASSERT_TRUE(a && welcome);
  EXPECT_EQ(at(*welcome, {"protocol_version"}), json::Value(1));
  EXPECT_EQ(at(*welcome, {"godot_sdk"}), json::Value(8));
  EXPECT_EQ(text_at(*welcome, {"party", "library", "0", "id"}), "alpha");
  // An overlay is not a player: one is connected, yet the list stays empty until someone joins.
  EXPECT_EQ(at(*welcome, {"party", "players"}), json::Value(json::Array{}));
  EXPECT_EQ(text_at(*welcome, {"store_agent"}).rfind("quillet:agent:", 0), 0u);  // the player store's host agent
  // Opened only after the first was welcomed, and before the join, so that it is there to see the
  // party change.
  auto b = overlay();
  ASSERT_TRUE(b);
  EXPECT_TRUE(daemon().await_log("overlay connected overlay=0"));
  EXPECT_TRUE(daemon().await_log("overlay connected overlay=1"));

  auto ann = join(*a, "Ann");
  // The join goes out through one overlay and is looked for on the other, which shows that the
  // change is passed on and not just answered to its sender.
  auto party = await_party(*b, [&](const json::Value& p) { return player_id(p, "Ann") == ann; });
  EXPECT_EQ(text_at(party, {"seats", "0", "occupant", "player_id"}), ann);

  // The same id must turn up under the new name, so a rename keeps the player's identity.
  a->send_json(json::Object{{"type", "rename_player"}, {"player_id", ann}, {"name", "Anna"}});
  await_party(*b, [&](const json::Value& p) { return player_id(p, "Anna") == ann; });
  // Sent by the overlay Ann did not join through: a player is addressed by id and is not tied to
  // one connection.
  b->send_json(json::Object{{"type", "leave_party"}, {"player_id", ann}});
  await_party(*a, [&](const json::Value& p) { return at(p, {"players"}) == json::Value(json::Array{}); });
}

// Refusals by role: the connection gets the text and stays open.
TEST_P(HelloRules, EachRoleIsRefusedWhatIsNotItsToSay) {
  // An empty setup matters to the table: no game has been played, so "previous" from the overlay
  // has nothing to go back to.
  ASSERT_TRUE(start({}));
  auto game = daemon().connect(framing());
  ASSERT_TRUE(game);
  game->send(R"({"type":"hello","role":"game","game":"manual"})");
  // Taking the welcome off the connection first means that the next thing read from the game is a
  // refusal, and that its role is settled before the first row.
  ASSERT_TRUE(game->next_of("welcome"));
  auto party = overlay();
  ASSERT_TRUE(party);

  // The rows only borrow their client; game and party own the two connections and must outlive the
  // table.
  struct Case {
    Client* from;
    std::string message;
    std::string refusal;
  } cases[] = {
      {game.get(), R"({"type":"next"})", "games cannot send party commands"},
      {game.get(), R"({"type":"previous"})", "games cannot send party commands"},
      {game.get(), R"({"type":"join_party","name":"Zed"})", "games cannot send party commands"},
      {game.get(), R"({"type":"lobby_ready"})", "only the selected lobby can send this command"},
      {game.get(), R"({"type":"quit_party"})", "only the selected lobby can send this command"},
      {game.get(), R"({"type":"switch_lobby","lobby":"other"})", "only the lobby can switch lobbies"},
      {game.get(), R"({"type":"player_store_drives","url":"wss://hub.example","drives":{}})",
       "only the local web server hands over account drives"},
      {game.get(), R"({"type":"playtests","playtests":[]})", "only the local web server reports playtests"},
      {game.get(), R"({"type":"game_command","game":"manual","player_id":"00000000-0000-4000-8000-000000000000","id":"1","text":"hi"})",
       "only the local web server sends game commands"},
      {party.get(), R"({"type":"ready","session":"00000000-0000-4000-8000-000000000000"})",
       "only games report session state"},
      {party.get(), R"({"type":"request_overlay"})", "only games request the overlay; overlays open it directly"},
      {party.get(), R"({"type":"declare_settings","settings":[]})", "only games declare settings"},
      {party.get(), R"({"type":"save_player_data","player_id":"00000000-0000-4000-8000-000000000000","data":1})",
       "only games save player data"},
      {party.get(), R"({"type":"lobby_ready"})", "only the selected lobby can send this command"},
      {party.get(), R"({"type":"apply_update"})", "only the lobby can apply an update"},
      {party.get(), R"({"type":"quit_party"})", "quit is only available through the lobby or its recovery screen"},
      {party.get(), R"({"type":"retry_lobby"})", "only a local party UI can retry a replacement lobby"},
      {party.get(), R"({"type":"room_log","session":"00000000-0000-4000-8000-000000000000","text":"hi"})",
       "only the game being played adds to the room log"},
      {party.get(), R"({"type":"previous"})", "no game was played before this one"},
      // Without this run's secret an overlay is not the local web server.
      {party.get(), R"({"type":"player_store_drives","url":"wss://hub.example","drives":{}})",
       "only the local web server hands over account drives"},
      {party.get(), R"({"type":"playtests","playtests":[]})", "only the local web server reports playtests"},
      {party.get(), R"({"type":"controller_frame","controllers":[]})", "only the host publishes controller frames"},
  };
  // Each refusal is read before the next message goes out, so a text cannot be matched to the
  // wrong row. Reusing the connection also shows that it survived the row before: "previous" is
  // answered on the one where "next" was just refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    c.from->send(c.message);
    EXPECT_EQ(next_error(*c.from), c.refusal);
  }
  // No later row follows the last refusal on either connection, so both are checked once more
  // here.
  EXPECT_FALSE(game->closed_within(std::chrono::milliseconds(0)));
  EXPECT_FALSE(party->closed_within(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace e2e
