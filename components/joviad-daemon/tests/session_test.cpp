/*
 * Tests how the host treats its clients from hello to disconnect: who is let in, what each role
 * may send, what is relayed, and what becomes of a game's process when it leaves. A client is made
 * with hello, speaks through say and is read back from its outbox, while the host's state is
 * looked at, and sometimes set, directly in `shared`. Processes are fakes kept by `launcher`, so a
 * test decides when and how one exits. Order matters throughout: a launched game's token exists
 * only after its launch, and an exit status has to be set before the disconnect that judges it.
 */
#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "log/capture.hpp"
#include "temp_dir.hpp"

namespace joviad::daemon {
namespace {

using testing::HostTest;
using testing::parse;
namespace server = protocol::server;

TEST_F(HostTest, HelloRefusals) {
  start({testing::game_with_launch("quiz")});
  // Only the id is set, with no token and no launch, so no lobby hello can match. The right id
  // without a token and a wrong id with one get the same answer, which does not tell the client
  // which part was wrong.
  shared->lobby.game = "lobby";
  struct Case {
    std::string hello;
    // What the client is sent. `error` is the wording the refusal carries on the host's side, and
    // the two differ on purpose of use: change one and the other stays as it is.
    std::string reply;
    std::string error;
  };
  std::vector<Case> cases{
      {R"({"type":"hello","role":"game"})", "game hello requires a game id", "game hello without game id"},
      {R"({"type":"hello","role":"lobby","game":"lobby"})", "lobby requires the selected id and its launch token",
       "unauthorized lobby"},
      {R"({"type":"hello","role":"lobby","game":"other","token":"t"})",
       "lobby requires the selected id and its launch token", "unauthorized lobby"},
  };
  for (const auto& c : cases) {
    auto client = hello(c.hello);
    ASSERT_TRUE(client.refusal) << c.hello;
    EXPECT_EQ(client.refusal->error, c.error);
    EXPECT_EQ(client.outbox->errors(), std::vector<std::string>{c.reply});
  }
  // A game started by hand needs no token; a second one with its id is refused.
  auto first = hello(R"({"type":"hello","role":"game","game":"quiz"})");
  ASSERT_TRUE(first.registration);
  auto second = hello(R"({"type":"hello","role":"game","game":"quiz"})");
  EXPECT_EQ(second.outbox->errors(), std::vector<std::string>{"a process for game 'quiz' is already connected"});
  // Overlays are numbered from 0 and never reuse a number.
  auto a = hello(R"({"type":"hello","role":"overlay"})");
  disconnect(*shared, *a.registration);
  auto b = hello(R"({"type":"hello","role":"overlay"})");
  EXPECT_EQ(std::get<OverlayRegistration>(*b.registration).number, 1u);
  auto welcome = b.outbox->of<server::Welcome>();
  ASSERT_EQ(welcome.size(), 1u);
  EXPECT_EQ(welcome[0].godot_sdk, 8u);
}

// After the night's end nothing a client sends is carried out, so no change
// is answered that the finished player store would not keep.
TEST_F(HostTest, NothingIsCarriedOutOnceTheNightIsOver) {
  start({testing::game_with_launch("quiz")});
  auto overlay = hello(R"({"type":"hello","role":"overlay"})");
  say(overlay, R"({"type":"join_party","name":"Ann"})");
  ASSERT_EQ(shared->snapshot().players.size(), 1u);
  // Joining may already have warmed quiz for the shelf, so the count is taken here and compared
  // later instead of being expected to be 0.
  const auto launched = launcher->spawned.size();
  // Set by hand while the overlay is still connected, so the refusals below come from this flag
  // alone and not from a closed connection.
  shared->processes.night_over = true;
  overlay.outbox->clear();
  say(overlay, R"({"type":"join_party","name":"Bo"})");
  say(overlay, R"({"type":"play_next","game":"quiz"})");
  EXPECT_EQ(overlay.outbox->errors(), (std::vector<std::string>{"the night is over", "the night is over"}));
  EXPECT_EQ(shared->snapshot().players.size(), 1u);
  EXPECT_EQ(launcher->spawned.size(), launched);
}

TEST_F(HostTest, ALaunchedGameNeedsItsTokenThenPlays) {
  start({testing::game_with_launch("quiz")});
  auto overlay = hello(R"({"type":"hello","role":"overlay"})");
  say(overlay, R"({"type":"join_party","name":"Ann"})");
  say(overlay, R"({"type":"play_next","game":"quiz"})");
  // One process, though two steps could have started it: the join warms quiz for the shelf, and
  // play_next takes that same process instead of launching a second.
  ASSERT_EQ(launcher->spawned.size(), 1u);
  const auto& env = launcher->spawned[0].spec.env;
  EXPECT_EQ(env.at("JOVIAD"), "1");
  EXPECT_EQ(env.at("JOVIAD_GAME_ID"), "quiz");
  EXPECT_EQ(env.at("JOVIAD_ADDR"), "127.0.0.1:7912");
  EXPECT_EQ(launcher->token_of(0).size(), 36u);

  // A wrong token must not use up the launch: the real game says hello right after this and is
  // still let in with the token it was given.
  auto impostor = hello(R"({"type":"hello","role":"game","game":"quiz","token":"wrong"})");
  EXPECT_EQ(impostor.outbox->errors(),
            std::vector<std::string>{"a launched process for 'quiz' is expected; bad or missing launch token"});
  auto game = hello(R"({"type":"hello","role":"game","game":"quiz","token":")" + launcher->token_of(0) + "\"}");
  ASSERT_TRUE(game.registration);
  // The matching token ties this connection to the process launched for it, which from now on is
  // found under `children`.
  EXPECT_TRUE(shared->processes.children.contains("quiz"));
  auto prepare = game.outbox->of<server::Prepare>();
  ASSERT_EQ(prepare.size(), 1u);
  EXPECT_EQ(prepare[0].players.size(), 1u);
  // Start is sent only once the game reports ready, and the report names the session it was given
  // in Prepare, so the id is copied from there.
  say(game, R"({"type":"ready","session":")" + prepare[0].session.to_string() + "\"}");
  ASSERT_EQ(game.outbox->of<server::Start>().size(), 1u);
  say(game, R"({"type":"next"})");
  EXPECT_EQ(game.outbox->errors(), std::vector<std::string>{"games cannot send party commands"});
  // The session id is the right one here, so the refusal rests on the sender's role alone.
  say(overlay, R"({"type":"ready","session":")" + prepare[0].session.to_string() + "\"}");
  EXPECT_EQ(overlay.outbox->errors(), std::vector<std::string>{"only games report session state"});
  say(overlay, R"({"type":"hello","role":"overlay"})");
  EXPECT_EQ(overlay.outbox->errors().back(), "already said hello");

  // The game exits with an error: the issue is recorded and the game held.
  launcher->spawned[0].state->exit = ExitStatus{1 << 8};
  disconnect(*shared, *game.registration);
  EXPECT_EQ(shared->processes.issues.at("quiz"), protocol::GameIssueKind::ExitedUnexpectedly);
  EXPECT_TRUE(shared->processes.held.contains("quiz"));
  say(overlay, R"({"type":"play_next","game":"quiz"})");  // asked again: released and launched
  EXPECT_FALSE(shared->processes.held.contains("quiz"));
  EXPECT_EQ(launcher->spawned.size(), 2u);
}

// What goes into the night and what comes out are logged in their full
// debug forms; what a launch runs as a command line.
TEST_F(HostTest, LogLinesCarryTheFullDebugForms) {
  logging::CaptureSink capture("debug");
  auto quiz = testing::game_with_launch("quiz");
  quiz.launch->args = {"--fast"};
  quiz.launch->env = {{"MODE", "party"}};
  start({quiz});
  auto overlay = hello(R"({"type":"hello","role":"overlay"})");
  say(overlay, R"({"type":"join_party","name":"Ann"})");
  say(overlay, R"({"type":"play_next","game":"quiz"})");
  auto party = capture.find("party command");
  // Just play_next is counted. The join was sent as well, but it shows up under "dispatch" and not
  // as a party command.
  ASSERT_EQ(party.size(), 1u);
  EXPECT_EQ(party[0].field("command"), R"(PlayNext { game: GameId("quiz") })");
  auto launched = capture.find("launched game process");
  ASSERT_EQ(launched.size(), 1u);
  // The command followed by its arguments. The environment set above (MODE) is not part of this
  // field.
  EXPECT_EQ(launched[0].field("command"), "/bin/quiz --fast");
  auto dispatched = capture.find("dispatch");
  ASSERT_FALSE(dispatched.empty());
  EXPECT_TRUE(dispatched[0].field("command")->starts_with(R"(JoinParty { name: "Ann", seat: None,)"))
      << *dispatched[0].field("command");
  auto effects = capture.find("effect");
  // Searched for among all effects, since the join and the play both cause some and the place of
  // this one is not fixed here.
  EXPECT_TRUE(std::any_of(effects.begin(), effects.end(),
                          [](const auto& line) { return line.field("effect") == R"(Launch { game: GameId("quiz") })"; }));
}

// A game the host stopped itself leaves without an issue: also when its
// hello was on its way as it was stopped, or when the night wanted it back
// before its connection closed.
TEST_F(HostTest, AGameTheHostStoppedLeavesWithoutAnIssue) {
  start({testing::game_with_launch("quiz"), testing::game_with_launch("rally")});
  auto overlay = hello(R"({"type":"hello","role":"overlay"})");
  say(overlay, R"({"type":"join_party","name":"Ann"})");  // quiz is warmed for the shelf
  ASSERT_EQ(launcher->spawned.size(), 1u);
  // Asking for rally stops the warmed quiz before it has said hello. That leaves its token behind
  // with no process waiting for it, which is the situation the next hello is about.
  say(overlay, R"({"type":"play_next","game":"rally"})");
  ASSERT_TRUE(launcher->spawned.at(0).state->killed);
  // The stopped quiz's hello was already sent: it is taken as a game started by hand.
  auto quiz = hello(R"({"type":"hello","role":"game","game":"quiz","token":")" + launcher->token_of(0) + "\"}");
  ASSERT_TRUE(quiz.registration);
  disconnect(*shared, *quiz.registration);
  EXPECT_TRUE(shared->snapshot().game_issues.empty());
  EXPECT_FALSE(shared->processes.held.contains("quiz"));

  // A game launched again is watched again: its unexpected end is an issue.
  say(overlay, R"({"type":"play_next","game":"quiz"})");
  // Checked first because the token below is taken from the last entry in `spawned`; if another
  // game had been launched after quiz, the hello would carry the wrong token.
  ASSERT_EQ(launcher->spawned.back().spec.command, "/bin/quiz");
  auto again = hello(R"({"type":"hello","role":"game","game":"quiz","token":")" + launcher->token_of(launcher->spawned.size() - 1) + "\"}");
  ASSERT_TRUE(again.registration);
  // No exit status was set, so the process counts as still running and the closed connection alone
  // makes the issue. The earlier stop of quiz by the host no longer excuses it.
  disconnect(*shared, *again.registration);
  EXPECT_EQ(shared->processes.issues.count("quiz"), 1u);
}

TEST_F(HostTest, AFailedStartIsHeldUntilAskedFor) {
  // Set before the start, so even the first try, made when Ann joins and quiz is warmed, fails.
  launcher->fail = "no such file";
  logging::CaptureSink capture;
  start({testing::game_with_launch("quiz")});
  auto overlay = hello(R"({"type":"hello","role":"overlay"})");
  say(overlay, R"({"type":"join_party","name":"Ann"})");
  // Drops the lines of that first failed try; the counts of 1 below then belong to queue_next
  // alone.
  capture.clear();
  say(overlay, R"({"type":"queue_next","game":"quiz"})");  // asked for: tried once more
  EXPECT_EQ(shared->processes.issues.at("quiz"), protocol::GameIssueKind::FailedToStart);
  EXPECT_EQ(capture
                .find("failed to launch: check that the command exists and may be run, and that its cwd is a folder "
                      "(a library file's relative command and cwd are taken from the library file's own folder)")
                .size(),
            1u);
  // The second failure holds the game again, so a further wish to launch it ends in this line.
  // Without the hold, each failure could lead straight to the next try.
  EXPECT_EQ(capture.find("not respawning a game that just quit").size(), 1u);
  capture.clear();
  // A direct launch respects the hold too, with a line of its own. Only a request from the party,
  // such as play_next or queue_next, lifts it.
  shared->launch("quiz");
  EXPECT_EQ(capture.find("leaving a game the party closed alone until they ask for it").size(), 1u);
  // The issue is also sent out: the last party state the overlay received carries it, so a screen
  // can show why the game is missing.
  auto party = overlay.outbox->of<server::PartyState>().back().party;
  ASSERT_EQ(party.game_issues.size(), 1u);
}

// How a game left decides its issue. How its process ended is logged once
// it is known: at once, or (a crash whose socket closed first) once reaped.
TEST_F(HostTest, DepartureKinds) {
  struct Case {
    // The raw wait status at the moment the connection closes: 0 is a clean exit, 3 << 8 is exit
    // code 3, and none means the process is still running.
    std::optional<ExitStatus> exit;
    protocol::GameIssueKind kind;
  };
  for (const auto& c : {Case{ExitStatus{0}, protocol::GameIssueKind::Closed},
                        Case{ExitStatus{3 << 8}, protocol::GameIssueKind::ExitedUnexpectedly},
                        Case{std::nullopt, protocol::GameIssueKind::Disconnected}}) {
    // The launcher outlives each round's start, so its list is emptied to make index 0 this
    // round's process.
    launcher->spawned.clear();
    start({testing::game_with_launch("quiz")});
    shared->launch("quiz");
    auto game = hello(R"({"type":"hello","role":"game","game":"quiz","token":")" + launcher->token_of(0) + "\"}");
    launcher->spawned[0].state->exit = c.exit;
    logging::CaptureSink capture("info");
    disconnect(*shared, *game.registration);
    EXPECT_EQ(shared->processes.issues.at("quiz"), c.kind);
    auto& child = *launcher->spawned[0].state;
    // With the status known at the disconnect, the child is reaped there and then, and no callback
    // is left on it. Without one, the host has to keep watching, and the other branch follows it
    // there.
    if (c.exit) {
      EXPECT_TRUE(child.reaped);
      EXPECT_FALSE(child.ended);
    } else {
      // Watched on the ticks until it ends, then reaped.
      shared->poll_pending_games();
      // The first tick finds the process still running, so it must neither reap it nor log an end.
      EXPECT_FALSE(child.reaped);
      EXPECT_TRUE(capture.find("game process exited").empty());
      // In a raw wait status the low bits hold the signal that ended the process, so a plain 11
      // reads as "signal: 11" and not as exit code 11. The next tick sees it.
      child.exit = ExitStatus{11};
      shared->poll_pending_games();
      EXPECT_TRUE(child.reaped);
      ASSERT_TRUE(child.ended);
      // The test plays the reaper by calling the callback the host left on the child. However the
      // status became known, exactly one "game process exited" line may result.
      child.ended(ExitStatus{11});  // reaped: SIGSEGV
    }
    auto exited = capture.find("game process exited");
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_EQ(exited[0].field("game"), "quiz");
    EXPECT_EQ(exited[0].field("status"), c.exit ? c.exit->display() : "signal: 11");
  }
}

// A game whose connection closed while its process ran on is stopped
// before it is started again, so two copies never run side by side; the
// night's end stops one that is still there.
TEST_F(HostTest, AGameStartedAgainEndsItsLingeringCopyFirst) {
  start({testing::game_with_launch("quiz")});
  shared->launch("quiz");
  auto game = hello(R"({"type":"hello","role":"game","game":"quiz","token":")" + launcher->token_of(0) + "\"}");
  disconnect(*shared, *game.registration);
  // Refers to the process's state and not to its entry in `spawned`, so it can still be read after
  // the second launch has added an entry.
  const auto& first = *launcher->spawned[0].state;
  // A closed connection alone does not kill the process; it lingers until the game is launched
  // again or the night ends.
  EXPECT_FALSE(first.killed);
  logging::CaptureSink capture("info");
  // The disconnect put the game on hold, and launch turns down a held game. Lifting the hold by
  // hand stands in for the play_next that would do it.
  shared->processes.held.erase("quiz");  // the party asks for it again
  shared->launch("quiz");
  ASSERT_EQ(launcher->spawned.size(), 2u);
  EXPECT_TRUE(first.killed);
  EXPECT_TRUE(first.reaped);
  EXPECT_EQ(capture.find("stopping the copy of the game still running from before").size(), 1u);

  auto again = hello(R"({"type":"hello","role":"game","game":"quiz","token":")" + launcher->token_of(1) + "\"}");
  disconnect(*shared, *again.registration);
  // The second copy has already lost its connection, so this shows that the final kill also
  // reaches processes that no longer belong to a connected game.
  shared->kill_all_children();
  EXPECT_TRUE(launcher->spawned[1].state->killed);
  EXPECT_TRUE(launcher->spawned[1].state->reaped);
}

// The mapping needs only a parsed message and a registration, so no host is started and the
// registrations are built by hand.
TEST_F(HostTest, MessagesToCommands) {
  GameRegistration game{"quiz"};
  OverlayRegistration overlay{0, false};
  // The message names "other", but the command gets the sender's own id: a game can change no
  // settings except its own. The same replacement fills in the game for controller_input below.
  auto set = message_to_command(parse(R"({"type":"set_setting","game":"other","key":"laps","value":3})"), game);
  ASSERT_TRUE(set);
  EXPECT_EQ(std::get<core::command::SetSetting>(*set).game, "quiz");
  auto set_other = message_to_command(parse(R"({"type":"set_setting","key":"laps","value":3})"), overlay);
  // An overlay has no game of its own, so a message that names none leaves the field empty instead
  // of having one filled in.
  EXPECT_FALSE(std::get<core::command::SetSetting>(*set_other).game);
  auto input = message_to_command(parse(R"({"type":"controller_input","controller":"c"})"), game);
  EXPECT_EQ(std::get<core::command::ControllerInput>(*input).game, "quiz");
  EXPECT_TRUE(std::holds_alternative<core::command::OverlayOpened>(
      *message_to_command(parse(R"({"type":"request_overlay"})"), game)));
  EXPECT_EQ(message_to_command(parse(R"({"type":"request_overlay"})"), overlay).error().message,
            "only games request the overlay; overlays open it directly");
  EXPECT_EQ(message_to_command(parse(R"({"type":"previous"})"), game).error().message,
            "games cannot send party commands");
}

// Refusals of the mapping by sender: game-only reports, party commands, and
// the messages the session routes itself, refused with their own text
// whoever sends them.
TEST_F(HostTest, MessageRefusalsBySender) {
  const Registration game = GameRegistration{"quiz"};
  const Registration lobby = LobbyRegistration{"lobby"};
  const Registration overlay = OverlayRegistration{0, true};
  // Spliced into the messages below. No session with this id exists, and none is needed: the
  // mapping sees only the message and its sender and cannot look a session up.
  const std::string session = R"("session":"00000000-0000-4000-8000-000000000001")";
  struct Case {
    std::string message;
    // The senders this refusal is checked for. One left out is not thereby allowed; rumble from an
    // overlay, for example, is simply not tried.
    std::vector<Registration> senders;
    std::string refusal;
  };
  // The texts about routing belong to messages the session is meant to take before it asks the
  // mapping. A client sees the session's own wording instead: a game sending lobby_ready is told
  // "only the selected lobby can send this command", as the session test below expects.
  const std::vector<Case> cases{
      {R"({"type":"next"})", {game}, "games cannot send party commands"},
      {R"({"type":"join_party","name":"Ann"})", {game}, "games cannot send party commands"},
      {R"({"type":"media_control","action":"next_track"})", {game}, "games cannot send party commands"},
      {R"({"type":"ready",)" + session + "}", {lobby, overlay}, "only games report session state"},
      {R"({"type":"finished",)" + session + "}", {lobby, overlay}, "only games report session state"},
      {R"({"type":"progress",)" + session + R"(,"percent":5})", {lobby, overlay}, "only games report session state"},
      {R"({"type":"request_start"})", {lobby, overlay},
       "only games report being switched to; overlays use next/play_next"},
      {R"({"type":"declare_settings","settings":[]})", {lobby, overlay}, "only games declare settings"},
      {R"({"type":"participation",)" + session + R"(,"instant_join":true})", {lobby, overlay},
       "only games declare participation"},
      {R"({"type":"hello","role":"overlay"})", {game, lobby, overlay}, "already said hello"},
      {R"({"type":"lobby_ready"})", {game, lobby, overlay}, "lobby lifecycle requires dedicated routing"},
      {R"({"type":"apply_update"})", {game, lobby, overlay}, "lobby lifecycle requires dedicated routing"},
      {R"({"type":"rumble",)" + session + R"(,"seat":0,"weak":1,"strong":1,"ms":10})", {game, lobby},
       "rumble requires input routing"},
      {R"({"type":"room_log",)" + session + R"(,"text":"hi"})", {game, overlay},
       "room log lines require dedicated routing"},
      {R"({"type":"playtests","playtests":[]})", {game, overlay}, "refused without a command"},
      {R"({"type":"declare_actions","actions":[]})", {game, overlay}, "game commands require dedicated routing"},
      {R"({"type":"companion_presence","game":"quiz","player_id":"00000000-0000-4000-8000-000000000002","connected":true})",
       {game, overlay}, "phone screens require dedicated routing"},
  };
  for (const auto& c : cases) {
    for (const auto& sender : c.senders) {
      auto command = message_to_command(parse(c.message), sender);
      ASSERT_FALSE(command) << c.message << " from " << describe(sender);
      EXPECT_EQ(command.error().message, c.refusal) << c.message << " from " << describe(sender);
    }
  }
}

// What the session itself refuses, by role: the exact texts, and rumble
// dropped without a word from anyone but a game.
TEST_F(HostTest, SessionRefusalsByRole) {
  auto lobby_meta = testing::game_with_launch("lobby");
  start({lobby_meta, testing::game_with_launch("quiz")});
  shared->lobby.game = "lobby";
  // Stands for a lobby whose token the host remembers from before, so its hello is accepted
  // although nothing was launched and nothing is pending.
  shared->lobby.token = "lobby-token";
  auto lobby = hello(R"({"type":"hello","role":"lobby","game":"lobby","token":"lobby-token"})");
  auto game = hello(R"({"type":"hello","role":"game","game":"quiz"})");
  auto overlay = hello(R"({"type":"hello","role":"overlay"})");
  ASSERT_TRUE(lobby.registration && game.registration && overlay.registration);
  const std::string session = R"("session":"00000000-0000-4000-8000-000000000001")";
  struct Case {
    std::string message;
    std::vector<Client*> senders;
    std::optional<std::string> reply;  // none: no answer at all
  };
  // Role is judged before ability. For apply_update, the game and the overlay are refused for who
  // they are, while the lobby passes that check and learns that this host cannot update itself.
  // The game's room_log is refused although the game is connected, because it is not the one being
  // played.
  const std::vector<Case> cases{
      {R"({"type":"lobby_ready"})", {&game, &overlay}, "only the selected lobby can send this command"},
      {R"({"type":"quit_party"})", {&game}, "only the selected lobby can send this command"},
      {R"({"type":"quit_party"})", {&overlay}, "quit is only available through the lobby or its recovery screen"},
      {R"({"type":"retry_lobby"})", {&game, &lobby, &overlay}, "only a local party UI can retry a replacement lobby"},
      {R"({"type":"apply_update"})", {&game, &overlay}, "only the lobby can apply an update"},
      {R"({"type":"apply_update"})", {&lobby}, "this host cannot update itself"},
      {R"({"type":"switch_lobby","lobby":"other"})", {&game}, "only the lobby can switch lobbies"},
      {R"({"type":"switch_lobby","lobby":"other"})", {&lobby, &overlay}, "this host cannot switch lobbies"},
      {R"({"type":"controller_frame","controllers":[]})", {&game, &lobby, &overlay},
       "only the host publishes controller frames"},
      {R"({"type":"room_log",)" + session + R"(,"text":"hi"})", {&game, &lobby, &overlay},
       "only the game being played adds to the room log"},
      {R"({"type":"rumble",)" + session + R"(,"seat":0,"weak":1,"strong":1,"ms":10})", {&game, &lobby, &overlay},
       std::nullopt},
      {R"({"type":"previous"})", {&lobby, &overlay}, "no game was played before this one"},
      {R"({"type":"previous"})", {&game}, "games cannot send party commands"},
  };
  for (const auto& c : cases) {
    for (Client* sender : c.senders) {
      // Empties what earlier steps left, such as the welcome or a previous refusal, so the
      // comparison sees only the answer to this message.
      sender->outbox->clear();
      say(*sender, c.message);
      std::vector<std::string> expected;
      if (c.reply) expected.push_back(*c.reply);
      EXPECT_EQ(sender->outbox->errors(), expected) << c.message << " from " << describe(*sender->registration);
      // An empty error list could still hide a message of another kind, so silence is checked on
      // everything written to the client.
      if (!c.reply) {
        EXPECT_TRUE(sender->outbox->texts.empty()) << c.message;
      }
    }
  }
  // Quitting, retrying, updating and switching were all asked for above; none of the refused
  // requests may have set the host on its way out.
  EXPECT_FALSE(shared->exit_requested);
}

// Lobby hellos: always a token, the selected id, and the lobby role for a
// protocol-speaking lobby; a lobby may come back with its last token.
TEST_F(HostTest, LobbyHellos) {
  start({testing::game_with_launch("lobby"), testing::game_with_launch("quiz")});
  shared->lobby.game = "lobby";
  // Marks the lobby as one that speaks the protocol. This is why the hello below is refused under
  // the game role even though its token is right.
  shared->lobby.api = true;
  auto tokenless = hello(R"({"type":"hello","role":"lobby","game":"lobby"})");
  EXPECT_EQ(tokenless.refusal->error, "unauthorized lobby");  // nothing pending, nothing remembered
  shared->launch("lobby");
  const std::string token = launcher->token_of(0);
  auto as_game = hello(R"({"type":"hello","role":"game","game":"lobby","token":")" + token + "\"}");
  ASSERT_TRUE(as_game.refusal);
  EXPECT_EQ(as_game.refusal->error, "incorrect lobby role");
  EXPECT_EQ(as_game.outbox->errors(),
            std::vector<std::string>{"the selected replacement lobby must use the lobby role"});
  // The same token again: the refusal for the wrong role did not use it up, so the lobby can
  // correct itself without a new launch.
  auto first = hello(R"({"type":"hello","role":"lobby","game":"lobby","token":")" + token + "\"}");
  ASSERT_TRUE(first.registration);
  EXPECT_TRUE(shared->processes.children.contains("lobby"));
  EXPECT_TRUE(shared->connections.lobby_registrations.contains("lobby"));
  EXPECT_TRUE(shared->night().keep_party_on_lobby_exit);
  disconnect(*shared, *first.registration);
  EXPECT_FALSE(shared->connections.lobby_registrations.contains("lobby"));
  // A wrong token from someone else must not spoil the remembered one, which is accepted right
  // after this.
  auto wrong = hello(R"({"type":"hello","role":"lobby","game":"lobby","token":"other"})");
  EXPECT_EQ(wrong.outbox->errors(),
            std::vector<std::string>{"lobby requires the selected id and its launch token"});
  // The launch was already claimed by the first hello, so nothing is pending now; this one passes
  // on the remembered token.
  auto again = hello(R"({"type":"hello","role":"lobby","game":"lobby","token":")" + token + "\"}");
  EXPECT_TRUE(again.registration);
  // A launched game without its token is refused; the same game started by
  // hand (nothing pending) needs none.
  shared->launch("quiz");
  auto missing = hello(R"({"type":"hello","role":"game","game":"quiz"})");
  EXPECT_EQ(missing.refusal->error, "bad launch token");
}

// The lobby's lobby_ready takes down the start-up progress file and the
// update splash, and tells the night the lobby is there.
TEST_F(HostTest, LobbyReadyClearsTheStartupScreens) {
  testing::TempDir dir;
  auto welcome_file = dir.write("welcome.txt", "0.80\nSetting up the room…");
  auto splash = dir.write("splash", "updating");
  start({testing::game_with_launch("lobby")});
  shared->seams.settings.welcome_file = welcome_file;
  shared->lobby.game = "lobby";
  shared->lobby.token = "t";
  // Only the splash exists on disk. The other two are paths in the temporary folder where nothing
  // was written.
  shared->updates.host_update = HostUpdate{dir / "ready.json", dir / "resume.json", splash};
  auto lobby = hello(R"({"type":"hello","role":"lobby","game":"lobby","token":"t"})");
  say(lobby, R"({"type":"lobby_ready"})");
  // The welcome file is taken down through welcome_progress, so its outstanding work is finished
  // before the disk is looked at.
  shared->welcome_progress.flush();
  EXPECT_FALSE(std::filesystem::exists(welcome_file));
  EXPECT_FALSE(std::filesystem::exists(splash));
  EXPECT_TRUE(lobby.outbox->errors().empty());
}

// Requests, buttons and phone screens between the web server (an overlay)
// and the game being played.
TEST_F(HostTest, RequestsButtonsAndPhoneScreensAreRelayed) {
  start({testing::game_with_launch("quiz")});
  auto web = hello(R"({"type":"hello","role":"overlay"})");
  say(web, R"({"type":"join_party","name":"P1"})");
  // Nobody asked for quiz by name: the join alone warmed it, which is why a first token exists.
  // Its hello brings Prepare, and the ready below makes the session active.
  auto game = hello(R"({"type":"hello","role":"game","game":"quiz","token":")" + launcher->token_of(0) + "\"}");
  say(game, R"({"type":"ready","session":")" + game.outbox->of<server::Prepare>()[0].session.to_string() + "\"}");
  ASSERT_TRUE(shared->night().active);
  const std::string player = shared->snapshot().players.at(0).id.to_string();
  // Both outboxes hold welcomes and session messages by now; the counts further down are to cover
  // only what is relayed from here on.
  game.outbox->clear();
  web.outbox->clear();

  say(game, R"({"type":"declare_commands","description":"Say what to build","examples":["a tower"]})");
  say(web, R"({"type":"game_command","game":"quiz","player_id":")" + player + R"(","id":"r1","text":" a tower "})");
  // The result carries the request's id but no game. The host adds the sender's id before passing
  // it on, so the web server gets it with game "quiz".
  say(game, R"({"type":"command_result","id":"r1","ok":true,"message":"built"})");
  say(game, R"({"type":"declare_actions","actions":[{"key":"reset","label":"Reset"}]})");
  say(web, R"({"type":"trigger_action","game":"quiz","player_id":")" + player + R"(","key":"reset"})");
  say(game, R"({"type":"declare_companion","root":"/srv/quiz","entry":"pad/index.html"})");
  say(game, R"({"type":"companion_message","game":"other","data":{"score":1}})");
  say(web, R"({"type":"companion_message","game":"quiz","player_id":")" + player + R"(","data":"tap"})");
  say(web, R"({"type":"companion_presence","game":"quiz","player_id":")" + player + R"(","connected":true})");

  EXPECT_TRUE(game.outbox->errors().empty());
  EXPECT_TRUE(web.outbox->errors().empty());
  auto asked = game.outbox->of<server::GameCommand>();
  ASSERT_EQ(asked.size(), 1u);
  // The spaces around the text survive: a request is passed on as it was typed.
  EXPECT_EQ(asked[0].text, " a tower ");
  auto answered = web.outbox->of<server::CommandResult>();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].game, "quiz");
  EXPECT_EQ(game.outbox->of<server::ActionTriggered>().at(0).key, "reset");
  auto party = web.outbox->of<server::PartyState>().back().party;
  // The room log line is built from the player's name and the action's label "Reset", not its key
  // "reset".
  EXPECT_EQ(party.activity.back().text, "P1: Reset (quiz)");
  EXPECT_EQ(party.activity.back().kind, protocol::ActivityKind::Action);
  ASSERT_EQ(party.companions.size(), 1u);
  EXPECT_EQ(party.commands.at(0).description, "Say what to build");
  auto to_phones = web.outbox->of<server::CompanionMessage>();
  // Just the game's score arrives here. The overlay's own "tap" goes to the game and is not echoed
  // back to its sender.
  ASSERT_EQ(to_phones.size(), 1u);
  EXPECT_EQ(to_phones[0].game, "quiz");  // the sender's own id
  EXPECT_EQ(game.outbox->of<server::CompanionMessage>().at(0).data, json::Value("tap"));
  EXPECT_TRUE(game.outbox->of<server::CompanionPresence>().at(0).connected);

  // The game's declarations go with its connection.
  disconnect(*shared, *game.registration);
  auto after = shared->snapshot();
  EXPECT_TRUE(after.companions.empty());
  EXPECT_TRUE(after.commands.empty());
  EXPECT_TRUE(after.actions.empty());
}

TEST_F(HostTest, TrustedOverlaysAlone) {
  // The second argument is the token an overlay has to present to be trusted with the two messages
  // below.
  start({}, "secret");
  auto web = hello(R"({"type":"hello","role":"overlay","token":"secret"})");
  auto other = hello(R"({"type":"hello","role":"overlay","token":"guess"})");
  // Begins with the right token but is longer, so a comparison of the first characters alone would
  // wrongly accept it.
  auto longer = hello(R"({"type":"hello","role":"overlay","token":"secret2"})");
  auto none = hello(R"({"type":"hello","role":"overlay"})");
  auto game = hello(R"({"type":"hello","role":"game","game":"g"})");
  for (auto* client : {&other, &longer, &none, &game}) {
    say(*client, R"({"type":"player_store_drives","url":"wss://hub","drives":{}})");
    say(*client, R"({"type":"playtests","playtests":[]})");
    // The list holds these two refusals and nothing else, so a wrong or missing token did not
    // already fail the hello: such an overlay is let in, only not trusted.
    EXPECT_EQ(client->outbox->errors(),
              (std::vector<std::string>{"only the local web server hands over account drives",
                                        "only the local web server reports playtests"}));
  }
  say(web, R"({"type":"player_store_drives","url":"wss://hub","drives":{}})");
  say(web, R"({"type":"playtests","playtests":[]})");
  EXPECT_TRUE(web.outbox->errors().empty());
}

TEST_F(HostTest, SnapshotViews) {
  auto rally = testing::game_with_launch("rally");
  rally.cover = "data:image/png;base64,AAAA";
  start({rally});
  // Declared out of order; the snapshot lists them by game id as a, ab, b, so its order does not
  // depend on who declared first.
  shared->declared.actions["b"] = {{"k", "K"}};
  shared->declared.actions["a"] = {{"k", "K"}};
  shared->declared.actions["ab"] = {{"k", "K"}};
  shared->declared.companions["rally"] = {"rally", "index.html", "/srv/rally", std::nullopt};
  auto full = shared->snapshot();
  ASSERT_EQ(full.actions.size(), 3u);
  EXPECT_EQ(full.actions[0].game, "a");
  EXPECT_EQ(full.actions[1].game, "ab");
  EXPECT_TRUE(full.library[0].launch);
  // Made from a full snapshot by leaving out how a game is launched and the folder its phone
  // screen is served from.
  auto lobby = Shared::lobby_snapshot(full);
  EXPECT_FALSE(lobby.library[0].launch);
  EXPECT_FALSE(lobby.companions[0].root);
  // A game's view drops the covers and every phone screen, even the one this same game declared.
  auto game = shared->game_snapshot("rally");
  EXPECT_FALSE(game.library[0].cover);
  EXPECT_TRUE(game.companions.empty());
}

TEST_F(HostTest, GamesTheNightNoLongerWantsAreStopped) {
  start({testing::game_with_launch("quiz"), testing::game_with_launch("rally")});
  // Launched past the night, which therefore has no wish for it. Applying an empty list of effects
  // is enough to have it noticed, killed and taken out of `pending`.
  shared->launch("rally");  // nobody asked for it
  shared->apply_effects({}, nullptr);
  EXPECT_TRUE(shared->processes.pending.empty());
  EXPECT_TRUE(launcher->spawned[0].state->killed);
}

TEST_F(HostTest, UpdatesNeedTheHandOver) {
  // No hand-over is set up after a plain start, so each request comes back as an error with its
  // own text. The exit flag must stay down, or the host would end with nothing ready to take its
  // place.
  start({});
  EXPECT_EQ(shared->restart_for_update().error().message, "this host cannot update itself");
  EXPECT_EQ(shared->switch_lobby("other").error().message, "this host cannot switch lobbies");
  EXPECT_EQ(shared->restart_with_party(std::nullopt).error().message, "this host cannot restart itself");
  EXPECT_FALSE(shared->exit_requested);
}

}  // namespace
}  // namespace joviad::daemon
