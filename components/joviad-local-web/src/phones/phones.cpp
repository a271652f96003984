/*
 * Keeps the daemon's party in step with the phones bound to its players. The watch loop compares
 * the hub's party with the bindings on each tick, takes out players whose phone has stayed away
 * too long, then reports the linked phones if the party shows a different list. A player made by
 * create gets an entry in the shared phone_seats, which abandoned later reads and updates under
 * the state lock. Each exchange with the daemon opens its own connection, outside that lock.
 */
#include "joviad/local_web/phones/phones.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "joviad/local_web/daemon/daemon_link.hpp"
#include "joviad/local_web/profiles/profile.hpp"
#include "joviad/local_web/server/web_log.hpp"
#include "platform/ticks.hpp"

namespace joviad::local_web::phones {

namespace asio = boost::asio;
using protocol::PlayerId;

// Players in the party that at least one profile is bound to. Sorted and without duplicates, since
// watch compares the list as a whole: profiles A and B both bound to player 1 give one entry.
std::vector<PlayerId> linked(const SharedState& state, const protocol::PartySnapshot& party) {
  std::set<PlayerId> present;
  for (const auto& player : party.players) present.insert(player.id);
  std::vector<PlayerId> result = state.with([&](ServerState& s) {
    std::vector<PlayerId> bound;
    for (const auto& [profile, player] : s.bindings) {
      if (present.contains(player)) bound.push_back(player);
    }
    return bound;
  });
  std::sort(result.begin(), result.end());
  result.erase(std::unique(result.begin(), result.end()), result.end());
  return result;
}

std::vector<PlayerId> abandoned(const SharedState& state, const std::vector<PlayerId>& present, Gone& gone,
                                std::chrono::steady_clock::time_point now) {
  return state.with([&](ServerState& s) {
    std::erase_if(s.phone_seats, [&](const auto& entry) {
      return std::find(present.begin(), present.end(), entry.first) == present.end();
    });
    // Keeps gone to players that still have a seat, so an old absence time cannot outlive its
    // seat.
    std::erase_if(gone, [&](const auto& entry) { return !s.phone_seats.contains(entry.first); });
    std::vector<PlayerId> result;
    for (auto& [player, was_linked] : s.phone_seats) {
      bool bound = std::any_of(s.bindings.begin(), s.bindings.end(),
                               [&](const auto& binding) { return binding.second == player; });
      // A binding seen now marks the seat as linked and forgets an absence under way, so the wait
      // starts from zero the next time the phone leaves. A seat never seen bound matches neither
      // branch and does not time out.
      if (bound) {
        was_linked = true;
        gone.erase(player);
      } else if (was_linked) {
        // try_emplace keeps the time already stored, so since is the first look that found the
        // binding missing. If that was at 10 s, the player is reported at the first look at or
        // after 10 s plus kAbandonAfter.
        auto since = gone.try_emplace(player, now).first->second;
        if (now - since >= kAbandonAfter) result.push_back(player);
      }
    }
    // Erased after the loop, because erasing from phone_seats inside it would invalidate its
    // iterator. With the seat gone the player is not reported again, so the caller has to remember
    // it until the removal is sent.
    for (const auto& player : result) {
      s.phone_seats.erase(player);
      gone.erase(player);
    }
    return result;
  });
}

// Returns nothing on success, otherwise an HTTP status. The list is copied into the message
// because the wait below needs it too.
asio::awaitable<std::optional<int>> send(SharedState state, std::vector<PlayerId> players) {
  auto link = co_await daemon::connect(std::move(state));
  if (!link) co_return link.error().status;
  protocol::client::SetPhones message;
  message.players = players;
  if (!(co_await daemon::send(*link->socket, protocol::ClientMessage(std::move(message))))) co_return 502;
  std::expected<void, daemon::ReadError> shown;
  {
    // The block ends the deadline before the connection is closed.
    daemon::Deadline deadline(co_await asio::this_coro::executor, *link->socket, kConfirmLimit);
    shown = co_await daemon::wait_for_phones(*link->socket, std::move(players));
    if (deadline.passed()) shown = std::unexpected(daemon::ReadError::TimedOut);
  }
  co_await daemon::close(*link->socket);
  if (!shown) co_return daemon::status_of(shown.error());
  co_return std::nullopt;
}

namespace {

// Sends leave_party; false when the daemon could not be reached.
asio::awaitable<bool> try_remove(SharedState state, PlayerId player) {
  auto link = co_await daemon::connect(std::move(state));
  if (!link) co_return false;
  protocol::client::LeaveParty message;
  message.player_id = player;
  // True means the message was sent; no party state is awaited to confirm that the player left.
  bool sent = co_await daemon::send(*link->socket, protocol::ClientMessage(std::move(message)));
  co_await daemon::close(*link->socket);
  co_return sent;
}

// A missing key, a value that is not text and an empty text all count as not given.
std::optional<std::string> non_empty_text(const json::Value& profile, std::string_view key) {
  const json::Value* value = profile.find(key);
  if (!value || !value->is_string() || value->as_string().empty()) return std::nullopt;
  return value->as_string();
}

}  // namespace

asio::awaitable<void> remove(SharedState state, PlayerId player) { (void)co_await try_remove(std::move(state), player); }

asio::awaitable<std::expected<PlayerId, Error>> create(SharedState state, json::Value profile) {
  auto link = co_await daemon::connect(state);
  if (!link) co_return std::unexpected(link.error());
  // Taken before the join is sent: the new player is recognised as the one not in this set.
  std::set<PlayerId> known;
  for (const auto& player : link->party.players) known.insert(player.id);
  protocol::client::JoinPhonePlayer message;
  message.name = player_name(non_empty_text(profile, "display_name").value_or(""));
  message.color = non_empty_text(profile, "preferred_color");
  message.avatar = non_empty_text(profile, "avatar");
  if (!(co_await daemon::send(*link->socket, protocol::ClientMessage(std::move(message))))) {
    co_return std::unexpected(Error{502});
  }
  std::expected<PlayerId, daemon::ReadError> added;
  {
    daemon::Deadline deadline(co_await asio::this_coro::executor, *link->socket, kConfirmLimit);
    added = co_await daemon::wait_for_new_player(*link->socket, std::move(known));
    if (deadline.passed()) added = std::unexpected(daemon::ReadError::TimedOut);
  }
  co_await daemon::close(*link->socket);
  if (!added) co_return std::unexpected(Error{daemon::status_of(added.error())});
  // False until abandoned first sees a binding, so a phone that is slow to link does not lose its
  // player.
  state.with([&](ServerState& s) { s.phone_seats[*added] = false; });
  co_return *added;
}

asio::awaitable<void> watch(SharedState state) {
  auto hub = state.with([](ServerState& s) { return s.hub; });
  asio::steady_timer ticks(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  Gone gone;
  // Players whose leave_party could not be sent: tried again every tick
  // while they are still in the party.
  std::set<PlayerId> leaving;
  for (bool first = true;; first = false) {
    // next advances from its own last value, not from the time the work below ends, so slow
    // exchanges do not shift the schedule.
    ticks.expires_at(next);
    co_await ticks.async_wait(asio::use_awaitable);
    // After the first look, on the whole seconds of the monotonic clock: the
    // host's own once-a-second tick wakes then too, and both share a wake-up.
    next = first ? platform::next_whole_second(next) : next + kTick;
    auto party = hub.party();
    // Without a party nothing is judged: absence times and pending removals stay as they are.
    if (!party) continue;
    std::vector<PlayerId> present;
    for (const auto& player : party->players) present.push_back(player.id);

    std::erase_if(leaving, [&](PlayerId player) {
      return std::find(present.begin(), present.end(), player) == present.end();
    });
    for (PlayerId player : abandoned(state, present, gone)) {
      web_log().info({{"player", player.to_string()}}, "phone left the room, its player leaves the party");
      leaving.insert(player);
    }
    for (auto it = leaving.begin(); it != leaving.end();) {
      if (co_await try_remove(state, *it)) {
        it = leaving.erase(it);
      } else {
        ++it;
      }
    }

    auto phones = linked(state, *party);
    if (phones == party->phones) continue;
    // A failed report needs no bookkeeping: the lists still differ on the next tick, and it is
    // sent again.
    if (auto status = co_await send(state, std::move(phones))) {
      web_log().debug({{"status", *status}}, "could not report linked phones");
    }
  }
}

}  // namespace joviad::local_web::phones
