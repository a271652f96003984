// Random command sequences: handle never fails, and a refused command leaves
// the party snapshot exactly as it was.
#include <random>

#include "night_fixture.hpp"

namespace joviad::core::testing {
namespace {

using protocol::SeatOccupant;
using protocol::SessionPhase;

// Builds a number setting with the bounds 1 and 9. `def` is not checked here, so a caller passing
// 0, 10 or 11 declares a default outside those bounds, which random_command does on purpose of
// coverage: it draws 0 to 11.
protocol::SettingSpec laps(std::size_t def) {
  return {.key = "laps", .label = "Laps", .kind = {protocol::SettingKind::Number{static_cast<std::int64_t>(def), 1, 9}}};
}

// Draws one command from the state of `night`, mixing ids that exist with ids that do not, so
// accepted and refused commands both turn up. All randomness comes from `rng`, and the braced
// initializers evaluate their draws left to right, so a seed gives the same sequence again. An
// added draw shifts what follows for every seed.
Command random_command(std::mt19937_64& rng, const Joviad& night) {
  // Gives 0 to n-1. The max keeps an empty list from becoming a modulo by zero: pick(0) returns 0.
  // Plain modulo is used because the standard fixes the output of mt19937_64 but not that of its
  // distributions.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % std::max<std::size_t>(n, 1)); };
  // "ghost" is never put in the library by this test, so it stands for an unknown game in whatever
  // command draws it.
  const std::vector<GameId> games = {"g1", "g2", "g3", "lobby", "ghost"};
  auto some_game = [&] { return games[pick(games.size())]; };
  auto some_player = [&] {
    // One draw in five names a small made-up id even when there are players. The empty check comes
    // first, so no player is indexed in an empty party.
    if (night.players.empty() || pick(5) == 0) return PlayerId{encoding::Uuid({static_cast<std::uint8_t>(pick(3))})};
    return night.players[pick(night.players.size())].id;
  };
  // With both sessions present this gives the warm one half the time, the active one a quarter and
  // the default id a quarter, so session commands also meet the wrong session.
  auto some_session = [&] {
    if (night.warm && pick(2)) return night.warm->id;
    if (night.active && pick(2)) return night.active->id;
    return SessionId{};
  };
  // One snapshot in six has its queued count raised by one. It then no longer matches the
  // playlist, which sends moves and removals down the stale path.
  auto seen = [&] {
    auto s = night.playlist.snapshot();
    if (pick(6) == 0) s.queued += 1;
    return s;
  };
  // Draws 0 to 11 against the laps bounds of 1 to 9, so 0, 10 and 11 fall outside.
  auto value = [&] { return protocol::SettingValue::number(static_cast<std::int64_t>(pick(12))); };
  // pick(44) gives 0 to 43. Cases 38 to 42 repeat connect, ready and finished so that sessions get
  // through their life often enough; 43 alone reaches the default. A new case needs the bound
  // raised as well.
  switch (pick(44)) {
    case 0: return command::JoinParty{.name = "P", .seat = static_cast<std::uint8_t>(pick(6))};
    case 1: return command::LeaveParty{some_player()};
    case 2: return command::JoinPhonePlayer{.name = "Phone"};
    case 3: return command::SetPhones{{some_player()}};
    case 4: return command::RenamePlayer{some_player(), "R"};
    case 5: return command::SetPlayerColor{some_player(), pick(3) ? "#4daf7c" : "blue"};
    case 6: return command::SetPlayerProfile{some_player(), pick(3) ? std::optional<std::string>("local:x") : std::nullopt};
    case 7: return command::SetCouchPosition{some_player(), static_cast<std::uint8_t>(pick(5))};
    case 8: return command::AssignSeat{static_cast<std::uint8_t>(pick(6)), pick(2) ? SeatOccupant::local(some_player()) : SeatOccupant::ai()};
    case 9: return command::SwapSeats{static_cast<std::uint8_t>(pick(6)), static_cast<std::uint8_t>(pick(6))};
    case 10: return command::BindController{some_player(), "ordinal:" + std::to_string(pick(3))};
    case 11: return command::SetPlaylist{{{some_game(), "t"}, {some_game(), "t"}}};
    // Positions run from 0 to the entry count inclusive, so the first index past the end is tried
    // too. With an empty playlist both are 0, which is already out of range.
    case 12: return command::MovePlaylistEntry{seen(), pick(night.playlist.entries.size() + 1), pick(night.playlist.entries.size() + 1)};
    case 13: return command::RemovePlaylistEntry{seen(), pick(night.playlist.entries.size() + 1)};
    case 14: return command::Next{};
    case 15: return command::PlayNext{some_game()};
    case 16: return command::QueueGame{some_game(), pick(2) == 0};
    case 17: return pick(2) ? Command{command::Pause{}} : Command{command::Resume{}};
    case 18: return pick(2) ? Command{command::OverlayOpened{}} : Command{command::OverlayClosed{}};
    case 19: return command::GameConnected{some_game()};
    case 20: return command::GameDisconnected{some_game()};
    case 21: return command::SessionReady{some_session()};
    case 22: return command::SessionFinished{some_session()};
    case 23: return command::Vote{some_player(), static_cast<protocol::VoteOption>(pick(4))};
    case 24: return command::SetSetting{pick(2) ? std::optional<GameId>("g1") : std::nullopt, "laps", value()};
    case 25: return command::ControlSettings{"g1", some_session(), pick(3), some_player(),
                                             static_cast<protocol::SettingsAction>(pick(3)), pick(2) ? SettingsMap{{"laps", value()}} : SettingsMap{}};
    case 26: {
      command::SavePlayerData save{.game = "g1", .player_id = some_player()};
      save.data = json::Value(1);
      if (pick(2)) save.expected_revision = pick(3);
      return save;
    }
    case 27: return command::PresenceTick{std::chrono::seconds(pick(100))};
    case 28: return command::ControllerJoin{"ordinal:" + std::to_string(pick(4))};
    case 29: return command::Participation{some_game(), some_session(), pick(2) == 0};
    case 30: return command::SetPlayerSkinColor{some_player(), pick(2) ? "#aabbcc" : "#abc"};
    case 31: return command::SetPlayerAvatar{some_player(), "face"};
    // Key and value are drawn apart, so the toggle "hat" can be sent a number and the number
    // "laps" a toggle.
    case 32: return command::SetPlayerSetting{pick(2) ? std::optional<GameId>("g1") : std::nullopt, some_player(),
                                              pick(2) ? "hat" : "laps", pick(2) ? value() : protocol::SettingValue::toggle(true)};
    // One declaration in three lists the key "laps" twice; the others carry a default from 0 to
    // 11.
    case 33: return command::DeclareSettings{"g2", pick(3) ? std::vector{laps(pick(12))} : std::vector{laps(3), laps(3)}};
    case 34: {
      // Elapsed time follows the frame count at 1000 microseconds each, so 20 frames report 20000.
      // n = 0 sends a sample with no frames and no time.
      const auto n = static_cast<std::uint64_t>(pick(50));
      return command::Performance{some_game(), some_session(), {.frames = n, .elapsed_us = n * 1000, .max_frame_us = 10}};
    }
    case 35: return command::SessionProgress{some_session(), static_cast<std::uint8_t>(pick(256)), "loading"};
    case 36: return command::QueueNext{some_game()};
    case 37: return command::ControllerInput{pick(2) ? std::optional<GameId>(some_game()) : std::nullopt,
                                             pick(2) ? std::optional<SessionId>(some_session()) : std::nullopt,
                                             "ordinal:" + std::to_string(pick(3))};
    case 38:
    case 39: return command::GameConnected{some_game()};
    case 40:
    // Prefers the warm session's real id, since a random id would rarely carry a session from
    // preparing to ready.
    case 41: return command::SessionReady{night.warm ? night.warm->id : some_session()};
    case 42: return command::SessionFinished{night.active ? night.active->id : some_session()};
    default: return command::RequestStart{some_game()};
  }
}

// Operations the host core calls between commands.
void host_operation(std::mt19937_64& rng, Joviad& night) {
  // "lobby" is left out, so these operations never add, hold or remove it.
  const std::vector<GameId> games = {"g1", "g2", "g3"};
  const GameId g = games[rng() % games.size()];
  switch (rng() % 3) {
    case 0: night.set_held_games(rng() % 2 ? std::set<GameId>{g} : std::set<GameId>{}); break;
    case 1: night.add_to_library(game(g, rng() % 2 == 0)); break;
    default: night.remove_from_library(g); break;
  }
}

// Runs 100 seeds of 80 steps, 8000 commands in all. The failure messages give the seed, and mostly
// the step and the command's variant index, which is enough to replay a failing run.
TEST(NightProperty, RefusalsChangeNothingAndNothingCrashes) {
  for (std::uint64_t seed = 1; seed <= 100; ++seed) {
    std::mt19937_64 rng(seed);
    Joviad night{4, seeded_ids(seed)};
    auto duo = game("g2");
    duo.max_players = 2;
    night.set_library({game("g1"), duo, game("g3", false), game("lobby")});
    // Odd seeds play with a lobby and even seeds without one, because the party moves on
    // differently in the two.
    if (seed % 2) night.set_lobby_game("lobby");
    // "hat" is declared with player scope so that SetPlayerSetting has a key it can match.
    night.handle(command::DeclareSettings{"g1", {laps(3), protocol::SettingSpec{.key = "hat", .label = "Hat",
        .kind = {protocol::SettingKind::Toggle{}}, .scope = protocol::SettingScope::Player}}});
    for (int step = 0; step < 80; ++step) {
      if (rng() % 16 == 0) host_operation(rng, night);
      Command cmd = random_command(rng, night);
      // Taken after the host operation, so any difference from this snapshot comes from handle
      // alone.
      const auto before = night.snapshot();
      const auto fx = night.handle(cmd);
      const auto rejects = std::count_if(fx.begin(), fx.end(), [](const Effect& e) {
        return std::holds_alternative<effect::Reject>(e);
      });
      // A replay decided by this command queues the running game again; when
      // that game no longer fits, the queueing is refused but the night moves on.
      const bool replayed = before.vote.open && night.vote.decided == protocol::VoteOption::Replay;
      if (rejects > 0 && !replayed) {
        // A refusal has to be the sole effect: a Reject beside any other effect would mean part of
        // the command was carried out.
        ASSERT_EQ(fx.size(), 1u) << "seed " << seed << " step " << step << " command " << cmd.index();
        ASSERT_EQ(night.snapshot(), before) << "seed " << seed << " step " << step << " command " << cmd.index();
      }
      // Invariants every command keeps.
      const auto& entries = night.playlist.entries;
      // The queued block lies behind the current entry. With three entries and current at 1, one
      // entry follows, so queued may be 0 or 1.
      ASSERT_LE(night.playlist.queued, night.playlist.after_current());
      if (night.playlist.current) {
        ASSERT_LT(*night.playlist.current, entries.size());
      }
      if (night.warm) {
        // The slot must be a real entry of the same game. The bounds check has to come first, as
        // the next line indexes with it.
        ASSERT_LT(night.warm->playlist_index, entries.size()) << "seed " << seed << " step " << step;
        ASSERT_EQ(entries[night.warm->playlist_index].game, night.warm->game);
        ASSERT_TRUE(night.warm->phase == SessionPhase::Preparing || night.warm->phase == SessionPhase::Ready);
      }
      if (night.active) {
        ASSERT_TRUE(night.active->phase == SessionPhase::Running || night.active->phase == SessionPhase::Paused);
      }
      ASSERT_FALSE(night.autoplay_entries()) << "autoplay settles within one command; seed " << seed;
      // Ids of disposed sessions are remembered so that late messages can be recognised; the cap
      // keeps that list from growing over a long night.
      ASSERT_LE(night.retired_sessions.size(), 64u);
    }
  }
}

}  // namespace
}  // namespace joviad::core::testing
