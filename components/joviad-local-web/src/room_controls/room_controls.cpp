/*
 * Answers the phone's requests to queue or choose a game, list games, read the room log, press
 * game buttons, and read or change settings. A request names a profile, which seat() maps to a
 * player's seat in the daemon's party through the bindings and link revisions in ServerState.
 * Reads answer from one party snapshot. Changes go to the daemon, and queueing, presses and player
 * settings wait on the socket for a party that shows the effect. Choosing a game and sending a
 * settings command compare the seat's link revision again just before they act.
 */
#include "joviad/local_web/room_controls/room_controls.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "encoding/uuid.hpp"
#include "joviad/local_web/daemon/daemon_link.hpp"
#include "joviad/local_web/discovery/discovery.hpp"
#include "joviad/local_web/playlist/playlist.hpp"
#include "joviad/local_web/profiles/profile_routes.hpp"
#include "joviad/local_web/server/callers.hpp"
#include "joviad/local_web/server/extract.hpp"
#include "joviad/local_web/settings/settings_controls.hpp"
#include "joviad/protocol/codecs/codecs.hpp"
#include "json/write.hpp"

namespace joviad::local_web::room_controls {

namespace asio = boost::asio;
using protocol::PartySnapshot;
using Response = net::HttpResponse;

namespace {

// Covers the send and the wait for confirmation in queue and trigger_action. The time spent
// connecting comes before the deadline is set and is not counted.
constexpr std::chrono::seconds kConfirmLimit{4};
constexpr std::chrono::seconds kChoiceLimit{6};
// set_settings hands this to settings::control, while change_player_setting treats it as a total
// that includes opening the link.
constexpr std::chrono::seconds kSettingsLimit{6};
// Added to the Unix time by choice(). run_choose refuses from the expiry second on, so a choice
// made at 1000 can be applied up to 1029 and is refused at 1030.
constexpr std::uint64_t kChoiceLifetime = 30;  // seconds

struct QueueRequest {
  std::string profile{};
  protocol::GameId game{};
};

struct NextRequest {
  std::string profile{};
  protocol::GameId game{};
  bool start = false;
};

struct ActionRequest {
  std::string profile{};
  protocol::GameId game{};
  std::string key{};
};

// game may be left out for a command that concerns a session; set_settings then finds the game to
// show from the command's instance.
struct SettingsRequest {
  std::string profile{};
  std::optional<protocol::GameId> game{};
  settings::Command command{};
};

// There is no player here on purpose of the protocol: the player sent to the daemon is taken from
// the profile's seat.
struct PlayerSettingRequest {
  std::string profile{};
  protocol::GameId game{};
  std::string key{};
  protocol::SettingValue value{};
};

// Only the two settings reads use game, so the game list, the log and the buttons can be asked for
// with a profile alone.
constexpr json::Field kQueryFields[] = {
    json::field<&ProfileQuery::profile>("profile", json::Presence::required),
    json::field<&ProfileQuery::game>("game"),
};
constexpr json::RecordTable kQueryTable{"ProfileQuery", kQueryFields};

constexpr json::Field kQueueFields[] = {
    json::field<&QueueRequest::profile>("profile", json::Presence::required),
    json::field<&QueueRequest::game>("game", json::Presence::required),
};
constexpr json::RecordTable kQueueTable{"QueueRequest", kQueueFields};

// A body without start is accepted and keeps the member's initial value, false.
constexpr json::Field kNextFields[] = {
    json::field<&NextRequest::profile>("profile", json::Presence::required),
    json::field<&NextRequest::game>("game", json::Presence::required),
    json::field<&NextRequest::start>("start", json::Presence::defaulted),
};
constexpr json::RecordTable kNextTable{"NextRequest", kNextFields};

constexpr json::Field kActionFields[] = {
    json::field<&ActionRequest::profile>("profile", json::Presence::required),
    json::field<&ActionRequest::game>("game", json::Presence::required),
    json::field<&ActionRequest::key>("key", json::Presence::required),
};
constexpr json::RecordTable kActionTable{"ActionRequest", kActionFields};

constexpr json::Field kSettingsFields[] = {
    json::field<&SettingsRequest::profile>("profile", json::Presence::required),
    json::field<&SettingsRequest::game>("game"),
    json::field<&SettingsRequest::command>("command", json::Presence::required),
};
constexpr json::RecordTable kSettingsTable{"SettingsRequest", kSettingsFields};

constexpr json::Field kPlayerSettingFields[] = {
    json::field<&PlayerSettingRequest::profile>("profile", json::Presence::required),
    json::field<&PlayerSettingRequest::game>("game", json::Presence::required),
    json::field<&PlayerSettingRequest::key>("key", json::Presence::required),
    json::field<&PlayerSettingRequest::value>("value", json::Presence::required),
};
constexpr json::RecordTable kPlayerSettingTable{"PlayerSettingRequest", kPlayerSettingFields};

[[maybe_unused]] const json::RecordTable& json_record(const SettingsRequest*) { return kSettingsTable; }
[[maybe_unused]] const json::RecordTable& json_record(const PlayerSettingRequest*) { return kPlayerSettingTable; }
[[maybe_unused]] const json::RecordTable& json_record(const QueueRequest*) { return kQueueTable; }
[[maybe_unused]] const json::RecordTable& json_record(const NextRequest*) { return kNextTable; }
[[maybe_unused]] const json::RecordTable& json_record(const ActionRequest*) { return kActionTable; }

Response json_answer(const json::Value& value) { return Response::json(200, json::to_compact(value)); }

// Refusals with words for the phone share this shape: status 409 and a body such as {"error":"Host
// disconnected"}.
Response error_answer(std::string text) {
  return Response::json(409, json::to_compact(json::Value(json::Object{{"error", std::move(text)}})));
}

Response view_answer(const playlist::View& view) { return Response::json(200, json::to_text(view)); }

// Messages and answers are built in plain functions: GCC 12 can destroy a
// braced temporary inside a coroutine twice.
protocol::ClientMessage queue_message(const protocol::GameId& game) {
  return protocol::ClientMessage(protocol::client::QueueGame{game, false});
}

protocol::ClientMessage player_setting_message(const PlayerSettingRequest& body, protocol::PlayerId player) {
  return protocol::ClientMessage(protocol::client::SetPlayerSetting{body.game, player, body.key, body.value});
}

protocol::ClientMessage press_message(const protocol::GameId& game, protocol::PlayerId player, const std::string& key) {
  return protocol::ClientMessage(protocol::client::TriggerAction{game, player, key});
}

Response ok_answer() { return json_answer(json::Value(json::Object{{"ok", true}})); }

// Copies the seat with the link revision it had when the caller was checked, which lets run_choose
// notice a link that changed in between. Each choice gets its own new id.
cloud::Selection choice(const NextRequest& body, const cloud::Seat& seat, std::uint64_t now) {
  return cloud::Selection{.id = encoding::Uuid::new_v4().to_string(),
                          .game = body.game,
                          .seat = seat,
                          .expires = now + kChoiceLifetime,
                          .start = body.start};
}

// A seat holds its player as text, so it has to be parsed before it can serve as a key or go into
// a message. Text that does not parse gives none, and each caller turns that into its own refusal.
std::optional<protocol::PlayerId> player_of(const cloud::Seat& seat) {
  auto parsed = protocol::PlayerId::parse(seat.player);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The party as the welcome shows it and the caller's seat: 502 / 504 when
// the daemon cannot be asked, 403 without a seat.
struct Seated {
  PartySnapshot party;
  cloud::Seat seat;
};

// The party is fetched first because the seats are part of it. The 403 covers both a profile bound
// to no player and a bound player who has no seat in this party. The parameters are taken by value
// so that they live in the coroutine's frame across the waits.
asio::awaitable<std::expected<Seated, Error>> seated_party(SharedState state, std::string profile) {
  auto party = co_await daemon::party(state);
  if (!party) co_return std::unexpected(party.error());
  auto held = seat(state, party->seats, profile);
  if (!held) co_return std::unexpected(Error{403});
  Seated seated{std::move(*party), std::move(*held)};
  co_return seated;
}

// Returns a copy of the first match, so the result stays valid after the party it came from is
// moved or destroyed.
template <class T>
std::optional<T> first_of(const std::vector<T>& items, const protocol::GameId& game) {
  for (const auto& item : items) {
    if (item.game == game) return item;
  }
  return std::nullopt;
}

// The library's title wins over the one from an install, and a game in neither gives JSON null
// rather than an empty string.
json::Value title_of(const PartySnapshot& party, const protocol::GameId& game) {
  for (const auto& meta : party.library) {
    if (meta.id == game) return meta.title;
  }
  if (auto install = first_of(party.installs, game)) return install->title;
  return nullptr;
}

// --- queue and next --------------------------------------------------------------

asio::awaitable<Response> queue(SharedState state, QueueRequest body) {
  auto link = co_await daemon::connect(state);
  if (!link) co_return link.error().answer();
  if (!seat(state, link->party.seats, body.profile)) co_return Response::empty(403);
  if (!discovery::selectable(link->party, body.game)) co_return Response::empty(409);
  // Refers into link, which is declared before the deadline and so is destroyed after it.
  auto& socket = *link->socket;
  daemon::Deadline deadline(co_await asio::this_coro::executor, socket, kConfirmLimit);
  const auto message = queue_message(body.game);
  if (!(co_await daemon::send(socket, message))) {
    // A send can fail because the time ran out or because the connection did; only the deadline
    // can tell the two apart.
    co_return Response::empty(deadline.passed() ? 504 : 502);
  }
  std::optional<PartySnapshot> shown;
  bool refused = false;
  // Returning true ends the read. An error message ends it as a refusal, a party with the game in
  // its queue ends it as a success, and anything else is passed over. The captures by reference
  // hold because these locals live in the coroutine's frame until the read is done.
  daemon::Matcher matcher = [&](protocol::ServerMessage& message) {
    if (std::holds_alternative<protocol::server::Error>(message)) return refused = true;
    auto* party = std::get_if<protocol::server::PartyState>(&message);
    if (!party || !party->party.playlist.is_queued(body.game)) return false;
    shown = std::move(party->party);
    return true;
  };
  auto read = co_await daemon::read_matching(socket, std::move(matcher));
  // The order matters. Time running out is asked about first, or it would be reported as a lost
  // connection with 502. A refusal comes last because it arrives through a read that succeeded.
  if (deadline.passed()) co_return Response::empty(504);
  if (!read) co_return Response::empty(502);
  if (refused) co_return Response::empty(409);
  co_await daemon::close(socket);
  // shown is set by now: the matcher stops either with a refusal, answered above, or with a party
  // stored here.
  co_return view_answer(playlist::View::from(std::move(*shown)));
}

// Goes through choose() instead of sending a message itself, so the choice passes the expiry and
// link checks there. A choice that is not applied gives 409. The playlist in the answer is fetched
// afterwards, not taken from the party read at the start.
asio::awaitable<Response> next(SharedState state, NextRequest body) {
  auto seated = co_await seated_party(state, body.profile);
  if (!seated) co_return seated.error().answer();
  auto selection = choice(body, seated->seat, local_room::unix_now());
  if (!(co_await choose(state, std::move(selection)))) co_return Response::empty(409);
  auto view = co_await playlist::exchange(state, std::nullopt);
  if (!view) co_return view.error().answer();
  co_return view_answer(*view);
}

// --- games and the room log ------------------------------------------------------------

// {"games": [{id, selectable, state, title}]} in the room view's order.
Response games_answer(const PartySnapshot& party) {
  auto view = discovery::snapshot(party);
  json::Array list;
  if (const auto* games = view.find("games"); games && games->is_array()) {
    for (const auto& item : games->as_array()) {
      // Each row has the same four keys. An item without a string id stays in the list with an
      // empty id, and a missing selectable or state becomes null, so the phone need not test for
      // absent keys.
      const auto* id = item.find("id");
      std::string game = id && id->is_string() ? id->as_string() : std::string();
      const auto* selectable = item.find("selectable");
      const auto* state_word = item.find("state");
      list.push_back(json::Value(json::Object{{"id", game},
                                              {"selectable", selectable ? *selectable : json::Value(nullptr)},
                                              {"state", state_word ? *state_word : json::Value(nullptr)},
                                              {"title", title_of(party, game)}}));
    }
  }
  return json_answer(json::Value(json::Object{{"games", std::move(list)}}));
}

asio::awaitable<Response> games(SharedState state, ProfileQuery query) {
  auto seated = co_await seated_party(state, query.profile);
  if (!seated) co_return seated.error().answer();
  co_return games_answer(seated->party);
}

asio::awaitable<Response> activity(SharedState state, ProfileQuery query) {
  auto seated = co_await seated_party(state, query.profile);
  if (!seated) co_return seated.error().answer();
  // to_text already yields JSON, so the entries are set into the surrounding object as text
  // instead of being turned into a value first.
  co_return Response::json(200, R"({"entries":)" + json::to_text(seated->party.activity) + "}");
}

// --- game buttons ----------------------------------------------------------------------

asio::awaitable<Response> get_actions(SharedState state, ProfileQuery query) {
  auto seated = co_await seated_party(state, query.profile);
  if (!seated) co_return seated.error().answer();
  auto actions = actions_for(seated->party);
  // A party with no buttons to show is not an error: the answer is 200 with null.
  co_return json_answer(actions ? *actions : json::Value(nullptr));
}

// The id of the room log's last line; none while the log is empty.
std::optional<std::uint64_t> last_activity(const PartySnapshot& party) {
  if (party.activity.empty()) return std::nullopt;
  return party.activity.back().id;
}

// The press is sent for the player in the caller's seat, so a profile can press only as the player
// it is bound to. The game and key come from the body and are left for the daemon to accept or
// refuse.
asio::awaitable<Response> trigger_action(SharedState state, ActionRequest body) {
  auto link = co_await daemon::connect(state);
  if (!link) co_return link.error().answer();
  auto held = seat(state, link->party.seats, body.profile);
  if (!held) co_return Response::empty(403);
  auto player = player_of(*held);
  if (!player) co_return Response::empty(403);
  // Taken from the party that came with the connection, before the press is sent; read any later,
  // it could already include the line that confirms the press.
  const auto before = last_activity(link->party);
  auto& socket = *link->socket;
  daemon::Deadline deadline(co_await asio::this_coro::executor, socket, kConfirmLimit);
  const auto press = press_message(body.game, *player, body.key);
  if (!(co_await daemon::send(socket, press))) {
    co_return Response::empty(deadline.passed() ? 504 : 502);
  }
  std::optional<std::string> refused;
  // A press shows in the room log, so a party whose last line has another id counts as
  // confirmation: from none to 1, or from 41 to 42. A party that still ends with the same line is
  // passed over. An error message keeps its words for the phone.
  daemon::Matcher matcher = [&](protocol::ServerMessage& message) {
    if (auto* error = std::get_if<protocol::server::Error>(&message)) {
      refused = error->message;
      return true;
    }
    auto* party = std::get_if<protocol::server::PartyState>(&message);
    return party && last_activity(party->party) != before;
  };
  auto read = co_await daemon::read_matching(socket, std::move(matcher));
  if (deadline.passed()) co_return Response::empty(504);
  // Here the phone gets words for a lost connection, where queue answers a bare 502; running out
  // of time is a bare 504 in both.
  if (!read) co_return error_answer("Host disconnected");
  if (refused) co_return error_answer(std::move(*refused));
  co_await daemon::close(socket);
  co_return ok_answer();
}

// --- settings ----------------------------------------------------------------------

Response controls_answer(const std::optional<json::Value>& controls) {
  return json_answer(controls ? *controls : json::Value(nullptr));
}

asio::awaitable<Response> get_settings(SharedState state, ProfileQuery query) {
  auto seated = co_await seated_party(state, query.profile);
  if (!seated) co_return seated.error().answer();
  co_return controls_answer(settings::controls_for(seated->party, query.game));
}

// Needs the player as well as the party, because these values are kept per player; a seat whose
// player does not parse is refused with 403.
asio::awaitable<Response> get_player_settings(SharedState state, ProfileQuery query) {
  auto seated = co_await seated_party(state, query.profile);
  if (!seated) co_return seated.error().answer();
  auto player = player_of(seated->seat);
  if (!player) co_return Response::empty(403);
  co_return controls_answer(settings::player_controls(seated->party, query.game, *player));
}

asio::awaitable<Response> set_settings(SharedState state, SettingsRequest body) {
  auto seated = co_await seated_party(state, body.profile);
  if (!seated) co_return seated.error().answer();
  auto player = player_of(seated->seat);
  if (!player) co_return error_answer("Invalid player");
  // The link may have changed while the party was being fetched, so the revision is compared
  // again. The address and token are read in the same call, so they belong to the state that was
  // checked. A player without an entry counts as revision 0, the same as in seat().
  auto addr = state.with([&](ServerState& s) -> std::optional<std::pair<std::string, std::string>> {
    auto revision = s.link_revisions.find(*player);
    if ((revision == s.link_revisions.end() ? 0 : revision->second) != seated->seat.revision) return std::nullopt;
    return std::pair(s.daemon_addr, s.daemon_token);
  });
  if (!addr) co_return error_answer("Player link changed");
  // A command without a game is for the session it names: the answer shows
  // that game's controls, which the phone was looking at.
  std::optional<protocol::GameId> game = body.game;
  if (!game) game = settings::instance_game(seated->party, body.command.instance);
  // The command goes out with body.game as it was sent, even when empty. The game worked out above
  // serves only to pick the controls for the answer.
  auto done = co_await settings::control(addr->first, addr->second, seated->seat, *player, body.game,
                                         std::move(body.command), kSettingsLimit);
  if (!done) co_return error_answer(std::move(done.error().text));
  // The answer shows the change when the party can be read again.
  auto after = co_await daemon::party(state);
  co_return controls_answer(settings::controls_for(after ? *after : seated->party, game));
}

// Whether the party shows the player's value for the key exactly: the same
// kind and the same content.
bool shows_value(const PartySnapshot& party, const PlayerSettingRequest& body, protocol::PlayerId player) {
  for (const auto& entry : party.settings) {
    if (entry.game != body.game) continue;
    auto own = entry.players.find(player);
    // The first entry for the game decides: a player or key missing there means the value is not
    // shown, and later entries are not searched.
    if (own == entry.players.end()) return false;
    auto value = own->second.find(body.key);
    return value != own->second.end() && value->second == body.value;
  }
  return false;
}

// Sends the player's value and waits for a party that shows it: the party,
// or the words for the phone (409); a bare 504 when the limit passed first.
asio::awaitable<std::expected<PartySnapshot, Error>> change_player_setting(
    std::string addr, std::string token, PlayerSettingRequest body, protocol::PlayerId player) {
  using Clock = std::chrono::steady_clock;
  // Started before the link is opened, so that opening counts against the limit.
  const auto start = Clock::now();
  auto link = co_await daemon::open(std::move(addr), std::move(token));
  // Checked before the link's own error, so an opening that used up the time gives 504 whether it
  // succeeded or failed. It also keeps the time left for the deadline below from starting out
  // spent.
  if (Clock::now() - start >= kSettingsLimit) co_return std::unexpected(Error{504});
  if (!link) co_return std::unexpected(std::move(link.error()));
  auto& socket = *link->socket;
  // Only what remains is allowed for the send and the wait: if opening took 2 of the 6 seconds,
  // about 4 are left.
  daemon::Deadline deadline(co_await asio::this_coro::executor, socket, kSettingsLimit - (Clock::now() - start));
  const auto message = player_setting_message(body, player);
  if (!(co_await daemon::send(socket, message))) {
    if (deadline.passed()) co_return std::unexpected(Error{504});
    co_return std::unexpected(Error{409, "Host disconnected"});
  }
  std::optional<PartySnapshot> shown;
  std::optional<std::string> refused;
  // Parties that still show the old value are passed over until one shows the new value or the
  // daemon reports an error. A value that was already set is confirmed by the first party that
  // arrives.
  daemon::Matcher matcher = [&](protocol::ServerMessage& reply) {
    if (auto* error = std::get_if<protocol::server::Error>(&reply)) {
      refused = std::move(error->message);
      return true;
    }
    auto* party = std::get_if<protocol::server::PartyState>(&reply);
    if (!party || !shows_value(party->party, body, player)) return false;
    shown = std::move(party->party);
    return true;
  };
  auto read = co_await daemon::read_matching(socket, std::move(matcher));
  if (deadline.passed()) co_return std::unexpected(Error{504});
  if (!read) co_return std::unexpected(Error{409, "Host disconnected"});
  if (refused) co_return std::unexpected(Error{409, std::move(*refused)});
  co_await daemon::close(socket);
  co_return std::move(*shown);
}

asio::awaitable<Response> set_player_setting(SharedState state, PlayerSettingRequest body) {
  auto seated = co_await seated_party(state, body.profile);
  if (!seated) co_return seated.error().answer();
  auto player = player_of(seated->seat);
  if (!player) co_return Response::empty(403);
  auto [addr, token] = state.with([](ServerState& s) { return std::pair(s.daemon_addr, s.daemon_token); });
  // body is copied into the call because its game is needed again for the answer.
  auto changed = co_await change_player_setting(std::move(addr), std::move(token), body, *player);
  if (!changed) {
    // A timeout keeps its bare 504. Other failures, including those from opening the link, become
    // 409 with their text.
    if (changed.error().status == 504) co_return changed.error().answer();
    co_return error_answer(std::move(changed.error().text));
  }
  co_return controls_answer(settings::player_controls(*changed, body.game, *player));
}

// Routes whose query or body is read before the handler runs.
template <class T, class F>
void get_route(net::Router& router, std::string_view path, const SharedState& state, F handler) {
  router.get(path, [state, handler](net::HttpRequest& request) -> asio::awaitable<Response> {
    auto read = query<T>(request);
    if (!read) co_return read.error().answer();
    co_return co_await handler(state, std::move(*read));
  });
}

// The body is read first because the check on the caller needs its profile, so T must have a
// profile member. The handler runs only when refuse_party_change has nothing to object to, which
// means the POST handlers need not ask again.
template <class T, class F>
void post_route(net::Router& router, std::string_view path, const SharedState& state, F handler) {
  router.post(path, [state, handler](net::HttpRequest& request) -> asio::awaitable<Response> {
    auto read = bounded_body<T>(request);
    if (!read) co_return read.error().answer();
    if (auto refusal = refuse_party_change(state, request, read->profile)) co_return std::move(*refusal);
    co_return co_await handler(state, std::move(*read));
  });
}

}  // namespace

// Stands outside the unnamed namespace, unlike the overloads above, so it can be linked to from
// other source files.
const json::RecordTable& json_record(const ProfileQuery*) { return kQueryTable; }

namespace {

// Makes the last checks before a choice is applied, using the seat stored in the selection rather
// than looking the profile up again. An expired choice, a player that does not parse or a changed
// link gives false before the daemon is contacted.
asio::awaitable<bool> run_choose(SharedState state, cloud::Selection selection) {
  if (local_room::unix_now() >= selection.expires) co_return false;
  auto addr = state.with([&](ServerState& s) -> std::optional<std::pair<std::string, std::string>> {
    auto player = player_of(selection.seat);
    if (!player) return std::nullopt;
    auto revision = s.link_revisions.find(*player);
    // A choice taken at revision 3 is dropped once the player's link stands at 4. The address and
    // token are copied out in the same call, so nothing from the state is held across the wait.
    if ((revision == s.link_revisions.end() ? 0 : revision->second) != selection.seat.revision) return std::nullopt;
    return std::pair(s.daemon_addr, s.daemon_token);
  });
  if (!addr) co_return false;
  co_return co_await discovery::apply(state, addr->first, addr->second, std::move(selection), kChoiceLimit);
}

}  // namespace

asio::awaitable<bool> choose(SharedState state, cloud::Selection selection) {
  return run_choose(std::move(state), std::move(selection));
}

// Goes from profile to bound player to the first seat held by that player. A profile without a
// binding, or a player without a seat, gives none.
std::optional<cloud::Seat> seat(const SharedState& state, const std::vector<protocol::Seat>& seats,
                                const std::string& profile) {
  return state.with([&](ServerState& s) -> std::optional<cloud::Seat> {
    auto bound = s.bindings.find(profile);
    if (bound == s.bindings.end()) return std::nullopt;
    for (const auto& held : seats) {
      if (held.occupant.player() != bound->second) continue;
      // A player without a recorded revision gets 0. The later comparisons use the same default;
      // with a different one, a player whose link never changed would be refused.
      auto revision = s.link_revisions.find(bound->second);
      return cloud::Seat{.index = held.index,
                         .player = bound->second.to_string(),
                         .revision = revision == s.link_revisions.end() ? 0 : revision->second};
    }
    return std::nullopt;
  });
}

// Buttons are shown only while a session is active, its game has declared at least one action and
// that game is among the connected ones. If one of these fails there are none, and get_actions
// answers null.
std::optional<json::Value> actions_for(const PartySnapshot& party) {
  if (!party.active_session) return std::nullopt;
  const auto& game = party.active_session->game;
  auto declared = first_of(party.actions, game);
  if (!declared || declared->actions.empty()) return std::nullopt;
  if (std::find(party.connected_games.begin(), party.connected_games.end(), game) == party.connected_games.end()) {
    return std::nullopt;
  }
  json::Value title = title_of(party, game);
  // title_of can also find a title among the installs, but here only a game in the library keeps
  // its title. Otherwise the game's id is shown in its place.
  if (title.is_null() || !std::any_of(party.library.begin(), party.library.end(),
                                      [&](const protocol::GameMeta& meta) { return meta.id == game; })) {
    title = game;
  }
  return json::Value(json::Object{{"actions", json::to_value(declared->actions)}, {"game", game}, {"title", title}});
}

// Paths with both a read and a change share one address and differ by method. The POST routes also
// pass the check on who may change the party, while the GET routes ask only for a seat.
void add_routes(net::Router& router, const SharedState& state) {
  post_route<QueueRequest>(router, "/api/playlist/queue", state, queue);
  post_route<NextRequest>(router, "/api/playlist/next", state, next);
  get_route<ProfileQuery>(router, "/api/games", state, games);
  get_route<ProfileQuery>(router, "/api/activity", state, activity);
  get_route<ProfileQuery>(router, "/api/actions", state, get_actions);
  post_route<ActionRequest>(router, "/api/actions", state, trigger_action);
  get_route<ProfileQuery>(router, "/api/settings", state, get_settings);
  post_route<SettingsRequest>(router, "/api/settings", state, set_settings);
  get_route<ProfileQuery>(router, "/api/player-settings", state, get_player_settings);
  post_route<PlayerSettingRequest>(router, "/api/player-settings", state, set_player_setting);
}

}  // namespace joviad::local_web::room_controls
