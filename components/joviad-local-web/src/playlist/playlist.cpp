/*
 * Serves the playlist over HTTP and passes single edits, a move or a removal, on to the daemon.
 * Both routes end in run_exchange: a read answers from the party received on connecting, while an
 * edit is checked against that party, predicted, sent, and then awaited in the party states that
 * follow. The caller sends the playlist it saw along with the edit, and a mismatch is refused, so
 * positions are applied only to the list they were chosen from. Results and errors alike become
 * responses in answer.
 */
#include "joviad/local_web/playlist/playlist.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "joviad/local_web/daemon/daemon_link.hpp"
#include "joviad/local_web/profiles/profile_routes.hpp"
#include "joviad/local_web/server/callers.hpp"
#include "joviad/protocol/codecs/codecs.hpp"
#include "json/write.hpp"

namespace joviad::local_web::playlist {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using protocol::PlaylistEntry;

namespace {

// The most an exchange may take, connecting included; a caller's shorter limit stands, a longer
// one is cut to this.
constexpr std::chrono::seconds kExchangeLimit{6};

constexpr json::Field kViewFields[] = {
    json::field<&View::playlist>("playlist"),
    json::field<&View::playing>("playing", json::Presence::defaulted),
    json::field<&View::next>("next", json::Presence::defaulted),
};
constexpr json::RecordTable kViewTable{"View", kViewFields};

constexpr json::Field kMoveFields[] = {
    json::field<&MoveRequest::expected>("expected", json::Presence::required),
    json::field<&MoveRequest::from>("from", json::Presence::required),
    json::field<&MoveRequest::to>("to"),
    json::field<&MoveRequest::remove>("remove", json::Presence::defaulted),
    json::field<&MoveRequest::profile>("profile"),
};
constexpr json::RecordTable kMoveTable{"MoveRequest", kMoveFields};

// The playlist's entries after the edit, or none when the edit does not fit
// the playlist (400).
std::optional<std::vector<PlaylistEntry>> predict(const MoveRequest& request) {
  auto entries = request.expected.entries;
  const auto n = entries.size();
  // Exactly one of the two must be asked for: a target position, or removal. Both or neither is
  // refused.
  if (request.to.has_value() == request.remove) return std::nullopt;
  // An empty playlist refuses every edit here, since from >= 0 holds.
  if (request.from >= n || (request.to && *request.to >= n)) return std::nullopt;
  auto taken = entries[request.from];
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(request.from));
  // The target counts in the list after the entry is taken out. Moving 0 to 2 in A B C leaves B C,
  // then inserts at 2, the end: B C A. That is why n - 1 is the highest target.
  if (request.to) entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(*request.to), std::move(taken));
  return entries;
}

// Relies on predict having accepted the request: no target then means removal.
protocol::ClientMessage edit_message(const MoveRequest& request) {
  if (request.to) {
    return protocol::ClientMessage(protocol::client::MovePlaylistEntry{request.expected, request.from, *request.to});
  }
  return protocol::ClientMessage(protocol::client::RemovePlaylistEntry{request.expected, request.from});
}

bool begins_with(const std::vector<PlaylistEntry>& entries, const std::vector<PlaylistEntry>& prefix) {
  // The size test comes first, as std::equal would otherwise read past the end of a shorter list.
  return entries.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), entries.begin());
}

// The first party_state that shows the edit done: its entries begin with
// the prediction, or its playlist is no longer the one edited (the daemon
// may do otherwise than predicted, for instance drop a played entry that
// moves behind the picks instead of moving it: what it did is the answer).
// 409 on the daemon's error, 502 on a text that is no message or the
// connection's end.
asio::awaitable<std::expected<View, Error>> confirm(net::WebSocketClient& socket,
                                                    const protocol::PlaylistSnapshot& edited,
                                                    const std::vector<PlaylistEntry>& predicted) {
  for (;;) {
    auto frame = co_await socket.read();
    if (!frame || !*frame) co_return std::unexpected(Error{502});
    if ((*frame)->binary) continue;
    auto message = protocol::ServerMessage::from_json((*frame)->data);
    if (!message) co_return std::unexpected(Error{502});
    if (std::holds_alternative<protocol::server::Error>(*message)) co_return std::unexpected(Error{409});
    auto* state = std::get_if<protocol::server::PartyState>(&*message);
    if (!state) continue;
    const auto& shown = state->party.playlist;
    // The prefix test also ends the wait for an edit that changes nothing, such as moving 1 to 1,
    // where the playlist never differs from the edited one. Entries added behind the prediction do
    // not matter.
    if (shown != edited || begins_with(shown.entries, predicted)) co_return View::from(std::move(state->party));
  }
}

asio::awaitable<std::expected<View, Error>> run_exchange(SharedState state, std::optional<MoveRequest> request,
                                                         Clock::duration limit) {
  const auto start = Clock::now();
  auto link = co_await daemon::connect(std::move(state));
  if (!link) co_return std::unexpected(link.error());
  // Without a request this is a plain read, and nothing is sent.
  if (!request) co_return View::from(std::move(link->party));
  // A stale playlist is refused before the edit is judged against it.
  if (link->party.playlist != request->expected) co_return std::unexpected(Error{409});
  auto predicted = predict(*request);
  if (!predicted) co_return std::unexpected(Error{400});

  auto& socket = *link->socket;
  // With a limit of 10 seconds and 1.5 spent connecting, 6 - 1.5 = 4.5 seconds remain for the send
  // and the confirmation.
  const auto left = std::min<Clock::duration>(limit, kExchangeLimit) - (Clock::now() - start);
  if (left <= Clock::duration::zero()) co_return std::unexpected(Error{504});
  daemon::Deadline deadline(co_await asio::this_coro::executor, socket, left);
  if (!(co_await daemon::send(socket, edit_message(*request)))) {
    co_return std::unexpected(Error{deadline.passed() ? 504 : 502});
  }
  auto confirmed = co_await confirm(socket, request->expected, *predicted);
  // Overrides whatever confirm returned, so a read that failed because time ran out is a 504, not
  // a 502.
  if (deadline.passed()) co_return std::unexpected(Error{504});
  co_return confirmed;
}

net::HttpResponse answer(const std::expected<View, Error>& result) {
  if (!result) return result.error().answer();
  return net::HttpResponse::json(200, json::to_text(*result));
}

}  // namespace

// The pointer only selects the overload by its type; it is not read.
const json::RecordTable& json_record(const View*) { return kViewTable; }
const json::RecordTable& json_record(const MoveRequest*) { return kMoveTable; }

View View::from(protocol::PartySnapshot party) {
  View view;
  view.playlist = std::move(party.playlist);
  if (party.active_session) view.playing = party.active_session->game;
  // A session already warm wins over one still warming; with neither, next stays unset.
  if (party.warm_session) {
    view.next = party.warm_session->game;
  } else if (party.warming) {
    view.next = party.warming->game;
  }
  return view;
}

asio::awaitable<std::expected<View, Error>> exchange(SharedState state, std::optional<MoveRequest> request,
                                                     Clock::duration limit) {
  return run_exchange(std::move(state), std::move(request), limit);
}

void add_routes(net::Router& router, const SharedState& state) {
  router.get("/api/playlist", [state](net::HttpRequest&) -> asio::awaitable<net::HttpResponse> {
    co_return answer(co_await playlist::exchange(state, std::nullopt));
  });
  router.post("/api/playlist", [state](net::HttpRequest& request) -> asio::awaitable<net::HttpResponse> {
    auto body = bounded_body<MoveRequest>(request);
    if (!body) co_return body.error().answer();
    // The body has to be read first, because the check needs the profile named in it; a missing
    // one is passed as empty text.
    if (auto refusal = refuse_party_change(state, request, body->profile.value_or(""))) co_return std::move(*refusal);
    co_return answer(co_await playlist::exchange(state, std::move(*body)));
  });
}

}  // namespace joviad::local_web::playlist
