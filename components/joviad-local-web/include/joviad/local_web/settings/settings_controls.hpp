// What a page draws a game's match settings from: the settings the party
// shares, and those each player chooses for himself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "joviad/local_web/error.hpp"
#include "joviad/local_web/remote/remote_room.hpp"
#include "joviad/protocol/ids.hpp"
#include "joviad/protocol/settings.hpp"
#include "joviad/protocol/snapshot.hpp"
#include "json/record.hpp"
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

// The game of the session a command names (`instance`): the active
// session's when it is that one, else the warm session's; none when neither.
std::optional<protocol::GameId> instance_game(const protocol::PartySnapshot& party,
                                              const protocol::SessionId& instance);

// Carries out the command for the player on `seat` over a connection of its
// own (control_settings) and waits for the daemon's receipt of it. Without
// a game, the command is for instance_game(). Fails with 409 and the words a
// phone is shown: the daemon's own refusal, "Host unavailable", "Host
// disconnected", "Host did not reply", "Player left or changed seat",
// "That game is no longer running", "Host disconnected before confirming
// settings", or "Host
// confirmation timed out" once `limit` has passed.
boost::asio::awaitable<std::expected<void, Error>> control(std::string daemon_addr, std::string token,
                                                           cloud::Seat seat, protocol::PlayerId player,
                                                           std::optional<protocol::GameId> game, Command command,
                                                           std::chrono::steady_clock::duration limit);

// One setting's control: label, description, value, kind and its limits.
json::Value item(const protocol::SettingSpec& spec, const protocol::SettingValue& value);

}  // namespace joviad::local_web::settings
