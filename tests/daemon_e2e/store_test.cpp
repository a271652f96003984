// The player store across nights: what a profile's player set and saved
// comes back after a restart; the old settings file is imported once; a
// store that cannot open leaves the night running without one.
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
