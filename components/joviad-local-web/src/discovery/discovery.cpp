/*
 * Turns a PartySnapshot into the JSON view of the games shelf and carries out a selection made
 * against it. The view holds the library's games, installs the library lacks, and what is playing,
 * coming next and queued. A choice is accepted by reading it back from that same view, so what is
 * shown and what is accepted follow one set of rules. Applying a selection opens a daemon
 * connection, checks the seat, then either hands a playlist edit on or queues the game and, if
 * asked, starts it, waiting for the daemon's answer after each message. The time limit is counted
 * from before connecting, so a slow connection shortens the later steps.
 */
#include "joviad/local_web/discovery/discovery.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/this_coro.hpp>

#include "joviad/local_web/daemon/daemon_link.hpp"
#include "joviad/local_web/playlist/playlist.hpp"
#include "joviad/local_web/settings/settings_controls.hpp"
#include "joviad/protocol/codecs/codecs.hpp"
#include "json/record.hpp"

namespace joviad::local_web::discovery {

namespace asio = boost::asio;
using protocol::PartySnapshot;

namespace {

template <class T>
json::Value or_null(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// Widened before it becomes JSON because std::uint8_t is normally a character type. An absent
// percentage becomes null, which stays distinct from 0.
json::Value percent_of(const std::optional<std::uint8_t>& percent) {
  return percent ? json::Value(static_cast<std::uint64_t>(*percent)) : json::Value(nullptr);
}

// Null unless the install has failed. The label goes through failure_hint, so a failed install
// without a label still gets the general hint.
json::Value failure_of(const protocol::InstallStatus* install) {
  if (!install || install->state != protocol::InstallState::Failed) return json::Value(nullptr);
  return json::Value(failure_hint(install->label));
}

// The result points into party.installs, so it holds only while that snapshot lives unchanged.
// With several installs of one game the first is taken.
const protocol::InstallStatus* install_of(const PartySnapshot& party, const protocol::GameId& game) {
  auto found = std::find_if(party.installs.begin(), party.installs.end(),
                            [&](const protocol::InstallStatus& install) { return install.game == game; });
  return found == party.installs.end() ? nullptr : &*found;
}

bool contains(const std::vector<protocol::GameId>& ids, const protocol::GameId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The state is settled by overrides in order, the later one winning: library or install, warming,
// warm session, active session, issue. A game installing at 40 percent that is also the warm
// session in phase Ready with progress 100 ends as "ready" at 100. Whether it is selectable is
// settled in the first branch alone; later steps change only what is shown.
json::Value shelf_entry(const PartySnapshot& party, const protocol::GameMeta& game) {
  const auto* install = install_of(party, game.id);
  const bool fits = game.fits_party(party.seats, party.phones);
  bool selectable = false;
  json::Value state("unavailable");
  json::Value percent(nullptr);
  // A game with a launch command or a connected copy is playable as it is, so an install record
  // does not set its state or percentage here. A failed install is still reported through
  // "failure".
  if (game.launch || contains(party.connected_games, game.id)) {
    selectable = fits;
    state = fits ? "available" : "unavailable";
  } else if (install) {
    selectable = fits;
    state = json::to_value(install->state);
    percent = percent_of(install->percent);
  }
  // An install record keeps its own state and percentage even while the game is warming; "loading"
  // is for a warming game that has none.
  if (party.warming && party.warming->game == game.id && !install) state = "loading";
  if (party.warm_session && party.warm_session->game == game.id) {
    // A phase other than Ready shows as loading. The percentage is replaced even when the session
    // has no progress, in which case it becomes null.
    state = party.warm_session->phase == protocol::SessionPhase::Ready ? "ready" : "loading";
    percent = percent_of(party.warm_session->progress);
  }
  if (party.active_session && party.active_session->game == game.id) state = "playing";
  json::Value issue(nullptr);
  auto found = std::find_if(party.game_issues.begin(), party.game_issues.end(),
                            [&](const protocol::GameIssue& i) { return i.game == game.id; });
  // An issue outranks even "playing". The percentage is cleared, as it described progress that the
  // stopped state no longer has, while "selectable" is left alone.
  if (found != party.game_issues.end()) {
    state = "stopped";
    percent = nullptr;
    issue = json::to_value(*found);
  }
  return json::Value(json::Object{{"failure", failure_of(install)},
                                  {"id", game.id},
                                  {"issue", std::move(issue)},
                                  {"percent", std::move(percent)},
                                  {"selectable", selectable},
                                  {"state", std::move(state)}});
}

json::Value commands_of(const PartySnapshot& party) {
  // The active session comes first; the warm session's commands appear only while nothing is being
  // played.
  const auto& session = party.active_session ? party.active_session : party.warm_session;
  if (!session) return json::Value(nullptr);
  for (const auto& commands : party.commands) {
    if (commands.game != session->game) continue;
    json::Array examples;
    for (const auto& example : commands.examples) examples.push_back(example);
    return json::Value(json::Object{
        {"description", commands.description}, {"examples", std::move(examples)}, {"game", commands.game}});
  }
  return json::Value(nullptr);
}

// Built in plain functions: GCC 12 can destroy a braced temporary inside a
// coroutine twice.
protocol::ClientMessage queue_next_message(const protocol::GameId& game) {
  return protocol::ClientMessage(protocol::client::QueueNext{game});
}
protocol::ClientMessage next_message() { return protocol::ClientMessage(protocol::client::Next{}); }

// Both the seat index and the player must match, so a player who has left or moved to another seat
// since making the selection is turned down.
bool seated(const PartySnapshot& party, const cloud::Seat& seat) {
  return std::any_of(party.seats.begin(), party.seats.end(), [&](const protocol::Seat& s) {
    auto player = s.occupant.player();
    return s.index == seat.index && player && player->to_string() == seat.player;
  });
}

// Reads until `done` takes a party_state; false on the daemon's error or the
// connection's end.
template <class F>
asio::awaitable<bool> await_state(net::WebSocketClient& socket, F done) {
  bool refused = false;
  daemon::Matcher matcher = [&](protocol::ServerMessage& message) {
    // Returning true ends the read for an error as well as for the awaited state, so the flag is
    // what tells the two apart afterwards.
    if (std::holds_alternative<protocol::server::Error>(message)) return refused = true;
    auto* state = std::get_if<protocol::server::PartyState>(&message);
    return state && done(state->party);
  };
  auto read = co_await daemon::read_matching(socket, std::move(matcher));
  co_return read && !refused;
}

asio::awaitable<bool> run_apply(SharedState state, std::string daemon_addr, std::string token,
                                cloud::Selection selection, std::chrono::steady_clock::duration limit) {
  const auto start = std::chrono::steady_clock::now();
  auto link = co_await daemon::connect_to(std::move(daemon_addr), std::move(token));
  if (!link) co_return false;
  // With a limit of 5 s and 2 s spent connecting, 3 s remain for the rest. Nothing left gives
  // false before any message is sent.
  const auto left = limit - (std::chrono::steady_clock::now() - start);
  if (left <= std::chrono::steady_clock::duration::zero()) co_return false;
  daemon::Deadline deadline(co_await asio::this_coro::executor, *link->socket, left);
  const auto& party = link->party;
  if (!seated(party, selection.seat)) co_return false;
  if (selection.edit) {
    // A playlist edit: the room controls' move against the playlist the
    // player saw, whatever the game.
    auto request = json::from_value<playlist::MoveRequest>(*selection.edit);
    if (!request) co_return false;
    co_await daemon::close(*link->socket);
    // Within what is left of the caller's limit: an edit confirmed after it
    // would be answered true where the caller already counts false. Made in
    // a statement of its own: GCC 12 mishandles the temporaries of a full
    // expression that also holds a co_await.
    const auto remaining = limit - (std::chrono::steady_clock::now() - start);
    auto move = playlist::exchange(std::move(state), std::move(*request), remaining);
    auto moved = co_await std::move(move);
    co_return moved.has_value();
  }
  const auto& game = selection.game;
  // Judged on the snapshot that came with this connection, not on what the player's page showed,
  // which may be older.
  if (!selectable(party, game)) co_return false;
  // Starting the game that is already being played counts as done without a message; sending Next
  // here would move the party on.
  if (selection.start && party.active_session && party.active_session->game == game) co_return true;
  auto& socket = *link->socket;
  const bool failed = std::any_of(party.installs.begin(), party.installs.end(), [&](const auto& i) {
    return i.game == game && i.state == protocol::InstallState::Failed;
  });
  auto shows = [&](const PartySnapshot& p) { return shows_next(p, game); };
  // A game already coming next is not queued a second time. A failed install is the exception: it
  // is queued again even if the game shows as next.
  if (failed || !shows(party)) {
    const auto queue_next = queue_next_message(game);
    if (!(co_await daemon::send(socket, queue_next))) co_return false;
    if (!(co_await await_state(socket, shows))) co_return false;
  }
  if (selection.start) {
    const auto next = next_message();
    if (!(co_await daemon::send(socket, next))) co_return false;
    // The first party_state after Next is the confirmation, whatever it contains; an error or the
    // connection's end gives false.
    if (!(co_await await_state(socket, [](const PartySnapshot&) { return true; }))) co_return false;
  }
  co_await daemon::close(socket);
  co_return true;
}

}  // namespace

// A game in neither the library nor the installs has no entry in the view and so gives false.
bool selectable(const PartySnapshot& party, const protocol::GameId& game) {
  auto view = snapshot(party);
  for (const auto& entry : view["games"].as_array()) {
    const auto* id = entry.find("id");
    const auto* can = entry.find("selectable");
    if (id && id->is_string() && id->as_string() == game && can && can->is_bool() && can->as_bool()) return true;
  }
  return false;
}

// A game that is warming or warm counts at once. For the game being played, the playlist entry
// after the current one must be that game again: with current 0, something queued and entries A, A
// the answer for A is true, with entries A, B it is false. At the last entry the next index equals
// the size, which also gives false.
bool shows_next(const PartySnapshot& party, const protocol::GameId& game) {
  if ((party.warming && party.warming->game == game) || (party.warm_session && party.warm_session->game == game)) {
    return true;
  }
  if (!party.active_session || party.active_session->game != game) return false;
  const auto& playlist = party.playlist;
  if (!playlist.current || playlist.queued == 0) return false;
  const std::uint64_t next = *playlist.current + 1;
  return next < playlist.entries.size() && playlist.entries[next].game == game;
}

std::string failure_hint(const std::optional<std::string>& error) {
  std::string text = error.value_or("");
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto has = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
  };
  // The first matching group wins, so the order matters: "sha256 mismatch from http mirror" gets
  // the checksum hint although it also contains "http".
  if (has({"space", "os error 112", "os error 28"})) return "Free some disk space on the host, then retry.";
  if (has({"checksum", "sha256"})) return "The download could not be verified. Retry to fetch a fresh copy.";
  if (has({"http", "network", "timed out"})) {
    return "The download could not be reached. Check the host's connection, then retry.";
  }
  return "The game could not be installed. Retry the download.";
}

json::Value snapshot(const PartySnapshot& party, std::optional<std::string> acknowledged) {
  json::Array games;
  for (const auto& game : party.library) games.push_back(shelf_entry(party, game));
  for (const auto& install : party.installs) {
    bool listed = std::any_of(games.begin(), games.end(), [&](const json::Value& entry) {
      const auto* id = entry.find("id");
      return id && id->as_string() == install.game;
    });
    // A library game already carries its install's state from shelf_entry. The test runs over the
    // growing list, so a second install with the same id is skipped too.
    if (listed) continue;
    games.push_back(json::Value(json::Object{{"failure", failure_of(&install)},
                                             {"id", install.game},
                                             {"percent", percent_of(install.percent)},
                                             {"selectable", true},
                                             {"state", json::to_value(install.state)}}));
  }
  std::optional<protocol::GameId> current;
  if (party.active_session) {
    current = party.active_session->game;
  } else if (party.warm_session) {
    current = party.warm_session->game;
  }
  // Warming comes before the warm session here, while "current" prefers the active session. With a
  // warm session alone, both "current" and "next" name its game.
  std::optional<protocol::GameId> next;
  if (party.warming) {
    next = party.warming->game;
  } else if (party.warm_session) {
    next = party.warm_session->game;
  }
  auto controls = settings::controls_for(party, std::nullopt);
  json::Value view(json::Object{
      {"acknowledged", or_null(acknowledged)},
      {"commands", commands_of(party)},
      {"controls", controls ? std::move(*controls) : json::Value(nullptr)},
      {"current", or_null(current)},
      {"games", std::move(games)},
      {"next", or_null(next)},
      {"playlist", json::to_value(party.playlist)},
      {"session", party.active_session ? json::to_value(*party.active_session) : json::Value(nullptr)},
  });
  json::sort_members(view);
  return view;
}

// Not a coroutine itself: it moves its arguments into run_apply, whose frame owns them across
// suspensions. Nothing runs until the returned awaitable is awaited.
asio::awaitable<bool> apply(SharedState state, std::string daemon_addr, std::string token, cloud::Selection selection,
                            std::chrono::steady_clock::duration limit) {
  return run_apply(std::move(state), std::move(daemon_addr), std::move(token), std::move(selection), limit);
}

}  // namespace joviad::local_web::discovery
