// Per-player settings and saved documents as games see them, and loading
// what the player store and the remembered declarations hold.
#include <algorithm>
#include <set>

#include "reducer.hpp"

namespace joviad::core {

using protocol::SettingScope;

namespace {

// Matches the prefix written by guest_owner in party.cpp; SetPlayerProfile refuses profile names
// that start with it.
bool guest(const std::string& owner) { return owner.starts_with("party:"); }

}  // namespace

// Builds the complete set a game sees for one player: each Player-scope setting appears, with the
// stored value or its default. Returns nothing when the game has no declaration or declares no
// such setting, so callers can tell that from an empty map.
std::optional<SettingsMap> Joviad::player_settings(const GameId& game, const PlayerId& player) const {
  const auto* entry = settings_of(game);
  if (!entry) return std::nullopt;
  const SettingsMap* stored = nullptr;
  if (auto by_owner = player_settings_.find(settings_owner(player)); by_owner != player_settings_.end())
    if (auto by_game = by_owner->second.find(game); by_game != by_owner->second.end()) stored = &by_game->second;
  SettingsMap out;
  bool any = false;
  for (const auto& spec : entry->specs) {
    if (spec.scope != SettingScope::Player) continue;
    any = true;
    const protocol::SettingValue* value = nullptr;
    // A stored value may no longer pass the current declaration. It is then passed over in favour
    // of the default, but not deleted.
    if (stored)
      if (auto it = stored->find(spec.key); it != stored->end() && spec.kind.validate(it->second)) value = &it->second;
    out[spec.key] = value ? *value : spec.kind.default_value();
  }
  if (!any) return std::nullopt;
  return out;
}

// An empty filter means all. SetPlayerProfile gives no game and one player, which sends that
// player's settings for each declared game that has some.
void Joviad::push_player_settings(const std::optional<GameId>& game, const std::optional<PlayerId>& player,
                                  Effects& fx) const {
  for (const auto& entry : settings) {
    if (game && entry.game != *game) continue;
    for (const auto& p : players) {
      if (player && p.id != *player) continue;
      if (auto values = player_settings(entry.game, p.id))
        fx.push_back(effect::PlayerSettings{entry.game, p.id, std::move(*values)});
    }
  }
}

void Joviad::push_player_data(const PlayerId& player, Effects& fx) const {
  // Limited to connected games, and to those with a document for this player; the rest produce no
  // effect.
  for (const auto& game : connected_games)
    if (const auto* doc = player_data(game, player))
      fx.push_back(effect::PlayerData{game, player, doc->data, doc->revision});
}

protocol::NestedSettingsMap Joviad::saved_player_settings() const {
  protocol::NestedSettingsMap out;
  for (const auto& [owner, games] : player_settings_)
    if (!guest(owner)) out.emplace(owner, games);
  return out;
}

void Joviad::load_known_settings(const std::vector<std::pair<GameId, std::vector<protocol::SettingSpec>>>& list) {
  for (const auto& [game, specs] : list) {
    // A declaration already present wins over the remembered one.
    if (specs.empty() || settings_of(game)) continue;
    std::set<std::string> keys;
    bool sound = true;
    // One repeated key or one default that fails its own check drops the game's whole list, as a
    // half-loaded declaration would be missing settings.
    for (const auto& spec : specs)
      sound = sound && keys.insert(spec.key).second && spec.kind.validate(spec.kind.default_value()).has_value();
    if (!sound) continue;
    protocol::GameSettings entry{.game = game, .specs = specs};
    // Only Party-scope values live in the entry. Player-scope values are kept per owner in
    // player_settings_.
    for (const auto& spec : specs)
      if (spec.scope == SettingScope::Party) entry.values[spec.key] = spec.kind.default_value();
    settings.push_back(std::move(entry));
  }
}

// Merges instead of replacing: if memory holds game A for an owner and the store brings A and B, A
// stays as it is and B is added.
void Joviad::load_player_settings(protocol::NestedSettingsMap map) {
  for (auto& [owner, games] : map) {
    if (guest(owner)) continue;
    auto& mine = player_settings_[owner];
    for (auto& [game, values] : games) mine.try_emplace(game, std::move(values));
  }
}

void Joviad::load_player_data(PlayerDataMap map) {
  for (auto& [owner, games] : map) {
    // The same merge rule as for settings, and guest owners are again skipped.
    if (guest(owner)) continue;
    auto& mine = player_data_[owner];
    for (auto& [game, doc] : games) mine.try_emplace(game, std::move(doc));
  }
}

}  // namespace joviad::core
