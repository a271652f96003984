// The party's remote controls for a phone whose profile sits on a seat:
// queueing and choosing games, the games list, the room log, the game's
// buttons and the match settings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "joviad/local_web/remote/remote_room.hpp"
#include "joviad/local_web/server/state.hpp"
#include "joviad/protocol/party.hpp"
#include "joviad/protocol/snapshot.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "net/http_server.hpp"

namespace joviad::local_web::room_controls {

// The query of the GET routes.
struct ProfileQuery {
  std::string profile{};
  std::optional<std::string> game{};  // the settings routes' game
};
const json::RecordTable& json_record(const ProfileQuery*);

// The seat held, in person or remotely, by the player the profile is bound
// to, with the player's link revision; none without one.
std::optional<cloud::Seat> seat(const SharedState& state, const std::vector<protocol::Seat>& seats,
                                const std::string& profile);

// Carries out a phone's game choice as the cloud bridge does a remote one:
// false when it has expired, the seat's player is no id or its link
// revision changed since the seat was read, or the choice is not carried out
// within 6 s.
boost::asio::awaitable<bool> choose(SharedState state, cloud::Selection selection);

// The running game's buttons {actions, game, title}; none when no session
// runs, the game declared none or its process is not connected.
std::optional<json::Value> actions_for(const protocol::PartySnapshot& party);

void add_routes(net::Router& router, const SharedState& state);

}  // namespace joviad::local_web::room_controls
