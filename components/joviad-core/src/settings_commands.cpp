// Match settings commands: declaring, setting from the game or the
// television menu, per-player values, and phone changes with undo and keep.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "reducer.hpp"

namespace joviad::core {

using protocol::SettingScope;
using protocol::SettingSpec;
using protocol::SettingsAction;

namespace {

// Keeps one settings entry per game with its specs, party-wide values, revision and undo state,
// while per-player values live apart under the player's owner. Declaring builds the entry and
// carries customised values over, SetSetting changes a single value, and ControlSettings handles
// set, keep and undo against an expected revision. New values must pass their spec's validate
// before they are written, and a party value that changes goes out as a SettingChanged effect.
const SettingSpec* spec_of(const protocol::GameSettings& entry, const std::string& key, SettingScope scope) {
  for (const auto& spec : entry.specs)
    if (spec.key == key && spec.scope == scope) return &spec;
  return nullptr;
}

// The named game, else the game being played.
std::optional<GameId> resolve_game(const Joviad& n, const std::optional<GameId>& game) {
  if (game) return game;
  if (n.active) return n.active->game;
  return std::nullopt;
}

constexpr const char* kNoGame = "no game given and nothing is playing";

}  // namespace

void Reducer::operator()(command::DeclareSettings& c) {
  std::set<std::string> keys;
  // A key may appear once whatever its scope, so a party and a player setting cannot share one.
  for (const auto& spec : c.settings)
    if (!keys.insert(spec.key).second) return reject(fmt::format("duplicate setting key '{}'", spec.key));
  // Both checks run before the old entry is touched, so a rejected declaration leaves the earlier
  // settings in force.
  for (const auto& spec : c.settings)
    if (auto ok = spec.kind.validate(spec.kind.default_value()); !ok)
      return reject(fmt::format("setting '{}' has an illegal default: {}", spec.key, ok.error().message));

  std::optional<protocol::GameSettings> old;
  if (auto it = std::find_if(n.settings.begin(), n.settings.end(), [&](const auto& e) { return e.game == c.game; });
      it != n.settings.end()) {
    old = std::move(*it);
    n.settings.erase(it);
  }
  // The revision carries on from the old entry, so 4 becomes 5 and a phone still holding 4 is
  // refused by ControlSettings.
  protocol::GameSettings entry{.game = c.game, .revision = old ? old->revision + 1 : 0, .specs = c.settings};
  for (const auto& spec : entry.specs) {
    if (spec.scope != SettingScope::Party) continue;
    auto value = spec.kind.default_value();
    if (old)
      if (auto it = old->values.find(spec.key); it != old->values.end()) {
        const auto* before = spec_of(*old, spec.key, SettingScope::Party);
        // An old value is kept if the old specs lacked the key or if it differs from the old
        // default, and the new spec still accepts it. With an old default of 3 and a new one of 5,
        // a value of 3 becomes 5 while a value of 4 stays. A key that used to be a player setting
        // starts from the default.
        bool customised = !std::any_of(old->specs.begin(), old->specs.end(), [&](const auto& s) { return s.key == spec.key; }) ||
                          (before && it->second != before->kind.default_value());
        if (customised && spec.kind.validate(it->second)) value = it->second;
      }
    // Only values that differ from the new default are announced to the game.
    if (value != spec.kind.default_value()) fx.push_back(effect::SettingChanged{c.game, spec.key, value});
    entry.values[spec.key] = std::move(value);
  }
  n.settings.push_back(std::move(entry));
  // The undo step belongs to the replaced entry, and its keys may no longer be declared.
  n.settings_undo.erase(c.game);
  n.push_player_settings(c.game, std::nullopt, fx);
  changed();
}

void Reducer::operator()(command::SetSetting& c) {
  auto game = resolve_game(n, c.game);
  if (!game) return reject(kNoGame);
  auto* entry = n.settings_of(*game);
  if (!entry) return reject(fmt::format("'{}' has not declared any settings", *game));
  const auto* spec = spec_of(*entry, c.key, SettingScope::Party);
  if (!spec) {
    std::vector<std::string> all;
    for (const auto& s : entry->specs) all.push_back(s.key);
    return reject(fmt::format("'{}' has no setting '{}'; available: {}", *game, c.key, fmt::join(all, ", ")));
  }
  if (auto ok = spec->kind.validate(c.value); !ok) return reject(fmt::format("'{}': {}", c.key, ok.error().message));
  auto it = entry->values.find(c.key);
  // Setting the value already held leaves the revision and the undo step as they are.
  if (it != entry->values.end() && it->second == c.value) return changed();
  // The whole map is copied before the write. Undo skips values that are equal, so only the key
  // changed here is announced when it is taken back.
  n.settings_undo[*game] = entry->values;
  entry->values[c.key] = c.value;
  ++entry->revision;
  entry->can_undo = true;
  // This command names no player, so the name from an earlier phone change must not stay on it.
  entry->changed_by.reset();
  fx.push_back(effect::SettingChanged{*game, c.key, std::move(c.value)});
  changed();
}

void Reducer::operator()(command::SetPlayerSetting& c) {
  auto game = resolve_game(n, c.game);
  if (!game) return reject(kNoGame);
  if (!n.member(c.player_id)) return reject("unknown player");
  const auto* entry = n.settings_of(*game);
  const auto* spec = entry ? spec_of(*entry, c.key, SettingScope::Player) : nullptr;
  if (!spec) return reject(fmt::format("'{}' has no per-player setting '{}'", *game, c.key));
  if (auto ok = spec->kind.validate(c.value); !ok) return reject(fmt::format("'{}': {}", c.key, ok.error().message));
  const std::string owner = n.settings_owner(c.player_id);
  // Looking up with [] creates missing maps, so it comes after the checks and a rejected command
  // leaves no empty ones.
  auto& values = n.player_settings_[owner][*game];
  auto it = values.find(c.key);
  const bool differs = it == values.end() || it->second != c.value;
  values[c.key] = std::move(c.value);
  // Repeated values and those under a "party:" owner raise no stored effect, but the player's
  // settings are still pushed below.
  if (differs && !owner.starts_with("party:")) fx.push_back(effect::PlayerSettingsStored{});
  n.push_player_settings(*game, c.player_id, fx);
  changed();
}

void Reducer::operator()(command::ControlSettings& c) {
  bool live = false;
  // For the active game, or else the warm one, the command must name that very session and the
  // game must be connected. A game that is neither is accepted only with a nil session id.
  if (n.active && n.active->game == c.game) live = c.session == n.active->id && n.connected_games.contains(c.game);
  else if (n.warm && n.warm->game == c.game) live = c.session == n.warm->id && n.connected_games.contains(c.game);
  else live = c.session.uuid.is_nil();
  const bool seated = std::any_of(n.seats.begin(), n.seats.end(),
                                  [&](const auto& s) { return s.occupant.player() == c.player_id; });
  if (!live || !seated) return reject("The game session or player is no longer connected");
  auto* entry = n.settings_of(c.game);
  if (!entry) return reject("This game has not declared settings");
  // The revision must match exactly: with 7 held, a phone that read 6 has to read again, so it
  // cannot overwrite a change it has not seen.
  if (c.expected_revision != entry->revision) return reject("Settings changed; read the current revision and retry");
  const bool wants_values = c.action == SettingsAction::Set;
  // Set must carry values and the other actions must carry none. Both wrong cases make the two
  // sides equal: Set with no values, or Keep with some.
  if (wants_values == c.values.empty()) return reject("Unsupported settings action or empty change");

  // Runs once per command, so the revision rises by one however many values change, and the effect
  // carries the new revision.
  auto accept = [&] {
    ++entry->revision;
    fx.push_back(effect::SettingsAccepted{c.game, c.session, entry->revision});
    changed();
  };
  // Keep gives up the undo step and leaves the values alone, yet it still raises the revision.
  if (c.action == SettingsAction::Keep) {
    if (!entry->can_undo) return reject("No settings change to keep");
    n.settings_undo.erase(c.game);
    entry->can_undo = false;
    return accept();
  }
  SettingsMap change;
  if (c.action == SettingsAction::Set) {
    // Every value is checked before the first is written, so one bad value rejects the whole
    // change.
    for (const auto& [key, value] : c.values) {
      const auto* spec = spec_of(*entry, key, SettingScope::Party);
      if (!spec || !spec->kind.validate(value)) return reject("Unsupported setting or value: " + key);
    }
    // Unlike SetSetting, only the earlier values of the keys being changed are saved, and they
    // replace any previous undo step.
    SettingsMap previous;
    for (const auto& [key, _] : c.values)
      if (auto it = entry->values.find(key); it != entry->values.end()) previous[key] = it->second;
    n.settings_undo[c.game] = std::move(previous);
    entry->can_undo = true;
    change = std::move(c.values);
  } else {
    // The step may come from SetSetting as well as from a phone. It is used up here, so a second
    // undo is rejected and there is no redo.
    auto undo = n.settings_undo.find(c.game);
    if (undo == n.settings_undo.end()) return reject("No settings change to undo");
    change = std::move(undo->second);
    n.settings_undo.erase(undo);
    entry->can_undo = false;
  }
  entry->changed_by = c.player_id;
  for (auto& [key, value] : change) {
    auto it = entry->values.find(key);
    // Values already in place are skipped, so the game hears only of real changes.
    if (it != entry->values.end() && it->second == value) continue;
    entry->values[key] = value;
    fx.push_back(effect::SettingChanged{c.game, key, value});
  }
  accept();
}

}  // namespace joviad::core
