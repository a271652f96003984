// What the web server's companion hub does with each party the daemon sends:
// companion::read_party on a party_state text as the evening grows (players,
// library games with a 9 KB icon each, playlist entries), beside the full
// read of the same text into a server message (what the hub did before) and
// beside a copy of its bytes, in one run. Counters: kept_us, full_us and
// copy_us per text, ratio_full (kept over full) and ratio_copy (kept over
// the copy), and the text's size. The goal: the hub's work per change grows
// with the bytes it is sent and no faster, ratio_copy flat as they grow.
#include <benchmark/benchmark.h>

#include <chrono>

#include <fmt/core.h>

#include "joviad/local_web/companion/hub.hpp"
#include "joviad/protocol/messages/server.hpp"

namespace {

namespace protocol = joviad::protocol;
using Clock = std::chrono::steady_clock;

std::string party_state_text(int players, int games, int playlist) {
  protocol::server::PartyState message;
  auto& party = message.party;
  for (int i = 0; i < players; ++i) {
    protocol::Player player;
    player.id = *protocol::PlayerId::parse(fmt::format("{:08}-2222-4333-8444-555555555555", i));
    player.name = fmt::format("Player {}", i);
    party.players.push_back(std::move(player));
  }
  for (int i = 0; i < games; ++i) {
    protocol::GameMeta game;
    game.id = fmt::format("game{:03}", i);
    game.title = fmt::format("Game {}", i);
    game.icon = "data:image/png;base64," + std::string(9 * 1024, static_cast<char>('A' + i % 26));
    party.library.push_back(std::move(game));
  }
  for (int i = 0; i < playlist; ++i) {
    auto game = games > 0 ? fmt::format("game{:03}", i % games) : std::string("quiz");
    party.playlist.entries.push_back({.game = game, .title = game});
  }
  return protocol::ServerMessage(std::move(message)).to_json();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_HubReadsParty(benchmark::State& state) {
  const auto text = party_state_text(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                                     static_cast<int>(state.range(2)));
  // Seconds in all of each kind of work.
  double kept_s = 0;
  double full_s = 0;
  double copy_s = 0;
  auto timed = [](double& total, auto&& work) {
    auto start = Clock::now();
    work();
    total += seconds(Clock::now() - start);
  };
  for (auto _ : state) {
    bool read = true;
    timed(kept_s, [&] {
      auto kept = joviad::local_web::companion::read_party(text);
      read = read && kept.has_value();
      benchmark::DoNotOptimize(kept);
    });
    timed(full_s, [&] {
      auto full = protocol::ServerMessage::from_json(text);
      read = read && full.has_value();
      benchmark::DoNotOptimize(full);
    });
    timed(copy_s, [&] {
      std::string copy = text;
      benchmark::DoNotOptimize(copy);
    });
    if (!read) state.SkipWithError("the party_state did not read");
  }
  const double per_text_us = 1e6 / static_cast<double>(state.iterations());
  for (const auto& [name, total] : {std::pair{"kept_us", kept_s}, {"full_us", full_s}, {"copy_us", copy_s}}) {
    state.counters[name] = total * per_text_us;
  }
  state.counters["ratio_full"] = kept_s / full_s;
  state.counters["ratio_copy"] = kept_s / copy_s;
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_HubReadsParty)
    ->ArgNames({"players", "games", "playlist"})
    ->Args({1, 0, 0})
    ->Args({12, 0, 0})
    ->Args({12, 0, 200})
    ->Args({1, 100, 0})
    ->Args({12, 100, 0})
    ->Args({12, 100, 200})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
