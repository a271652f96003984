// A night with real game processes: launch environment, a session's life,
// settings and saved data, plain-text requests.
#include <regex>
#include <set>

#include "scenario.hpp"

namespace e2e {
namespace {

using GameNight = DaemonTest;
E2E_FRAMINGS(GameNight);

bool is_v4_uuid(const std::string& text) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, form);
}

// Two games: the one the night picks plays first while the other warms
// behind it. The party pauses and resumes the first, it reports a finished
// round, the vote moves on: the first is disposed and the second starts.
TEST_P(GameNight, SessionsRunFromPrepareToDispose) {
  const std::string script =
      "autoready\nhello\nwait start\nwait pause\nwait resume\nfinished\nwait dispose\nhang";
  ASSERT_TRUE(start({.games = {{.id = "alpha", .script = script}, {.id = "beta", .script = script}},
                     .env = {{"JOVIAD_APP_ID", "host-app"}, {"JOVIAD_OVERLAY_URL", "http://127.0.0.1:9999/overlay"}}}));
  auto party = overlay();
  ASSERT_TRUE(party);
  auto ann = join(*party, "Ann");
  auto both = await_party(*party, [](const json::Value& p) {
    return text_at(p, {"active_session", "phase"}) == "running" && text_at(p, {"warm_session", "phase"}) == "ready";
  });
  const auto first = text_at(both, {"active_session", "game"});
  const auto second = text_at(both, {"warm_session", "game"});
  ASSERT_EQ((std::set<std::string>{first, second}), (std::set<std::string>{"alpha", "beta"}));
  const auto session = text_at(both, {"active_session", "id"});
  EXPECT_TRUE(daemon().await_log("game connected game=" + first + " launched=true"));

  party->send(R"({"type":"pause"})");
  ASSERT_TRUE(daemon().await_in_transcript(first, "pause"));
  party->send(R"({"type":"resume"})");
  ASSERT_TRUE(daemon().await_in_transcript(first, "resume"));
  auto voting = await_party(*party, [](const json::Value& p) { return at(p, {"vote", "open"}) == json::Value(true); });
  EXPECT_EQ(at(voting, {"active_session", "diagnostics", "rounds_reported"}), json::Value(1));

  party->send_json(json::Object{{"type", "vote"}, {"player_id", ann}, {"option", "next_game"}});
  ASSERT_TRUE(daemon().await_in_transcript(first, [&](const json::Value& m) {
    return type_of(m) == "dispose" && text_at(m, {"session"}) == session;
  }));
  ASSERT_TRUE(daemon().await_in_transcript(second, "start"));
  await_party(*party, [&](const json::Value& p) { return text_at(p, {"active_session", "game"}) == second; });

  // The first game's messages for the session it played, in order (it may
  // also have been prepared for sessions that were replaced, and warms again).
  std::vector<json::Value> played;
  for (auto& message : daemon().transcript(first)) {
    if (text_at(message, {"session"}) == session) played.push_back(std::move(message));
  }
  EXPECT_EQ(types(played), (std::vector<std::string>{"prepare", "start", "pause", "resume", "dispose"}));
  EXPECT_EQ(text_at(played.at(0), {"game"}), first);
  EXPECT_EQ(at(played.at(0), {"seats"}).as_array().size(), 4u);
  EXPECT_TRUE(daemon().await_log(R"(party command from="overlay 0" command=Pause)"));

  // Each process got the host's address, its id and a token of its own; the
  // host's application id is the lobby's alone.
  auto alpha_env = at(daemon().starts("alpha").at(0), {"env"});
  auto beta_env = at(daemon().starts("beta").at(0), {"env"});
  EXPECT_EQ(text_at(alpha_env, {"JOVIAD"}), "1");
  EXPECT_EQ(text_at(alpha_env, {"JOVIAD_ADDR"}), daemon().addr());
  EXPECT_EQ(text_at(alpha_env, {"JOVIAD_GAME_ID"}), "alpha");
  EXPECT_EQ(text_at(beta_env, {"JOVIAD_GAME_ID"}), "beta");
  EXPECT_EQ(text_at(alpha_env, {"JOVIAD_OVERLAY_URL"}), "http://127.0.0.1:9999/overlay");
  EXPECT_TRUE(alpha_env.find("JOVIAD_APP_ID") == nullptr);
  EXPECT_TRUE(is_v4_uuid(text_at(alpha_env, {"JOVIAD_TOKEN"}))) << text_at(alpha_env, {"JOVIAD_TOKEN"});
  EXPECT_NE(text_at(alpha_env, {"JOVIAD_TOKEN"}), text_at(beta_env, {"JOVIAD_TOKEN"}));
}

// alpha declares a party setting and a per-player one once Ann is in the
// party (the party's pause is its cue); the party changes the first, alpha
// saves Ann's progress and is refused a stale save.
TEST_P(GameNight, SettingsAndSavedData) {
  const std::string declare =
      R"(declare [{"key":"rounds","label":"Rounds","kind":"number","default":3,"min":1,"max":9},)"
      R"({"key":"hat","label":"Hat","kind":"toggle","default":false,"scope":"player"}])";
  ASSERT_TRUE(start({.games = {{.id = "alpha",
                                .script = "autoready\nhello\nwait pause\n" + declare +
                                          "\nwait player_settings\nwait setting_changed\nsave {\"coins\":5}\n"
                                          "wait player_data\n"
                                          R"(send {"type":"save_player_data","player_id":"$player","data":{"coins":1},"expected_revision":0})"
                                          "\nwait error\nhang"}}}));
  auto party = overlay();
  ASSERT_TRUE(party);
  auto ann = join(*party, "Ann");
  await_party(*party, [](const json::Value& p) { return text_at(p, {"active_session", "phase"}) == "running"; });
  party->send(R"({"type":"pause"})");
  auto declared = await_party(*party, [](const json::Value& p) { return text_at(p, {"settings", "0", "game"}) == "alpha"; });
  EXPECT_EQ(text_at(declared, {"settings", "0", "specs", "0", "key"}), "rounds");
  EXPECT_EQ(at(declared, {"settings", "0", "values", "rounds"}), json::Value(3));

  // Every declared key is listed, the per-player one too (as the night model words it).
  party->send(R"({"type":"set_setting","game":"alpha","key":"lives","value":2})");
  EXPECT_EQ(next_error(*party), "'alpha' has no setting 'lives'; available: rounds, hat");
  party->send(R"({"type":"set_setting","game":"alpha","key":"rounds","value":12})");
  EXPECT_EQ(next_error(*party).rfind("'rounds': ", 0), 0u);
  party->send(R"({"type":"set_setting","game":"alpha","key":"rounds","value":5})");
  auto changed = daemon().await_in_transcript("alpha", "setting_changed");
  ASSERT_TRUE(changed);
  EXPECT_EQ(text_at(*changed, {"key"}), "rounds");
  EXPECT_EQ(at(*changed, {"value"}), json::Value(5));
  auto set = await_party(*party, [](const json::Value& p) { return at(p, {"settings", "0", "values", "rounds"}) == json::Value(5); });
  EXPECT_EQ(at(set, {"settings", "0", "revision"}), json::Value(1));

  auto player_settings = daemon().await_in_transcript("alpha", "player_settings");
  ASSERT_TRUE(player_settings);
  EXPECT_EQ(text_at(*player_settings, {"player_id"}), ann);
  EXPECT_EQ(at(*player_settings, {"values", "hat"}), json::Value(false));

  auto saved = daemon().await_in_transcript("alpha", "player_data");
  ASSERT_TRUE(saved);
  EXPECT_EQ(text_at(*saved, {"player_id"}), ann);
  EXPECT_EQ(at(*saved, {"data", "coins"}), json::Value(5));
  EXPECT_EQ(at(*saved, {"revision"}), json::Value(1));
  auto stale = daemon().await_in_transcript("alpha", "error");
  ASSERT_TRUE(stale);
  EXPECT_EQ(text_at(*stale, {"message"}),
            "player data changed since revision 0 (now 1); merge with the newer player_data and save again");

  // The declaration is remembered for the next night.
  auto file = daemon().folder() / "data" / "joviad" / "game-settings.json";
  auto remembered = await_json_file(file, [](const json::Value& v) { return v.find("alpha") != nullptr; });
  ASSERT_TRUE(remembered) << file;
  EXPECT_EQ(text_at(*remembered, {"alpha", "1", "key"}), "hat");
}

// Plain-text requests: alpha declares that it takes them, a phone's request
// reaches it word for word and its answer reaches every overlay.
TEST_P(GameNight, PlainTextRequestsAndAnswers) {
  ASSERT_TRUE(start({.games = {{.id = "alpha",
                                .script = "hello\n"
                                          R"(send {"type":"declare_commands","description":"Say what to change","examples":["make it rain"]})"
                                          "\nwait game_command\n"
                                          R"(send {"type":"command_result","id":"r1","ok":true,"message":"raining now"})"
                                          "\nhang"}}}));
  auto asker = overlay();
  auto watcher = overlay();
  ASSERT_TRUE(asker && watcher);
  auto ann = join(*asker, "Ann");
  auto declared = await_party(*asker, [](const json::Value& p) { return text_at(p, {"commands", "0", "game"}) == "alpha"; });
  EXPECT_EQ(text_at(declared, {"commands", "0", "examples", "0"}), "make it rain");
  EXPECT_TRUE(daemon().await_log("game accepts plain-text requests game=alpha"));

  auto request = [&](std::string game, std::string id, std::string text) {
    return json::Object{{"type", "game_command"}, {"game", game}, {"player_id", ann}, {"id", id}, {"text", text}};
  };
  asker->send_json(request("alpha", "r0", "   "));
  EXPECT_EQ(next_error(*asker), "invalid game command");
  asker->send_json(request("beta", "r0", "jump"));
  EXPECT_EQ(next_error(*asker), "that game does not accept requests");
  asker->send_json(request("alpha", "r1", " make it rain "));

  auto received = daemon().await_in_transcript("alpha", "game_command");
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, json::Value(json::Object{{"type", "game_command"},
                                                {"game", "alpha"},
                                                {"player_id", ann},
                                                {"id", "r1"},
                                                {"text", " make it rain "}}));
  for (auto* client : {asker.get(), watcher.get()}) {
    auto answer = client->next_of("command_result");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, json::Value(json::Object{{"type", "command_result"},
                                                {"game", "alpha"},
                                                {"id", "r1"},
                                                {"ok", true},
                                                {"message", "raining now"}}));
  }
}

}  // namespace
}  // namespace e2e
