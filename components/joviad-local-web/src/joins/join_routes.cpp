/*
 * Serves the HTTP routes by which a profile joins a party, polls its session, gets a seat and
 * loses its player again. add_join_routes installs handlers that check body, path and caller
 * first, then hand over to a coroutine for the work. The coroutines share ServerState through
 * state.with, copy out what they need and await the daemon or the cloud outside that call, so a
 * value read before a co_await may be out of date after it. Dropping a player's bindings goes
 * together with raising that player's link revision, which the session poll reports.
 */
#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "joviad/local_web/companion/hub.hpp"
#include "joviad/local_web/daemon/daemon_link.hpp"
#include "joviad/local_web/host_lobby/host_lobby.hpp"
#include "joviad/local_web/joins/join.hpp"
#include "joviad/local_web/profiles/profile_routes.hpp"
#include "joviad/local_web/server/callers.hpp"
#include "joviad/protocol/codecs/codecs.hpp"
#include "json/write.hpp"

namespace joviad::local_web {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using protocol::PlayerId;

namespace {

// Compared with the time a fresh welcome took once it has come back. It does not interrupt the
// wait, so a welcome that arrives after exactly 4 seconds is already answered with 504.
constexpr std::chrono::seconds kSessionLimit{4};

net::HttpResponse json_answer(const json::Value& value) { return net::HttpResponse::json(200, json::to_compact(value)); }

// Falls back to the game id when the party's library has no entry for it, so the caller gets some
// text to show either way.
std::string title_of(const protocol::PartySnapshot& party, const protocol::GameId& game) {
  for (const auto& meta : party.library) {
    if (meta.id == game) return meta.title;
  }
  return game;
}

// The null pointer only selects the json_enum overload for SessionPhase. The phase's numeric value
// is the index into that table, so the names there must stay in the order of the enumerators,
// without gaps.
std::string phase_text(protocol::SessionPhase phase) {
  return std::string(json_enum(static_cast<const protocol::SessionPhase*>(nullptr)).values[static_cast<std::size_t>(phase)]);
}

bool has_player(const protocol::PartySnapshot& party, PlayerId id) {
  return std::any_of(party.players.begin(), party.players.end(), [&](const auto& p) { return p.id == id; });
}

// The party a session poll is answered from: the companion hub's copy,
// which its one long-lived connection keeps current, so that phones polling
// all night cost the daemon nothing. A fresh welcome only while the hub has
// none (not connected yet) or its copy lacks the profile's bound player,
// which a join answered a moment ago may not have reached it with yet.
asio::awaitable<std::expected<protocol::PartySnapshot, net::HttpResponse>> poll_party(SharedState state,
                                                                                      const std::string& id) {
  // Copies the hub and the binding out of the state, so that nothing refers into the bindings map
  // once the coroutine suspends.
  auto [hub, bound] = state.with([&](ServerState& s) {
    auto found = s.bindings.find(id);
    return std::pair(s.hub, found == s.bindings.end() ? std::nullopt : std::optional(found->second));
  });
  auto kept = hub.party();
  // An unbound profile accepts whatever copy the hub holds. A bound one needs its player in that
  // copy, or it would be told it is not linked just after joining.
  if (kept && (!bound || has_player(*kept, *bound))) co_return std::move(*kept);
  const auto started = Clock::now();
  auto welcomed = co_await daemon::party(state);
  if (!welcomed) co_return std::unexpected(welcomed.error().answer());
  if (Clock::now() - started >= kSessionLimit) co_return std::unexpected(net::HttpResponse::empty(504));
  co_return std::move(*welcomed);
}

// Takes the id by value because poll_party keeps only a reference to it while suspended; this
// coroutine's frame keeps the string alive.
asio::awaitable<net::HttpResponse> profile_session(SharedState state, std::string id) {
  auto shown = co_await poll_party(state, id);
  if (!shown) co_return std::move(shown.error());
  const auto& party = *shown;
  // Looks the binding up again instead of reusing the one poll_party saw, since an unlink or a
  // join may have run during the wait.
  auto bound = state.with([&](ServerState& s) -> std::optional<PlayerId> {
    auto found = s.bindings.find(id);
    if (found == s.bindings.end()) return std::nullopt;
    return found->second;
  });
  // Points into the party held by shown, which lives until the coroutine ends. It stays null when
  // the profile is unbound or when the bound player is not in this party, and both cases are
  // reported as not linked.
  const protocol::Player* player = nullptr;
  if (bound) {
    for (const auto& p : party.players) {
      if (p.id == *bound) player = &p;
    }
  }
  std::optional<std::uint8_t> seat;
  if (player) {
    for (const auto& s : party.seats) {
      if (s.occupant.player() == player->id) {
        seat = s.index;
        break;
      }
    }
  }
  json::Value current(nullptr);
  if (party.active_session) {
    const auto& session = *party.active_session;
    current = json::Object{{"game", session.game}, {"phase", phase_text(session.phase)}, {"title", title_of(party, session.game)}};
  }
  // A warm session takes precedence over one still warming. The first carries only a game to look
  // up here, the second brings its own title, and with neither the field is null.
  json::Value next(nullptr);
  if (party.warm_session) {
    next = title_of(party, party.warm_session->game);
  } else if (party.warming) {
    next = party.warming->title;
  }
  // The remaining fields are read in one state.with call so that they describe the same moment.
  // The link revision is 0 for an unlinked profile and for a player without an entry in
  // link_revisions.
  auto answer = state.with([&](ServerState& s) {
    std::uint64_t revision = 0;
    if (player) {
      auto found = s.link_revisions.find(player->id);
      if (found != s.link_revisions.end()) revision = found->second;
    }
    return json::Value(json::Object{
        {"current", std::move(current)},
        {"link_revision", revision},
        {"linked", player != nullptr},
        {"main_player", s.memory.main_profile == id},
        {"next", std::move(next)},
        {"player_id", player ? json::Value(player->id.to_string()) : json::Value(nullptr)},
        {"player_name", player ? json::Value(player->name) : json::Value(nullptr)},
        {"players", static_cast<std::uint64_t>(party.players.size())},
        {"remembered", s.memory.profiles.contains(id)},
        {"seat", seat ? json::Value(static_cast<std::uint64_t>(*seat)) : json::Value(nullptr)},
        {"waiting", s.room.waiting(id)},
    });
  });
  co_return json_answer(answer);
}

// Who may unlink a player: the television (a loopback caller) or the phone
// whose profile is bound to that player, named in the body ({"profile": id}).
constexpr std::string_view kNotYourPlayer = "Only the TV or the phone playing this character can unlink it.";

asio::awaitable<net::HttpResponse> unlink_player(SharedState state, PlayerId player, const net::HttpRequest& request,
                                                 std::optional<std::string> profile) {
  if (!host_lobby::on_this_machine(request)) {
    if (!profile) co_return net::HttpResponse::text(403, std::string(kNotYourPlayer));
    // The caller must first pass the check for the profile it names. Only then is that profile's
    // binding compared with the player, so naming a profile bound to someone else ends in 403.
    if (auto refusal = refuse_party_change(state, request, *profile)) co_return std::move(*refusal);
    bool bound_here = state.with([&](ServerState& s) {
      auto bound = s.bindings.find(*profile);
      return bound != s.bindings.end() && bound->second == player;
    });
    if (!bound_here) co_return net::HttpResponse::text(403, std::string(kNotYourPlayer));
  }
  // Bindings go and the revision rises before the daemon is asked. With a revision of 3, the next
  // poll that finds this player linked reports 4, even if the daemon call fails and the answer is
  // 502.
  auto [addr, token] = state.with([&](ServerState& s) {
    std::erase_if(s.bindings, [&](const auto& entry) { return entry.second == player; });
    ++s.link_revisions[player];
    return std::pair(s.daemon_addr, s.daemon_token);
  });
  bool stripped = co_await anonymize_player(addr, token, player);
  co_return net::HttpResponse::empty(stripped ? 204 : 502);
}

asio::awaitable<net::HttpResponse> join_route(SharedState state, std::string id, JoinSessionRequest request,
                                              JoinCaller caller) {
  auto answer = co_await join_session(std::move(id), std::move(request), std::move(state), std::move(caller));
  if (!answer) co_return answer.error().answer();
  co_return json_answer(*answer);
}

// A missing header compares unequal to "1", so it counts as not set, as do values such as "true".
bool header_is_one(const net::HttpRequest& request, std::string_view name) { return request.header(name) == "1"; }

asio::awaitable<net::HttpResponse> room_pickup(SharedState state, std::string pending, PlayerId player) {
  auto cloud = state.with([](ServerState& s) { return s.cloud; });
  // The cloud, when there is one, handles the pickup instead of the local room. Only one branch
  // runs, so pending is moved from just once.
  int status = cloud ? co_await cloud->pickup(state, std::move(pending), player)
                     : co_await local_room::pickup(state, std::move(pending), player);
  if (cloud && status >= 200 && status <= 299) cloud->wake();
  co_return net::HttpResponse::empty(status);
}

struct PhoneSeat {
  std::string profile;
};
constexpr json::Field kPhoneSeatFields[] = {json::field<&PhoneSeat::profile>("profile")};
constexpr json::RecordTable kPhoneSeatTable{"PhoneSeat", kPhoneSeatFields};
// The pointer argument only picks the overload for PhoneSeat; its value is not read.
const json::RecordTable& json_record(const PhoneSeat*) { return kPhoneSeatTable; }

// Seats a phone waiting in the local room, with a player made from its stored profile. It answers
// 404 when a cloud is in use or the profile is unknown, and 410 when no join is waiting or it has
// expired.
asio::awaitable<net::HttpResponse> phone_seat(SharedState state, std::string profile_id) {
  auto checked = state.with([&](ServerState& s) -> std::expected<std::pair<std::string, json::Value>, Error> {
    if (s.cloud) return std::unexpected(Error{404});
    auto pending = s.room.pending.find(profile_id);
    // A join whose expiry equals the current second is already over: expires 100 at time 100 gives
    // 410. The pickup applies the same limit again, because time passes while the player is being
    // created.
    if (pending == s.room.pending.end() || pending->second.expires <= local_room::unix_now()) {
      return std::unexpected(Error{410});
    }
    auto profile = s.profiles.find(profile_id);
    if (profile == s.profiles.end()) return std::unexpected(Error{404});
    const Profile& p = profile->second;
    json::Value shown = json::Object{
        {"avatar", p.avatar},
        {"display_name", p.username},
        {"preferred_color", p.preferred_color ? json::Value(*p.preferred_color) : json::Value(nullptr)}};
    return std::pair(pending->second.id, std::move(shown));
  });
  if (!checked) co_return checked.error().answer();
  int status = co_await phones::seat_waiting(state, std::move(checked->first), std::move(checked->second));
  co_return net::HttpResponse::empty(status);
}

}  // namespace

// The coroutine lambdas read state from their closure, not from a copy in the coroutine frame, so
// the router has to keep each handler alive while a request is running.
void add_join_routes(net::Router& router, const SharedState& state) {
  router.post("/api/local-room/phone-seat", [state](net::HttpRequest& r) -> asio::awaitable<net::HttpResponse> {
    auto body = bounded_body<PhoneSeat>(r);
    if (!body) co_return body.error().answer();
    if (auto refusal = refuse_party_change(state, r, body->profile)) co_return std::move(*refusal);
    co_return co_await phone_seat(state, std::move(body->profile));
  });
  router.post("/api/room-pickup/:pending/:player", [state](net::HttpRequest& r) -> asio::awaitable<net::HttpResponse> {
    auto player = player_param(r, "player");
    if (!player) co_return player.error().answer();
    if (!host_lobby::loopback_peer(r.peer) || !header_is_one(r, "x-joviad-local-pickup")) co_return net::HttpResponse::empty(403);
    // A swap frees the player first, because the local pickup answers 409 as long as a binding
    // names that player.
    if (header_is_one(r, "x-joviad-swap")) {
      state.with([&](ServerState& s) {
        std::erase_if(s.bindings, [&](const auto& entry) { return entry.second == *player; });
        ++s.link_revisions[*player];
      });
    }
    co_return co_await room_pickup(state, std::string(r.param("pending").value_or("")), *player);
  });
  router.post("/api/player-links/:id/unlink", [state](net::HttpRequest& r) -> asio::awaitable<net::HttpResponse> {
    auto player = player_param(r, "id");
    if (!player) co_return player.error().answer();
    std::optional<std::string> profile;
    // An empty body is allowed, as the television needs no profile to unlink a player. A caller
    // from elsewhere that leaves it out is turned away with 403 in unlink_player.
    if (!r.body.empty()) {
      auto body = bounded_body<CallerProfile>(r);
      if (!body) co_return body.error().answer();
      profile = std::move(body->profile);
    }
    co_return co_await unlink_player(state, *player, r, std::move(profile));
  });
  router.post("/api/profiles/:id/join", [state](net::HttpRequest& r) -> asio::awaitable<net::HttpResponse> {
    auto body = bounded_body<JoinSessionRequest>(r);
    if (!body) co_return body.error().answer();
    // The television's own programs can read the room code at any time, so
    // only phones elsewhere on the network are asked for it.
    JoinCaller caller;
    if (!host_lobby::on_this_machine(r)) caller.phone = r.peer;
    co_return co_await join_route(state, std::string(r.param("id").value_or("")), std::move(*body), std::move(caller));
  });
  // Not a coroutine itself: it copies the id into profile_session's parameters and returns that
  // awaitable, so nothing refers to the request afterwards.
  router.get("/api/profiles/:id/session", [state](net::HttpRequest& r) {
    return profile_session(state, std::string(r.param("id").value_or("")));
  });
}

}  // namespace joviad::local_web
