// The cloud bridge: the records of the cloud lobby API and the bridge's
// handle, which every task that talks to the cloud shares. It is the web
// server's remote room (local_web::RemoteRoom) when the cloud service is
// configured; with none every route answers as a host without a cloud does.
// Its code keeps the web server's `cloud` namespace, which also holds the
// records the two share (local_web/remote_room.hpp).
//
//   auto bridge = cloud::Bridge::configured(platform::process_env, runtime.blocking().get_executor(), tls);
//   if (bridge) local_web::start(io, state, {.cloud = std::make_shared<cloud::Bridge>(*bridge)});
//   auto answer = co_await bridge->post("/v1/lobbies/ticket", body, bridge->session_token());
//
// Copies of a Bridge share everything but the origin text; each shared member
// has a lock of its own, held only to copy or replace its value.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/client.hpp"
#include "joviad/cloud_bridge/error.hpp"
#include "joviad/local_web/remote/remote_room.hpp"
#include "joviad/protocol/ids.hpp"
#include "joviad/protocol/playtest.hpp"
#include "joviad/protocol/settings.hpp"
#include "joviad/protocol/snapshot.hpp"
#include "json/input.hpp"
#include "json/value.hpp"
#include "platform/data_dir.hpp"

namespace json {
struct RecordTable;
}

namespace joviad::protocol {
struct ClientMessage;
}

namespace joviad::local_web {
class SharedState;
struct ServerState;
}


namespace joviad::local_web::cloud {

// The answer to a lobby registration.
struct Registration {
  std::string token{};
};

// The answer to a seat-ticket request.
struct Ticket {
  std::string ticket{};
};

struct CloudProfile {
  std::optional<std::string> preferred_color{};
  std::string display_name{};
  std::string skin_color{};
  std::string avatar{};

  friend bool operator==(const CloudProfile&, const CloudProfile&) = default;
};

// One remote player as the cloud reports it.
struct Update {
  Seat seat{};
  std::string account{};
  CloudProfile profile{};
  std::uint64_t profile_revision = 0;
};

// What the player store is to sync: the hub's path under the origin and the drives.
struct QuilletDrives {
  std::string path{};
  std::map<std::string, std::string> drives{};
};

// The answer to a poll.
struct Updates {
  std::optional<Selection> selection{};
  std::vector<Update> updates{};
  std::vector<json::Value> pending{};
  std::string room_code{};
  std::vector<protocol::Playtest> playtests{};
  std::optional<QuilletDrives> quillet{};
};

const json::RecordTable& json_record(const Registration*);
const json::RecordTable& json_record(const Ticket*);
const json::RecordTable& json_record(const CloudProfile*);
const json::RecordTable& json_record(const Update*);
const json::RecordTable& json_record(const QuilletDrives*);
const json::RecordTable& json_record(const Updates*);

// Strict readers of a whole answer body: the record, or the reader's error
// text ("missing field `updates`", "invalid type: ...", ...).
std::expected<Registration, Error> read_registration(std::string_view body);
std::expected<Ticket, Error> read_ticket(std::string_view body);
std::expected<Updates, Error> read_updates(std::string_view body);
std::expected<Selection, Error> read_selection(std::string_view body);
std::expected<settings::Command, Error> read_command(std::string_view body);

// {"index", "player", "revision"}, in that order.
std::string write_seat(const Seat& seat);
// The same as a value tree (members in key order, which is the same order).
json::Value seat_value(const Seat& seat);

// A pairing link the bridge keeps for a seat's player.
struct CachedPairing {
  Seat seat{};
  std::string link{};
  std::chrono::steady_clock::time_point created{};
};

// Pairing links live this long; the claim step renews them before.
inline constexpr std::chrono::seconds kPairingLifetime{240};
// Every cloud request but the assistant's ends within this.
inline constexpr std::chrono::seconds kRequestLimit{10};
// How long a phone's page waits for a pairing link that is not cached yet
// before it is served without one.
inline constexpr std::chrono::milliseconds kPairingWait{500};

class Bridge final : public RemoteRoom {
 public:
  // Decides from the environment (JOVIAD_CLOUD_URL, JOVIAD_OFFLINE) whether
  // the host has a cloud bridge, and builds it with the host's TLS settings:
  // only a set JOVIAD_CLOUD_URL (and no JOVIAD_OFFLINE=1) makes one.
  // An origin that is not a bare https origin logs "Cloud profile sync
  // requires an HTTPS origin"; every other refusal is silent. Its cloud
  // requests run on `blocking`, the process's pool for blocking work.
  static std::optional<Bridge> configured(const platform::EnvLookup& env, boost::asio::any_io_executor blocking,
                                          http::Settings tls = {});
  // Why `configured` made no bridge, for the start-up line of an offline night.
  static std::string_view offline_reason(const platform::EnvLookup& env);

  // The cloud origin exactly as set, without trailing "/".
  const std::string& origin() const override { return origin_; }

  // The HTTP client of every cloud request (no redirects followed).
  std::shared_ptr<const http::Client> client() const;
  // Where the bridge's blocking work runs (the process's one pool).
  boost::asio::any_io_executor blocking() const;

  // The bearer token that registration gave; none before.
  std::optional<std::string> session_token() const override;
  // Replaces the session token (a carried one at start-up, none after a 401).
  void resume_session(std::optional<std::string> token) const override;

  // The seats of the latest room snapshot.
  std::vector<Seat> seats() const;
  void set_seats(std::vector<Seat> seats) const;

  // {"room_code", "pending"} after a poll, {} before and after a 401.
  json::Value waiting() const override;
  void set_waiting(json::Value status) const;

  // POSTs `body` (JSON) to origin + `path`, with "Authorization: Bearer
  // <token>" when a token is given, on the process's pool for blocking
  // work (net::on_pool), so that a slow cloud never holds up the caller's
  // executor. No redirect is followed; the whole exchange ends within
  // `limit`. Abandoning the wait (a cancelled coroutine), or a pool that
  // drops the exchange unrun, gives an error of kind `aborted`; the answer
  // of an abandoned exchange is dropped.
  boost::asio::awaitable<std::expected<http::Response, http::Error>> post(
      std::string path, std::string body, std::optional<std::string> token,
      std::chrono::milliseconds limit = kRequestLimit) const;

  // One step of an assistant run: POSTs `body` to origin +
  // "/v1/lobbies/assistant" with the session token of the moment (90 s) and
  // judges the answer by its status: the answer's JSON or a failure text
  // for the remote player.
  boost::asio::awaitable<std::expected<json::Value, Error>> live_step(json::Value body) const;

  // The pairing link for the seat a phone page's query names ("seat", else
  // "claim"): the cached one, or else one the cloud gives within `wait`.
  // At most one ticket request is in flight: this one starts it or waits
  // for the one running (it goes on, and caches its link, when the wait
  // ends first). For a while after a failed request none is made; no lock
  // is held while a request runs.
  boost::asio::awaitable<std::optional<std::string>> pairing_url(std::map<std::string, std::string> query,
                                                                 std::chrono::milliseconds wait = kPairingWait) const;
  // Player text to its live link, for the seats still listed.
  std::map<std::string, std::string> pairing_urls() const override;
  // pairing_url() within kPairingWait.
  boost::asio::awaitable<std::optional<std::string>> pairing_link(
      std::map<std::string, std::string> query) const override;
  // Drops every cached link and forgets the failed ticket requests (after a
  // 401); a request still running that fails other than with 401 holds the
  // next one back all the same.
  void clear_pairings() const;
  // Drops the cached links whose seat is not in `seats`.
  void prune_pairings(const std::vector<Seat>& seats) const;

  // Raises the wake-up signal; at most one raise is kept pending.
  void wake() const override;
  // Waits until the signal is raised (true; a pending raise is taken at
  // once) or `limit` passes (false).
  boost::asio::awaitable<bool> wait_for_wake(std::chrono::steady_clock::duration limit) const;

  // The local web server's room pickup of a pending remote phone seat: the
  // HTTP status to answer. A caller whose pickup the cloud took wakes the
  // poll loop when the cloud should hear of it at once.
  boost::asio::awaitable<int> pickup(SharedState state, std::string pending,
                                     protocol::PlayerId player) const override;

  // The poll loop; never returns. Started once, detached.
  static boost::asio::awaitable<void> run(Bridge bridge, SharedState state);
  // run() on a copy of this bridge.
  boost::asio::awaitable<void> serve(SharedState state) const override;

  struct Shared;

 private:
  Bridge(std::string origin, std::shared_ptr<Shared> shared) : origin_(std::move(origin)), shared_(std::move(shared)) {}
  std::string origin_;
  std::shared_ptr<Shared> shared_;
};

// Why a cloud request failed, in words for the operator's log: the
// transport's error, or "HTTP " and the status outside 200..299; empty when
// it did not fail. Never holds the request's token or the answer's body.
std::string failure_reason(const std::expected<http::Response, http::Error>& answer);

// What one look at the party gives the bridge.
struct RoomSnapshot {
  std::vector<Seat> seats{};  // the seats held by a local or remote player, in seat order
  protocol::PartySnapshot party{};
  std::optional<std::string> store_agent{};
};

// The party from the daemon's welcome (3 s to connect, 2 s for the
// welcome) and its seats as the cloud knows them; none on any failure.
boost::asio::awaitable<std::optional<RoomSnapshot>> snapshot(SharedState state);

// Connects to the daemon, sends one message and closes: whether it was sent.
boost::asio::awaitable<bool> deliver(SharedState state, protocol::ClientMessage message);

// The WebSocket URL of the player store's hub: "https://" becomes "wss://",
// "http://" becomes "ws://", then the path follows directly. A path that is
// neither empty nor starts with "/" gives nothing: joined straight to the
// origin, "@elsewhere/x" or ".elsewhere/x" would name another host.
std::optional<std::string> hub_url(std::string_view origin, std::string_view path);

// What decides whether a list of playtests was delivered already.
using PlaytestKey = std::vector<std::pair<json::Value, std::map<std::string, std::string>>>;
PlaytestKey playtest_key(const std::vector<protocol::Playtest>& playtests);

// The candidates (sorted, once each) that no profile is bound to, that hold
// no phone seat and that are in `present`. Call with the state locked.
std::vector<protocol::PlayerId> still_vacant(std::vector<protocol::PlayerId> candidates, const ServerState& state,
                                             const std::vector<protocol::PlayerId>& present);

// Unbinds every "cloud_" profile whose account no update reports, raising
// the player's link revision unless an update still reports the player's
// seat at its current revision. The unbound players, in binding order. Call
// with the state locked.
std::vector<protocol::PlayerId> retire_unreported(ServerState& state, const std::vector<Update>& updates);

}  // namespace joviad::local_web::cloud
