// The player store across nights: what a profile's player set and saved
// comes back after a restart; the old settings file is imported once; a
// store that cannot open leaves the night running without one.
#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>

#include "scenario.hpp"

namespace e2e {
namespace {

using PlayerStore = DaemonTest;
E2E_FRAMINGS(PlayerStore);

const std::string kDeclare =
    R"(declare [{"key":"hat","label":"Hat","kind":"toggle","default":false,"scope":"player"}])";

// Joins Ann under her profile and waits until alpha runs with her.
std::string join_ann(Client& party) {
  auto ann = join(party, "Ann");
  party.send_json(json::Object{{"type", "set_player_profile"}, {"player_id", ann}, {"profile", "local:ann"}});
  await_party(party, [](const json::Value& p) { return text_at(p, {"active_session", "phase"}) == "running"; });
  return ann;
}

std::uint64_t rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

TEST_P(PlayerStore, SettingsAndProgressSurviveARestart) {
  auto data = dir_.path() / "night" / "data" / "joviad";
  std::filesystem::create_directories(data);
  std::ofstream(data / "player-settings.json") << R"({"players":{"local:bob":{"alpha":{"hat":true}}}})";

  ASSERT_TRUE(start({.games = {{.id = "alpha",
                                .script = "autoready\nhello\nwait pause\n" + kDeclare +
                                          "\nwait player_settings\nsave {\"coins\":5}\nwait player_data\nhang"}}},
                    "night"));
  EXPECT_TRUE(daemon().await_log("player settings moved into the store count=1"));
  EXPECT_FALSE(std::filesystem::exists(data / "player-settings.json"));
  EXPECT_TRUE(std::filesystem::exists(data / "player-settings.json.migrated"));
  std::optional<json::Value> welcome;
  auto party = overlay(&welcome);
  ASSERT_TRUE(party && welcome);
  const std::string agent = text_at(*welcome, {"store_agent"});
  EXPECT_EQ(agent.rfind("quillet:agent:", 0), 0u) << agent;
  auto ann = join_ann(*party);
  party->send(R"({"type":"pause"})");
  await_party(*party, [](const json::Value& p) { return text_at(p, {"settings", "0", "game"}) == "alpha"; });
  party->send_json(json::Object{
      {"type", "set_player_setting"}, {"game", "alpha"}, {"player_id", ann}, {"key", "hat"}, {"value", true}});
  // The game may save on the defaults it was sent first: its coins coming
  // back do not mean that the hat was set. Both must be in before the stop.
  ASSERT_TRUE(daemon().await_in_transcript("alpha", [](const json::Value& m) {
    return text_at(m, {"type"}) == "player_settings" && at(m, {"values", "hat"}) == json::Value(true);
  }));
  ASSERT_TRUE(daemon().await_in_transcript("alpha", [](const json::Value& m) {
    return text_at(m, {"type"}) == "player_data" && at(m, {"data", "coins"}) == json::Value(5);
  }));

  // The next night, the same profile finds its hat and its coins.
  ASSERT_TRUE(start({.games = {{.id = "alpha", .script = "autoready\nhello\nwait pause\n" + kDeclare + "\nhang"}}},
                    "night"));
  EXPECT_FALSE(daemon().await_log("player settings moved into the store", std::chrono::milliseconds(0)));
  std::optional<json::Value> again;
  party = overlay(&again);
  ASSERT_TRUE(party && again);
  EXPECT_EQ(text_at(*again, {"store_agent"}), agent);
  ann = join_ann(*party);
  party->send(R"({"type":"pause"})");
  // The player may first be sent the game's defaults (as a guest, before the
  // profile's stored values are matched to it); the stored hat must follow.
  auto settings = daemon().await_in_transcript("alpha", [&](const json::Value& m) {
    return text_at(m, {"type"}) == "player_settings" && text_at(m, {"player_id"}) == ann &&
           at(m, {"values", "hat"}) == json::Value(true);
  });
  ASSERT_TRUE(settings);
  auto saved = daemon().await_in_transcript("alpha", [&](const json::Value& m) {
    return text_at(m, {"type"}) == "player_data" && text_at(m, {"player_id"}) == ann &&
           at(m, {"data", "coins"}) == json::Value(5);
  });
  ASSERT_TRUE(saved);
  EXPECT_EQ(at(*saved, {"data", "coins"}), json::Value(5));
  EXPECT_EQ(at(*saved, {"revision"}), json::Value(1));

  // Idle with the store open, the daemon stays small.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto rss = rss_kib(daemon().pid());
  std::cout << "idle daemon with the player store open: " << rss << " KiB resident\n";
  EXPECT_LT(rss, 30u * 1024);
}

// A game saves flat out; every save the host acknowledged (its player_data
// came back) is in the store after a clean stop. A kill -9 right after a
// burst can lose only the writes still waiting; how many is printed.
TEST_P(PlayerStore, NoAcknowledgedSaveIsLostOnAStop) {
  const std::string burst = "autoready\nhello\nwait pause\n" + kDeclare + "\nwait player_settings\n";
  auto acknowledged = [&](long n) {
    return daemon().await_in_transcript(
        "alpha",
        [&](const json::Value& m) {
          return text_at(m, {"type"}) == "player_data" && at(m, {"data", "n"}) == json::Value(n);
        },
        std::chrono::minutes(5));
  };
  // The next night's first player_data for Ann holds what was stored (the
  // game's transcript of the night before is put aside first).
  auto restored = [&]() -> json::Value {
    std::filesystem::remove(dir_.path() / "night" / "games" / "alpha.log");
    if (!start({.games = {{.id = "alpha", .script = "autoready\nhello\nwait pause\n" + kDeclare + "\nhang"}}},
               "night"))
      return {};
    auto party = overlay();
    if (!party) return {};
    auto ann = join_ann(*party);
    party->send(R"({"type":"pause"})");
    auto data = daemon().await_in_transcript("alpha", [&](const json::Value& m) {
      return text_at(m, {"type"}) == "player_data" && text_at(m, {"player_id"}) == ann && at(m, {"data", "n"}).is_number();
    });
    return data ? at(*data, {"data", "n"}) : json::Value();
  };

  // Ann joins; her settings change, which sets the game saving for her.
  auto begin_burst = [&](Client& party) {
    auto ann = join_ann(party);
    party.send(R"({"type":"pause"})");
    await_party(party, [](const json::Value& p) { return text_at(p, {"settings", "0", "game"}) == "alpha"; });
    party.send_json(json::Object{
        {"type", "set_player_setting"}, {"game", "alpha"}, {"player_id", ann}, {"key", "hat"}, {"value", true}});
  };

  ASSERT_TRUE(start({.games = {{.id = "alpha", .script = burst + "saves 1 10000 {\"n\":$n}\nhang"}}}, "night"));
  {
    auto party = overlay();
    ASSERT_TRUE(party);
    begin_burst(*party);
    ASSERT_TRUE(acknowledged(10'000));
  }
  daemon().stop();
  EXPECT_FALSE(daemon().await_log("the player store did not finish its writes in time", std::chrono::milliseconds(0)));
  EXPECT_EQ(restored(), json::Value(10'000));

  // kill -9 the moment the last of another burst is acknowledged.
  ASSERT_TRUE(start({.games = {{.id = "alpha", .script = burst + "saves 20001 23000 {\"n\":$n}\nhang"}}}, "night"));
  {
    auto party = overlay();
    ASSERT_TRUE(party);
    begin_burst(*party);
    ASSERT_TRUE(acknowledged(23'000));
  }
  ::kill(daemon().pid(), SIGKILL);
  ASSERT_TRUE(daemon().exited_within(kPatience));
  // The killed daemon could not end its game, which hangs on: it goes too
  // (only a pid that is still a fake_game).
  std::ifstream pids(dir_.path() / "night" / "pids");
  for (pid_t pid; pids >> pid;) {
    std::string name;
    std::ifstream(std::filesystem::path("/proc") / std::to_string(pid) / "comm") >> name;
    if (name == "fake_game") ::kill(pid, SIGKILL);
  }
  auto after_kill = restored();
  ASSERT_TRUE(after_kill.is_number());
  const auto kept = static_cast<long>(after_kill.as_number().as_u64());
  EXPECT_GE(kept, 10'000);
  std::cout << "kill -9 right after 3000 acknowledged saves: the store held n=" << kept << ", "
            << 23'000 - kept << " acknowledged saves lost\n";
}

TEST_P(PlayerStore, AnEmptySecretLeavesTheNightWithoutAStore) {
  auto store = dir_.path() / "night" / "store";
  std::filesystem::create_directories(store);
  std::ofstream(store / "agent.secret") << "";
  ASSERT_TRUE(start({.games = {{.id = "alpha", .script = "hang"}}}, "night"));
  EXPECT_TRUE(daemon().await_log("player store unavailable; saving nothing tonight"));
  std::optional<json::Value> welcome;
  auto party = overlay(&welcome);
  ASSERT_TRUE(party && welcome);
  EXPECT_TRUE(at(*welcome, {"store_agent"}).is_null());
  join(*party, "Ann");
  EXPECT_EQ(std::filesystem::file_size(store / "agent.secret"), 0u);
}

}  // namespace
}  // namespace e2e
