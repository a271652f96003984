// Binding web profiles to party players: joining the night or claiming a
// player, the profile's view of the night, unlinking and stripping a player,
// and picking a waiting profile up.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "joviad/local_web/error.hpp"
#include "joviad/local_web/server/state.hpp"
#include "joviad/protocol/ids.hpp"
#include "json/value.hpp"
#include "net/http_server.hpp"

namespace joviad::local_web {

struct JoinSessionRequest {
  // The claimed player's link revision as the phone last saw it.
  std::uint64_t link_revision = 0;
  std::optional<protocol::PlayerId> claim{};
  // When given, the player on this seat is claimed and `claim` is ignored.
  std::optional<std::uint8_t> seat{};
  // The room code the phone saw on the television: needed to join without
  // a seat or a claim, and to take over a player bound to another profile.
  std::optional<std::string> code{};
};
const json::RecordTable& json_record(const JoinSessionRequest*);

// The answer object (keys in byte order), or the failure: a bare status
// (404, 500, 502, 504), or a status with its text (403 and 429 for the room
// code, 409 for a full party).
using JoinAnswer = std::expected<json::Value, Error>;

// Who asks for a join. A phone (`phone` set to its socket address) must
// show the room code where a join needs it, its attempts counted in the
// room's windows. Without one the caller is the television's own program
// (which reads the code whenever it likes) or the server itself (pickups and
// cloud seats of profiles that are in the room already): it counts as having
// shown the code.
struct JoinCaller {
  std::optional<std::string> phone{};
};

// The refusals of a join that needed the room code (403, plain text).
inline constexpr std::string_view kRoomCodeNeeded =
    "Scan the QR code on the TV or type the room code shown there to join.";
inline constexpr std::string_view kWrongRoomCode = "That is not the room code shown on the TV.";
inline constexpr std::string_view kPartyFull = "The party is full: every seat is taken.";
// A join (of the night or of the room) for a profile the server does not
// hold, perhaps no longer: 404 with this text, on which the phone page sends
// its profile again and tries once more.
inline constexpr std::string_view kUnknownProfile = "The TV does not know this phone's player. Send it again.";
inline constexpr std::string_view kTooManyCodes = "Too many tries with a room code. Wait a minute and try again.";

// Adds a player for the profile, or applies the profile to the claimed
// player, and binds the profile to it once the party shows it; at most 6 s.
boost::asio::awaitable<JoinAnswer> join_session(std::string profile_id, JoinSessionRequest request,
                                                SharedState state, JoinCaller caller = {});

// Takes the profile off the player: no identity, an anonymous name, no
// face, the default skin colour; true once the party shows it (at most 4 s).
boost::asio::awaitable<bool> anonymize_player(std::string daemon_addr, std::string token, protocol::PlayerId player);

namespace local_room {
// Consumes the live pending join with this id and binds its profile to
// `player`: 204, 409 (player taken, or the join refused), 410 (no such live
// join) or the join's bare status. A failed binding puts the join back.
boost::asio::awaitable<int> pickup(SharedState state, std::string pending, protocol::PlayerId player);
}  // namespace local_room

namespace phones {
// Gives a waiting profile a phone player of its own and binds it; a failed
// binding makes the new player leave again.
boost::asio::awaitable<int> seat_waiting(SharedState state, std::string pending, json::Value profile);
}  // namespace phones

// Registers the join, session, unlink, room pickup and phone-seat routes.
void add_join_routes(net::Router& router, const SharedState& state);

}  // namespace joviad::local_web
