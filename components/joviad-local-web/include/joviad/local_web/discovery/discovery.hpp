// The room and catalog view of a party: every game the room could play, with
// its state and whether a phone may choose it now, beside the session, the
// playlist and the settings controls. Local and remote phones see the same.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "joviad/local_web/remote/remote_room.hpp"
#include "joviad/protocol/ids.hpp"
#include "joviad/protocol/snapshot.hpp"
#include "json/value.hpp"

namespace joviad::local_web::discovery {

// The object {acknowledged, commands, controls, current, games, next,
// playlist, session}, every object's members in byte order of their keys.
json::Value snapshot(const protocol::PartySnapshot& party, std::optional<std::string> acknowledged = std::nullopt);

// Whether the room view lists the game as one a phone may choose now.
bool selectable(const protocol::PartySnapshot& party, const protocol::GameId& game);

// Whether the party shows `game` as the next one up: the game of the warming
// entry or of the warm session, or, for the game playing now (which is not
// warmed again while it plays), the first of the players' picks after it.
bool shows_next(const protocol::PartySnapshot& party, const protocol::GameId& game);

// One of four fixed sentences for players about a failed install.
std::string failure_hint(const std::optional<std::string>& error);

// Carries out a selection that is neither a settings nor a console command,
// over a connection of its own. With an `edit`, the playlist move or
// removal it names (read as playlist::MoveRequest, made through `state`'s
// playlist exchange); otherwise makes the selection's game the next one up
// (and, with `start`, moves on to it). True once the daemon shows it
// next (see shows_next), false
// when the seat no longer holds the player, the edit is no move request or
// is refused, the game is not selectable, the daemon refuses or `limit`
// passes first.
boost::asio::awaitable<bool> apply(SharedState state, std::string daemon_addr, std::string token,
                                   cloud::Selection selection, std::chrono::steady_clock::duration limit);

}  // namespace joviad::local_web::discovery
