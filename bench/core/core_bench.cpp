// The party core's work per command as the evening's shelf grows. Every
// command ends with the autoplay pass over the shelf and the playlist, so a
// command's cost should grow in step with the shelf, not faster. Each
// iteration renames a player (a command that changes nothing autoplay
// weighs) and then copies the shelf once, the reference that grows in step
// with it; the counters give both times and their ratio, which stays about
// level from 100 to 3,000 games when nothing grows faster. A crowded party
// (few games fit) makes the pass weigh the whole shelf at every command.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "joviad/core/night.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// `games` on the shelf; with `crowded`, only three of them fit a party of
// six, so the pass looks for more games to recommend at every command.
joviad::core::Joviad evening(std::size_t games, bool crowded) {
  joviad::core::Joviad night{8, joviad::core::seeded_ids(7)};
  std::vector<joviad::protocol::GameMeta> shelf;
  for (std::size_t i = 0; i < games; ++i) {
    std::string id = "game-" + std::to_string(i);
    joviad::protocol::GameMeta meta{.id = id, .title = "Title " + id};
    meta.launch = joviad::protocol::LaunchSpec{.command = "/bin/" + id};
    meta.max_players = static_cast<std::uint8_t>(crowded && i >= 3 ? 2 : 8);
    shelf.push_back(std::move(meta));
  }
  night.set_library(shelf);
  for (int p = 0; p < 6; ++p) night.handle(joviad::core::command::JoinParty{.name = "Player " + std::to_string(p)});
  for (std::size_t i = 0; i < games && i < 40; i += 3) night.history.push_back("game-" + std::to_string(i));
  return night;
}

void BM_CommandAsTheShelfGrows(benchmark::State& state) {
  auto night = evening(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  const auto player = night.players.front().id;
  double command_s = 0, copy_s = 0;
  int round = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto fx = night.handle(joviad::core::command::RenamePlayer{player, "Renamed " + std::to_string(round++ % 2)});
    benchmark::DoNotOptimize(fx);
    auto middle = Clock::now();
    auto copy = night.library;
    benchmark::DoNotOptimize(copy);
    auto end = Clock::now();
    command_s += std::chrono::duration<double>(middle - start).count();
    copy_s += std::chrono::duration<double>(end - middle).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["command_us"] = command_s / n * 1e6;
  state.counters["shelf_copy_us"] = copy_s / n * 1e6;
  state.counters["ratio"] = command_s / copy_s;
}
BENCHMARK(BM_CommandAsTheShelfGrows)->ArgNames({"games", "crowded"})->ArgsProduct({{100, 1000, 3000}, {0, 1}});

}  // namespace
