/*
 * Shows game settings as JSON controls and carries a change to the daemon. controls_for() and
 * player_controls() pick a session from the party snapshot, find its game's settings and build the
 * members through items() and item(). In the other direction, control() opens a link, checks the
 * seat against the party that came with it, sends the command and waits for the host's answer. A
 * Command names an instance and an expected revision, the same two values that controls_for() puts
 * out.
 */
#include "joviad/local_web/settings/settings_controls.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "joviad/local_web/daemon/daemon_link.hpp"
#include "joviad/protocol/codecs/codecs.hpp"

namespace joviad::local_web::settings {

namespace asio = boost::asio;

namespace {

constexpr json::Field kCommandFields[] = {
    json::field<&Command::action>("action", json::Presence::required),
    json::field<&Command::instance>("instance", json::Presence::required),
    json::field<&Command::expected_revision>("expected_revision", json::Presence::required),
    json::field<&Command::values>("values", json::Presence::defaulted),
};
// Members outside the table are refused, so a misspelt name does not pass unnoticed.
constexpr json::RecordTable kCommandTable{"Command", kCommandFields, json::Unknown::refuse};

using protocol::PartySnapshot;
using protocol::SessionInfo;

// Fills the "instance" member when settings are shown for a game that has no session.
constexpr std::string_view kNilInstance = "00000000-0000-0000-0000-000000000000";

// The session a page addresses: with a game, that game's active or warm
// session; without, the active session, else the warm one.
const SessionInfo* session_of(const PartySnapshot& party, const std::optional<protocol::GameId>& game) {
  // The result points into `party` and must not outlive it. A named game found in neither slot
  // gives null, not the other game's session.
  if (game) {
    if (party.active_session && party.active_session->game == *game) return &*party.active_session;
    if (party.warm_session && party.warm_session->game == *game) return &*party.warm_session;
    return nullptr;
  }
  if (party.active_session) return &*party.active_session;
  if (party.warm_session) return &*party.warm_session;
  return nullptr;
}

const protocol::GameSettings* settings_of(const PartySnapshot& party, const protocol::GameId& game) {
  auto found = std::find_if(party.settings.begin(), party.settings.end(),
                            [&](const protocol::GameSettings& entry) { return entry.game == game; });
  // Points into `party` too; null when the game has no settings entry.
  return found == party.settings.end() ? nullptr : &*found;
}

// The items of the specs of one scope, each with its value in `values`;
// none when a spec has no value or no spec is of that scope.
std::optional<json::Value> items(const protocol::GameSettings& entry, protocol::SettingScope scope,
                                 const protocol::SettingsMap& values) {
  json::Value settings{json::Object{}};
  bool any = false;
  for (const auto& spec : entry.specs) {
    if (spec.scope != scope) continue;
    auto value = values.find(spec.key);
    // One missing value withholds the whole set: with specs "a" and "b" and a value for "a" alone,
    // the result is none. Specs of the other scope were skipped above, so their values do not
    // matter.
    if (value == values.end()) return std::nullopt;
    settings[spec.key] = item(spec, value->second);
    any = true;
  }
  if (!any) return std::nullopt;
  json::sort_members(settings);
  return settings;
}

json::Value value_of(const protocol::SettingValue& value) {
  // The lambda is instantiated for each alternative, so a new kind of value must convert to
  // json::Value or this does not compile.
  return std::visit([](const auto& v) { return json::Value(v); }, value.value);
}

bool still_seated(const PartySnapshot& party, const cloud::Seat& seat, protocol::PlayerId player) {
  return std::any_of(party.seats.begin(), party.seats.end(), [&](const protocol::Seat& held) {
    // Both must match: a player who moved from seat 1 to seat 2 fails, and so does a seat that
    // someone else has taken.
    return held.index == seat.index && held.occupant.player() == player;
  });
}

// Built in a plain function: GCC 12 can destroy a braced temporary inside a
// coroutine twice.
protocol::ClientMessage control_message(const protocol::GameId& game, const Command& command,
                                        protocol::PlayerId player) {
  // The command is copied, not moved, as run_control still compares the host's reply with its
  // instance and revision.
  return protocol::ClientMessage(protocol::client::ControlSettings{
      game, command.instance, command.expected_revision, player, command.action, command.values});
}

// Takes its arguments by value, so they live in the coroutine frame across the suspensions. Each
// failure after the link is open becomes a 409 with its own text.
asio::awaitable<std::expected<void, Error>> run_control(std::string daemon_addr, std::string token,
                                                        cloud::Seat seat, protocol::PlayerId player,
                                                        std::optional<protocol::GameId> game, Command command,
                                                        std::chrono::steady_clock::duration limit) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto link = co_await daemon::open(std::move(daemon_addr), std::move(token));
  if (!link) co_return std::unexpected(std::move(link.error()));
  auto& socket = *link->socket;
  // Opening the link counts towards the limit: of 5 seconds, an opening that took 2 leaves 3 for
  // sending and confirmation.
  const auto left = limit - (Clock::now() - start);
  if (left <= Clock::duration::zero()) co_return std::unexpected(Error{409, "Host confirmation timed out"});
  daemon::Deadline deadline(co_await asio::this_coro::executor, socket, left);
  if (!still_seated(link->party, seat, player)) co_return std::unexpected(Error{409, "Player left or changed seat"});
  // A game named by the caller is used as it is; otherwise the command's instance must be the
  // active or warm session.
  if (!game) game = instance_game(link->party, command.instance);
  if (!game) co_return std::unexpected(Error{409, "That game is no longer running"});
  const auto message = control_message(*game, command, player);
  if (!(co_await daemon::send(socket, message))) {
    co_return std::unexpected(Error{409, deadline.passed() ? "Host confirmation timed out" : "Host disconnected"});
  }
  std::optional<std::string> refused;
  // Returning true ends the wait. The matcher writes to `refused` by reference, which stays valid
  // because the read is awaited in this same frame.
  daemon::Matcher matcher = [&](protocol::ServerMessage& reply) {
    if (auto* error = std::get_if<protocol::server::Error>(&reply)) {
      refused = std::move(error->message);
      return true;
    }
    auto* accepted = std::get_if<protocol::server::SettingsAccepted>(&reply);
    // Game, session and revision must all fit, so that another command's acceptance is not taken
    // for this one. A command expecting revision 7 waits for 8.
    return accepted && accepted->game == *game && accepted->session == command.instance &&
           accepted->revision == command.expected_revision + 1;
  };
  auto read = co_await daemon::read_matching(socket, std::move(matcher));
  // Asked before the reply is looked at, so an answer that arrives as time runs out still counts
  // as a time-out. This error therefore does not prove that the host left the settings unchanged.
  if (deadline.passed()) co_return std::unexpected(Error{409, "Host confirmation timed out"});
  if (!read) co_return std::unexpected(Error{409, "Host disconnected before confirming settings"});
  if (refused) co_return std::unexpected(Error{409, std::move(*refused)});
  co_await daemon::close(socket);
  co_return std::expected<void, Error>{};
}

}  // namespace

const json::RecordTable& json_record(const Command*) { return kCommandTable; }

// Looks up by session id, unlike session_of, which goes by game. A command for an ended session
// finds nothing, even when the same game runs again under another id.
std::optional<protocol::GameId> instance_game(const PartySnapshot& party, const protocol::SessionId& instance) {
  if (party.active_session && party.active_session->id == instance) return party.active_session->game;
  if (party.warm_session && party.warm_session->id == instance) return party.warm_session->game;
  return std::nullopt;
}

asio::awaitable<std::expected<void, Error>> control(std::string daemon_addr, std::string token,
                                                    cloud::Seat seat, protocol::PlayerId player,
                                                    std::optional<protocol::GameId> game, Command command,
                                                    std::chrono::steady_clock::duration limit) {
  // Not a coroutine itself: it hands over the awaitable, and the work starts when the caller
  // awaits that.
  return run_control(std::move(daemon_addr), std::move(token), std::move(seat), player, std::move(game),
                     std::move(command), limit);
}

json::Value item(const protocol::SettingSpec& spec, const protocol::SettingValue& value) {
  json::Object object{
      {"applies", "See game description"},
      {"description", spec.description.value_or("")},
      {"label", spec.label},
      {"value", value_of(value)},
  };
  // Adds what the page needs to draw this kind of control; a number from 1 to 10 gets "integer"
  // true, "min" 1 and "max" 10. The last branch takes every kind that is neither toggle nor
  // number, so a new kind without `options` fails to compile here.
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, protocol::SettingKind::Toggle>) {
          object.push_back({"kind", "toggle"});
        } else if constexpr (std::is_same_v<Kind, protocol::SettingKind::Number>) {
          object.push_back({"integer", true});
          object.push_back({"kind", "number"});
          object.push_back({"max", kind.max});
          object.push_back({"min", kind.min});
        } else {
          json::Array options;
          for (const auto& option : kind.options) options.push_back(option);
          object.push_back({"kind", "choice"});
          object.push_back({"options", std::move(options)});
        }
      },
      spec.kind.variant);
  json::Value result(std::move(object));
  // The members of the kind were appended after the common ones, so sorting must come last.
  json::sort_members(result);
  return result;
}

std::optional<json::Value> controls_for(const PartySnapshot& party, const std::optional<protocol::GameId>& game) {
  const SessionInfo* session = session_of(party, game);
  // A named game without a session goes on and is shown as waiting; with neither there is nothing
  // to show.
  if (!session && !game) return std::nullopt;
  // This check applies to a session's game; a waiting game is shown without it.
  if (session && std::find(party.connected_games.begin(), party.connected_games.end(), session->game) ==
                     party.connected_games.end()) {
    return std::nullopt;
  }
  const protocol::GameId& id = session ? session->game : *game;
  const auto* entry = settings_of(party, id);
  if (!entry || entry->specs.empty()) return std::nullopt;
  // These are the values shared by the party; player_controls() reads each player's own.
  auto settings = items(*entry, protocol::SettingScope::Party, entry->values);
  if (!settings) return std::nullopt;
  json::Object object{
      {"can_undo", entry->can_undo},
      {"game", id},
      {"instance", session ? session->id.to_string() : std::string(kNilInstance)},
      {"revision", entry->revision},
      {"settings", std::move(*settings)},
  };
  // Goes together with the nil instance above, telling the page that no session exists yet.
  if (!session) object.push_back({"waiting", true});
  return json::Value(std::move(object));
}

std::optional<json::Value> player_controls(const PartySnapshot& party, const std::optional<protocol::GameId>& game,
                                           protocol::PlayerId player) {
  const SessionInfo* session = session_of(party, game);
  // There is no waiting form here: a player's own settings need a session, even when a game is
  // named.
  if (!session) return std::nullopt;
  const auto* entry = settings_of(party, session->game);
  if (!entry) return std::nullopt;
  auto own = entry->players.find(player);
  // A player without stored values gets no controls, rather than controls with defaults.
  if (own == entry->players.end()) return std::nullopt;
  auto settings = items(*entry, protocol::SettingScope::Player, own->second);
  if (!settings) return std::nullopt;
  // Stays null when the library does not list the game; the controls are still returned.
  json::Value title(nullptr);
  for (const auto& meta : party.library) {
    if (meta.id == session->game) {
      title = meta.title;
      break;
    }
  }
  return json::Value(json::Object{
      {"game", session->game}, {"settings", std::move(*settings)}, {"title", std::move(title)}});
}

}  // namespace joviad::local_web::settings
