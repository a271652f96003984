// The night's playlist as phones see it, and the optimistic edit that moves
// or removes one entry against the playlist the phone last saw.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "joviad/local_web/error.hpp"
#include "joviad/local_web/server/state.hpp"
#include "joviad/protocol/ids.hpp"
#include "joviad/protocol/playlist.hpp"
#include "joviad/protocol/snapshot.hpp"
#include "json/record.hpp"
#include "net/http_server.hpp"

namespace joviad::local_web::playlist {

struct View {
  protocol::PlaylistSnapshot playlist{};
  // The active session's game.
  std::optional<protocol::GameId> playing{};
  // The warm session's game, else the warming entry's.
  std::optional<protocol::GameId> next{};

  static View from(protocol::PartySnapshot party);

  friend bool operator==(const View&, const View&) = default;
};
// {"playlist", "playing", "next"}; the last two are null, never left out.
const json::RecordTable& json_record(const View*);

// A move when `to` is given and `remove` is false, a removal when `to` is
// absent and `remove` is true; anything else is refused (400).
struct MoveRequest {
  protocol::PlaylistSnapshot expected{};
  std::uint64_t from = 0;
  std::optional<std::uint64_t> to{};
  bool remove = false;
  // The phone's profile that asks (a phone must name one, the TV need not).
  std::optional<std::string> profile{};
};
const json::RecordTable& json_record(const MoveRequest*);

// Reads the playlist (no request) or applies the edit and waits until the
// daemon shows it, 6 s at most (less when `limit` is shorter): the view, or
// the status to answer (400, 409 when the playlist changed or the daemon
// refused, 502, 504).
boost::asio::awaitable<std::expected<View, Error>> exchange(
    SharedState state, std::optional<MoveRequest> request,
    std::chrono::steady_clock::duration limit = std::chrono::steady_clock::duration::max());

// GET and POST /api/playlist.
void add_routes(net::Router& router, const SharedState& state);

}  // namespace joviad::local_web::playlist
