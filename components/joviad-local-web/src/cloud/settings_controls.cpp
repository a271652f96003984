/*
 * Turns a party snapshot into the JSON a page draws a game's match settings from. controls_for and
 * player_controls both choose a session through session_of, look up its game's entry through
 * settings_of and let items build one control per spec of the scope asked for. They differ in the
 * values they pass on: the entry's shared map or the one kept for a single player. Nothing is
 * stored between calls, and the two lookups return pointers into the caller's snapshot, which has
 * to outlive their use.
 */
#include "joviad/local_web/settings_controls.hpp"

#include <algorithm>

namespace joviad::local_web::settings {

namespace {

using protocol::PartySnapshot;
using protocol::SessionInfo;

// The instance given for a named game without a session, so that the member is a text in either
// case.
constexpr std::string_view kNilInstance = "00000000-0000-0000-0000-000000000000";

// The session a page addresses: with a game, that game's active or warm
// session; without, the active session, else the warm one.
const SessionInfo* session_of(const PartySnapshot& party, const std::optional<protocol::GameId>& game) {
  // A named game does not fall back to another one: with A active and B warm, asking for C gives
  // null, not A.
  if (game) {
    if (party.active_session && party.active_session->game == *game) return &*party.active_session;
    if (party.warm_session && party.warm_session->game == *game) return &*party.warm_session;
    return nullptr;
  }
  if (party.active_session) return &*party.active_session;
  if (party.warm_session) return &*party.warm_session;
  return nullptr;
}

const protocol::GameSettings* settings_of(const PartySnapshot& party, const protocol::GameId& game) {
  auto found = std::find_if(party.settings.begin(), party.settings.end(),
                            [&](const protocol::GameSettings& entry) { return entry.game == game; });
  return found == party.settings.end() ? nullptr : &*found;
}

// The items of the specs of one scope, each with its value in `values`;
// none when a spec has no value or no spec is of that scope.
std::optional<json::Value> items(const protocol::GameSettings& entry, protocol::SettingScope scope,
                                 const protocol::SettingsMap& values) {
  json::Value settings{json::Object{}};
  bool any = false;
  for (const auto& spec : entry.specs) {
    if (spec.scope != scope) continue;
    auto value = values.find(spec.key);
    // One missing value withholds the whole set: three party specs with two values give none, not
    // two controls.
    if (value == values.end()) return std::nullopt;
    settings[spec.key] = item(spec, value->second);
    any = true;
  }
  if (!any) return std::nullopt;
  json::sort_members(settings);
  return settings;
}

json::Value value_of(const protocol::SettingValue& value) {
  return std::visit([](const auto& v) { return json::Value(v); }, value.value);
}

}  // namespace

json::Value item(const protocol::SettingSpec& spec, const protocol::SettingValue& value) {
  json::Object object{
      {"applies", "See game description"},
      {"description", spec.description.value_or("")},
      {"label", spec.label},
      {"value", value_of(value)},
  };
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, protocol::SettingKind::Toggle>) {
          object.push_back({"kind", "toggle"});
        } else if constexpr (std::is_same_v<Kind, protocol::SettingKind::Number>) {
          object.push_back({"integer", true});
          object.push_back({"kind", "number"});
          object.push_back({"max", kind.max});
          object.push_back({"min", kind.min});
        } else {
          // Reached by every kind that is neither Toggle nor Number, so a further kind must have
          // `options` or this does not compile.
          json::Array options;
          for (const auto& option : kind.options) options.push_back(option);
          object.push_back({"kind", "choice"});
          object.push_back({"options", std::move(options)});
        }
      },
      spec.kind.variant);
  // The kind's members were appended after the fixed four; sorting moves "kind", for example,
  // between "description" and "label".
  json::Value result(std::move(object));
  json::sort_members(result);
  return result;
}

std::optional<json::Value> controls_for(const PartySnapshot& party, const std::optional<protocol::GameId>& game) {
  const SessionInfo* session = session_of(party, game);
  if (!session && !game) return std::nullopt;
  // Only a session's game has to be connected; a named game without a session passes this check
  // and is marked waiting below.
  if (session && std::find(party.connected_games.begin(), party.connected_games.end(), session->game) ==
                     party.connected_games.end()) {
    return std::nullopt;
  }
  // Reading *game needs no check of its own: without a session, the first test has already
  // returned unless a game was named.
  const protocol::GameId& id = session ? session->game : *game;
  const auto* entry = settings_of(party, id);
  if (!entry || entry->specs.empty()) return std::nullopt;
  auto settings = items(*entry, protocol::SettingScope::Party, entry->values);
  if (!settings) return std::nullopt;
  json::Object object{
      {"can_undo", entry->can_undo},
      {"game", id},
      {"instance", session ? session->id.to_string() : std::string(kNilInstance)},
      {"revision", entry->revision},
      {"settings", std::move(*settings)},
  };
  // Written only when true, so a page has to read a missing member as not waiting. By name it
  // comes last, which keeps the object in order without sorting.
  if (!session) object.push_back({"waiting", true});
  return json::Value(std::move(object));
}

std::optional<json::Value> player_controls(const PartySnapshot& party, const std::optional<protocol::GameId>& game,
                                           protocol::PlayerId player) {
  const SessionInfo* session = session_of(party, game);
  // Unlike in controls_for, a named game without a session gives none here.
  if (!session) return std::nullopt;
  const auto* entry = settings_of(party, session->game);
  if (!entry) return std::nullopt;
  auto own = entry->players.find(player);
  if (own == entry->players.end()) return std::nullopt;
  auto settings = items(*entry, protocol::SettingScope::Player, own->second);
  if (!settings) return std::nullopt;
  json::Value title(nullptr);
  for (const auto& meta : party.library) {
    if (meta.id == session->game) {
      title = meta.title;
      break;
    }
  }
  return json::Value(json::Object{
      {"game", session->game}, {"settings", std::move(*settings)}, {"title", std::move(title)}});
}

}  // namespace joviad::local_web::settings
