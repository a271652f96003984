// Match-settings commands and console commands carried out against the
// daemon, for remote players (through the cloud bridge) and for the local
// settings page alike. Each call opens its own overlay connection, checks
// the seat and the player's link, sends one message and waits for its one
// answer. Failures are short texts shown to the player as they stand.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "joviad/cloud_bridge/bridge.hpp"
#include "joviad/cloud_bridge/error.hpp"
#include "joviad/local_web/server/state.hpp"

namespace joviad::local_web::settings {

inline constexpr std::chrono::seconds kExchangeLimit{6};

// Checks the seat's player and its link, then sends the settings command
// and waits until the daemon confirms the next revision (6 s in all).
// Without a game, the session the command names decides it.
boost::asio::awaitable<std::expected<void, cloud::Error>> control(SharedState state, cloud::Seat seat,
                                                                  std::optional<protocol::GameId> game,
                                                                  Command command);

// A remote selection's settings command: refused once expired, else control().
boost::asio::awaitable<std::expected<void, cloud::Error>> apply(SharedState state, cloud::Selection selection);

// A remote selection's console command: sent to the running game, or, when
// the game serves live control and a bridge is given, handed to the bridge's
// cloud assistant for the time the selection has left less 10 s. The reply
// text or a failure.
boost::asio::awaitable<std::expected<std::string, cloud::Error>> run_command(SharedState state,
                                                                             std::optional<cloud::Bridge> bridge,
                                                                             cloud::Selection selection,
                                                                             std::optional<std::string> owner);

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t unix_seconds();

}  // namespace joviad::local_web::settings
