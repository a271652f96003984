// The player store across nights: what a profile's player set and saved
// comes back after a restart; the old settings file is imported once; a
// store that cannot open leaves the night running without one.
#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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

// A game saves flat out, without end; every save the host acknowledged (its
// player_data came back to the game) is in the store after a clean stop in
// the middle of it. A kill -9 in the middle of such a flood can lose only the
// writes still waiting for the store: how many, and how many milliseconds of
// saves that is, is printed.
TEST_P(PlayerStore, NoAcknowledgedSaveIsLostOnAStop) {
  using Clock = std::chrono::steady_clock;
  const std::string flood = "autoready\nhello\nwait pause\n" + kDeclare + "\nwait player_settings\nsaves ";
  auto acknowledged = [&](long n) {
    return daemon().await_in_transcript(
        "alpha",
        [&](const json::Value& m) {
          return text_at(m, {"type"}) == "player_data" && at(m, {"data", "n"}).is_number() &&
                 static_cast<long>(at(m, {"data", "n"}).as_number().as_u64()) >= n;
        },
        std::chrono::minutes(5));
  };
  // The greatest n the game was sent back: its last acknowledged save.
  auto last_acknowledged = [&] {
    long last = 0;
    for (const auto& m : daemon().transcript("alpha"))
      if (text_at(m, {"type"}) == "player_data" && at(m, {"data", "n"}).is_number())
        last = std::max(last, static_cast<long>(at(m, {"data", "n"}).as_number().as_u64()));
    return last;
  };
  // The next night's first player_data for Ann holds what was stored (the
  // game's transcript of the night before is put aside first); 0 when none
  // came.
  auto restored = [&]() -> long {
    std::filesystem::remove(dir_.path() / "night" / "games" / "alpha.log");
    if (!start({.games = {{.id = "alpha", .script = "autoready\nhello\nwait pause\n" + kDeclare + "\nhang"}}},
               "night"))
      return 0;
    auto party = overlay();
    if (!party) return 0;
    auto ann = join_ann(*party);
    party->send(R"({"type":"pause"})");
    auto data = daemon().await_in_transcript("alpha", [&](const json::Value& m) {
      return text_at(m, {"type"}) == "player_data" && text_at(m, {"player_id"}) == ann && at(m, {"data", "n"}).is_number();
    });
    return data ? static_cast<long>(at(*data, {"data", "n"}).as_number().as_u64()) : 0;
  };

  // Ann joins; her settings change, which sets the game saving for her.
  auto begin_flood = [&](Client& party) {
    auto ann = join_ann(party);
    party.send(R"({"type":"pause"})");
    await_party(party, [](const json::Value& p) { return text_at(p, {"settings", "0", "game"}) == "alpha"; });
    party.send_json(json::Object{
        {"type", "set_player_setting"}, {"game", "alpha"}, {"player_id", ann}, {"key", "hat"}, {"value", true}});
  };

  // SIGTERM once 10,000 saves were acknowledged, while the game goes on saving.
  ASSERT_TRUE(start({.games = {{.id = "alpha", .script = flood + "1 900000 {\"n\":$n}\nhang"}}}, "night"));
  {
    auto party = overlay();
    ASSERT_TRUE(party);
    begin_flood(*party);
    ASSERT_TRUE(acknowledged(10'000));
  }
  const auto asked = Clock::now();
  daemon().stop();
  const auto stopping = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  EXPECT_FALSE(daemon().await_log("the player store did not finish its writes in time", std::chrono::milliseconds(0)));
  const long last = last_acknowledged();
  const long kept = restored();
  EXPECT_GE(last, 10'000);
  EXPECT_GE(kept, last);
  std::cout << "SIGTERM during a flood of saves: stopped in " << stopping.count() << " ms; the last acknowledged n="
            << last << ", the store held n=" << kept << "\n";

  // kill -9 in the middle of another flood: the rate of acknowledged saves
  // is taken over 5,000 of them just before.
  ASSERT_TRUE(start({.games = {{.id = "alpha", .script = flood + "1000001 1900000 {\"n\":$n}\nhang"}}}, "night"));
  Clock::time_point from, to;
  {
    auto party = overlay();
    ASSERT_TRUE(party);
    begin_flood(*party);
    ASSERT_TRUE(acknowledged(1'005'000));
    from = Clock::now();
    ASSERT_TRUE(acknowledged(1'010'000));
    to = Clock::now();
    ::kill(daemon().pid(), SIGKILL);
  }
  ASSERT_TRUE(daemon().exited_within(kPatience));
  // The killed daemon could not end its game, which goes on: it goes too
  // (only a pid that is still a fake_game).
  std::ifstream pids(dir_.path() / "night" / "pids");
  for (pid_t pid; pids >> pid;) {
    std::string name;
    std::ifstream(std::filesystem::path("/proc") / std::to_string(pid) / "comm") >> name;
    if (name == "fake_game") ::kill(pid, SIGKILL);
  }
  const long killed_after = last_acknowledged();
  const long after_kill = restored();
  EXPECT_GE(after_kill, 1'005'000);
  const double per_ms = 5'000.0 / std::max<double>(1, std::chrono::duration<double, std::milli>(to - from).count());
  std::cout << "kill -9 during a flood of saves (" << static_cast<long>(per_ms * 1000)
            << " acknowledged per second): the last acknowledged n=" << killed_after << ", the store held n="
            << after_kill;
  // The game may not have read every acknowledgement sent before the kill.
  if (after_kill >= killed_after)
    std::cout << ", ahead of what the game had read: no figure\n";
  else
    std::cout << ": " << killed_after - after_kill << " acknowledged saves lost, "
              << static_cast<long>((killed_after - after_kill) / per_ms) << " ms of saves\n";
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

// A second daemon on the same data folder: the store's lock is held by
// another process. The night goes on, and says so in one line.
TEST_P(PlayerStore, AStoreHeldByAnotherDaemonIsSaidOnce) {
  auto store = dir_.path() / "night" / "store";
  std::filesystem::create_directories(store);
  int lock = ::open((store / "quillet.db.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE(start({.games = {{.id = "alpha", .script = "hang"}}}, "night"));
  EXPECT_TRUE(daemon().await_log("another joviad-daemon holds the player store"));
  auto party = overlay();
  ASSERT_TRUE(party);
  join(*party, "Ann");
  std::string log = daemon().log();
  std::size_t opening = 0;
  for (auto at = log.find("opening the player store"); at != std::string::npos;
       at = log.find("opening the player store", at + 1)) {
    ++opening;
  }
  EXPECT_EQ(opening, 1u) << log;
  EXPECT_EQ(log.find("saving nothing tonight"), std::string::npos) << log;
  ::close(lock);
}

}  // namespace
}  // namespace e2e
