// Saved player documents: a game's save with its optimistic revision, and
// what the player store delivers.
#include <set>

#include <fmt/format.h>

#include "json/write.hpp"
#include "reducer.hpp"

namespace joviad::core {

// Applies a player's save and takes in documents delivered by the player store, both kept per
// owner and game. A save is normalised before it is measured, and goes through only when its
// expected revision, if given, equals the stored one; the revision then rises by one. A delivered
// document replaces the held one only with a higher revision, and players whose owner received
// something new are pushed their data and settings again.
void Reducer::operator()(command::SavePlayerData& c) {
  if (!n.member(c.player_id)) return reject("unknown player");
  normalise_free_form(c.data);
  const std::size_t size = json::to_compact(c.data).size();
  if (size > kPlayerDataLimit)
    return reject(fmt::format("player data is {} bytes; the limit is {}", size, kPlayerDataLimit));
  const std::string owner = n.settings_owner(c.player_id);
  const auto* stored = n.saved_player_data(owner, c.game);
  const std::uint64_t current = stored ? stored->revision : 0;
  // With nothing stored, current is 0. With 4 stored, expecting 3 is rejected, while expecting 4,
  // or nothing, stores revision 5.
  if (c.expected_revision && *c.expected_revision != current)
    return reject(fmt::format(
        "player data changed since revision {} (now {}); merge with the newer player_data and save again",
        *c.expected_revision, current));
  const std::uint64_t revision = current + 1;
  n.player_data_[owner][c.game] = SavedPlayerData{c.data, revision};
  // Documents under a "party:" owner are kept in memory but raise no stored effect.
  if (!owner.starts_with("party:")) fx.push_back(effect::PlayerDataStored{owner, c.game});
  fx.push_back(effect::PlayerData{c.game, c.player_id, std::move(c.data), revision});
}

void Reducer::operator()(command::PlayerStoreSynced& c) {
  std::set<std::string> noted;
  for (auto& [owner, games] : c.data)
    for (auto& [game, doc] : games) {
      // An equal revision is skipped as well, so a repeated delivery neither overwrites the
      // document nor causes a push.
      if (const auto* held = n.saved_player_data(owner, game); held && doc.revision <= held->revision) continue;
      n.player_data_[owner][game] = std::move(doc);
      noted.insert(owner);
    }
  for (auto& [owner, games] : c.settings)
    for (auto& [game, values] : games) {
      auto by_owner = n.player_settings_.find(owner);
      if (by_owner != n.player_settings_.end())
        if (auto it = by_owner->second.find(game); it != by_owner->second.end() && it->second == values) continue;
      n.player_settings_[owner][game] = std::move(values);
      noted.insert(owner);
    }
  for (const auto& p : n.players) {
    auto profile = n.profiles.find(p.id);
    if (profile == n.profiles.end() || !noted.contains(profile->second)) continue;
    n.push_player_data(p.id, fx);
    n.push_player_settings(std::nullopt, p.id, fx);
  }
}

}  // namespace joviad::core
