// The bridge's short daemon exchanges: the room snapshot, one-message
// deliveries and the phone pickup.
#include "joviad/cloud_bridge/bridge.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "joviad/local_web/daemon/daemon_link.hpp"
#include "joviad/local_web/server/state.hpp"
#include "joviad/protocol/codecs/codecs.hpp"

namespace joviad::local_web::cloud {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kSnapshotConnect{3000};

// The pending text goes through the JSON writer so that quotes or control characters in it are
// escaped. The seat is spliced in as it is, because write_seat already returns JSON.
std::string pickup_body(const std::string& pending, const Seat& seat) {
  return "{\"pending\":" + json::to_compact(json::Value(pending)) + ",\"seat\":" + write_seat(seat) + "}";
}

}  // namespace

asio::awaitable<std::optional<RoomSnapshot>> snapshot(SharedState state) {
  auto [addr, token] = state.with([](ServerState& s) { return std::pair(s.daemon_addr, s.daemon_token); });
  net::WebSocketClientOptions options;
  options.connect_timeout = kSnapshotConnect;
  options.handshake_timeout = kSnapshotConnect;
  const auto start = std::chrono::steady_clock::now();
  auto opened = co_await net::WebSocketClient::connect("ws://" + addr, std::move(options));
  if (!opened) co_return std::nullopt;
  // Connect and handshake each have their own 3 s limit, so 2 s for one and 2 s for the other
  // would pass both. The 4 s total is refused here.
  if (std::chrono::steady_clock::now() - start > kSnapshotConnect) co_return std::nullopt;
  daemon::Socket socket = std::move(*opened);
  std::optional<std::pair<protocol::PartySnapshot, std::optional<std::string>>> welcome;
  {
    // The block ends this deadline before the close below, so it covers the hello and the welcome.
    // A welcome that was read but came after the limit still gives no snapshot.
    daemon::Deadline deadline(co_await asio::this_coro::executor, *socket, daemon::kWelcomeLimit);
    if (!(co_await socket->write_text(daemon::hello_text(token)))) co_return std::nullopt;
    auto read = co_await daemon::read_welcome_with_agent(*socket);
    if (!read || deadline.passed()) co_return std::nullopt;
    welcome = std::move(*read);
  }
  co_await daemon::close(*socket);
  RoomSnapshot room{.party = std::move(welcome->first), .store_agent = std::move(welcome->second)};
  // Seats without a player are left out, so room.seats can be shorter than the party's own list. A
  // player with no recorded link revision gets 0.
  state.with([&](ServerState& s) {
    for (const auto& seat : room.party.seats) {
      auto player = seat.occupant.player();
      if (!player) continue;
      auto revision = s.link_revisions.find(*player);
      room.seats.push_back(Seat{.index = seat.index,
                                .player = player->to_string(),
                                .revision = revision == s.link_revisions.end() ? 0 : revision->second});
    }
  });
  co_return room;
}

// The result tells whether the send succeeded. The socket is closed after a failed send too, and
// the outcome of the close does not change the answer.
asio::awaitable<bool> deliver(SharedState state, protocol::ClientMessage message) {
  auto link = co_await daemon::connect(std::move(state));
  if (!link) co_return false;
  const bool sent = co_await daemon::send(*link->socket, message);
  co_await daemon::close(*link->socket);
  co_return sent;
}

asio::awaitable<int> Bridge::pickup(SharedState state, std::string pending, protocol::PlayerId player) const {
  // A player already bound to a profile is refused before the daemon or the cloud is asked.
  const bool bound = state.with([&](ServerState& s) {
    return std::any_of(s.bindings.begin(), s.bindings.end(), [&](const auto& b) { return b.second == player; });
  });
  if (bound) co_return 409;
  auto room = co_await snapshot(state);
  if (!room) co_return 503;
  const std::string text = player.to_string();
  auto seat = std::find_if(room->seats.begin(), room->seats.end(), [&](const Seat& s) { return s.player == text; });
  if (seat == room->seats.end()) co_return 410;
  auto token = session_token();
  // 503 covers both a missing daemon snapshot and a missing session token; 502 means the request
  // to the cloud itself failed.
  if (!token) co_return 503;
  auto answer = co_await post("/v1/lobbies/pickup", pickup_body(pending, *seat), std::move(token));
  if (!answer) co_return 502;
  co_return static_cast<int>(answer->status);
}

}  // namespace joviad::local_web::cloud
