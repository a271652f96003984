/*
 * Answers the room and selection requests of a development catalog from the local party. Both
 * routes go through read_party, which fetches a new snapshot from the daemon for each request and
 * answers 404 when no catalog is configured. The profile's seat in that snapshot then decides the
 * outcome: status describes the room, and next hands the chosen game to room_controls.
 */
#include "joviad/local_web/dev_catalog/dev_catalog.hpp"

#include <algorithm>
#include <utility>

#include "joviad/local_web/daemon/daemon_link.hpp"
#include "joviad/local_web/discovery/discovery.hpp"
#include "joviad/local_web/profiles/profile_routes.hpp"
#include "joviad/local_web/room_controls/room_controls.hpp"
#include "joviad/local_web/server/callers.hpp"
#include "joviad/local_web/server/extract.hpp"
#include "json/write.hpp"

namespace joviad::local_web::dev_catalog {

namespace asio = boost::asio;
using Response = net::HttpResponse;

namespace {

// A choice lives this long before it is carried out, as a remote one does.
constexpr std::uint64_t kChoiceLifetime = 30;  // seconds

// A missing key leaves the member at its default instead of failing the request, so one record
// serves both routes and the code behind them has to cope with empty values.
constexpr json::Field kRequestFields[] = {
    json::field<&Request::profile>("profile", json::Presence::defaulted),
    json::field<&Request::game>("game", json::Presence::defaulted),
    json::field<&Request::request_id>("request_id", json::Presence::defaulted),
};
constexpr json::RecordTable kRequestTable{"Request", kRequestFields};

// Seats held by a person, here or remotely.
std::uint64_t players_of(const protocol::PartySnapshot& party) {
  return static_cast<std::uint64_t>(std::count_if(party.seats.begin(), party.seats.end(),
                                                  [](const protocol::Seat& seat) { return seat.occupant.holds_human(); }));
}

Response room_answer(const protocol::PartySnapshot& party) {
  json::Value room(json::Object{{"discovery", discovery::snapshot(party)},
                                {"fresh", true},
                                {"players", players_of(party)},
                                {"room_code", "Local"},
                                {"status", "connected"}});
  return Response::json(200, json::to_compact(room));
}

// Still a 200: having no seat is an ordinary state for a page that asks for its room, not an
// error.
Response no_room() { return Response::json(200, R"({"status":"none"})"); }

cloud::Selection choice(const Request& body, const cloud::Seat& seat) {
  return cloud::Selection{.id = body.request_id,
                          .game = body.game,
                          .seat = seat,
                          .expires = local_room::unix_now() + kChoiceLifetime,
                          .start = false};
}

asio::awaitable<std::expected<protocol::PartySnapshot, Error>> read_party(SharedState state) {
  // Checked before the daemon is contacted, so without a catalog no connection is opened.
  if (!state.with([](ServerState& s) { return s.dev.catalog.has_value(); })) co_return std::unexpected(Error{404});
  co_return co_await daemon::party(std::move(state));
}

asio::awaitable<Response> status(SharedState state, Request query) {
  auto party = co_await read_party(state);
  if (!party) co_return party.error().answer();
  // The seat is only tested for here. A profile without one learns nothing about the party.
  if (!room_controls::seat(state, party->seats, query.profile)) co_return no_room();
  co_return room_answer(*party);
}

// Carries out one choice. Daemon errors pass through with their own status, a profile without a
// seat gets 403, and a choice that room_controls does not take gets 409.
asio::awaitable<Response> next(SharedState state, Request body) {
  auto party = co_await read_party(state);
  if (!party) co_return party.error().answer();
  auto seat = room_controls::seat(state, party->seats, body.profile);
  if (!seat) co_return Response::empty(403);
  auto selection = choice(body, *seat);
  if (!(co_await room_controls::choose(state, std::move(selection)))) co_return Response::empty(409);
  // The choice has already been handed over at this point, so no selection is left to report.
  co_return Response::json(200, R"({"selection":null})");
}

}  // namespace

const json::RecordTable& json_record(const Request*) { return kRequestTable; }

// The same gated read for callers outside these routes, with the same 404 when no catalog is set.
asio::awaitable<std::expected<protocol::PartySnapshot, Error>> party(SharedState state) {
  return read_party(std::move(state));
}

void add_routes(net::Router& router, const SharedState& state) {
  router.get("/api/dev-catalog/room", [state](net::HttpRequest& request) -> asio::awaitable<Response> {
    auto read = query<Request>(request);
    if (!read) co_return read.error().answer();
    co_return co_await status(state, std::move(*read));
  });
  router.post("/api/dev-catalog/next", [state](net::HttpRequest& request) -> asio::awaitable<Response> {
    auto read = bounded_body<Request>(request);
    if (!read) co_return read.error().answer();
    // Only this route changes something, so only it asks whether the caller may act for the
    // profile. The question comes before next, which would otherwise open a daemon connection for
    // a refused request.
    if (auto refusal = refuse_party_change(state, request, read->profile)) co_return std::move(*refusal);
    co_return co_await next(state, std::move(*read));
  });
}

}  // namespace joviad::local_web::dev_catalog
