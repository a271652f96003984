// What a page draws a game's match settings from: the settings the party
// shares, and those each player chooses for himself.
#pragma once

#include <optional>

#include "joviad/protocol/ids.hpp"
#include "joviad/protocol/settings.hpp"
#include "joviad/protocol/snapshot.hpp"
#include "json/value.hpp"

namespace joviad::local_web::settings {

// {can_undo, game, instance, revision, settings, waiting?} for the session's
// game (the active session, else the warm one) or the named game; a named
// game without a session is shown waiting. None when the game has no
// party-scope setting, or a session's game has not connected.
std::optional<json::Value> controls_for(const protocol::PartySnapshot& party,
                                        const std::optional<protocol::GameId>& game);

// {game, settings, title} with the player's own values of the player-scope
// settings; none when the player has none or the game is no session's.
std::optional<json::Value> player_controls(const protocol::PartySnapshot& party,
                                           const std::optional<protocol::GameId>& game, protocol::PlayerId player);

// One setting's control: label, description, value, kind and its limits.
json::Value item(const protocol::SettingSpec& spec, const protocol::SettingValue& value);

}  // namespace joviad::local_web::settings
