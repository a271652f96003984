// Controllers and presence: joining by a controller button, input that marks
// a player present, and the once-a-second tick that ages presence, counts
// the running game's time and closes the room after a long quiet.
#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "reducer.hpp"

namespace joviad::core {

using protocol::PresenceState;
using protocol::SeatOccupant;
using protocol::SessionPhase;

namespace {

// Both limits are inclusive: a player idle for 59 seconds is Active, for 60 Warning and for 75
// Sleeping.
constexpr auto kWarningAfter = std::chrono::seconds(60);
constexpr auto kSleepingAfter = std::chrono::seconds(75);
// The most one tick may add to a game's clock. A late tick of 30 seconds adds 2000 ms there, while
// idle and quiet time take the full 30 seconds.
constexpr std::uint64_t kTickCapMs = 2000;

// "ordinal:" and a decimal 0-255 (an optional leading "+"), made canonical.
std::optional<std::string> canonical_controller(std::string_view token) {
  constexpr std::string_view prefix = "ordinal:";
  if (token.size() < prefix.size() || !token.starts_with(prefix)) return std::nullopt;
  std::string_view digits = token.substr(prefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // "ordinal:+07" ends up as "ordinal:7", so different spellings of one controller compare equal
  // on the seats.
  unsigned value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(ch - '0');
    // Checked after each digit, so a long run of digits stops here well before the sum could
    // overflow.
    if (value > 255) return std::nullopt;
  }
  return fmt::format("ordinal:{}", value);
}

Duration saturating_add(Duration a, Duration b) {
  // Only a positive b is guarded against overflow, which is enough because PresenceTick clamps its
  // elapsed time to zero or more.
  if (b > Duration::zero() && a > Duration::max() - b) return Duration::max();
  return a + b;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

PresenceState state_for(Duration idle) {
  // The longer limit is tested first, as an idle time past it also passes the shorter one.
  if (idle >= kSleepingAfter) return PresenceState::Sleeping;
  if (idle >= kWarningAfter) return PresenceState::Warning;
  return PresenceState::Active;
}

}  // namespace

// Lets someone join a running game with a controller button. Whatever does not fit is ignored
// without a Reject, unlike the join commands in party.cpp.
void Reducer::operator()(command::ControllerJoin& c) {
  auto token = canonical_controller(c.controller);
  if (!token) return;
  // A controller whose seat already holds a human has joined, so another press must not create a
  // second player.
  for (const auto& seat : n.seats)
    if (seat.controller == token && seat.occupant.holds_human()) return;
  if (!n.active || n.active->phase != SessionPhase::Running || n.overlay_open) return;
  if (auto it = n.participation.find(n.active->id); it != n.participation.end() && it->second) {
    const auto* meta = n.meta_of(n.active->game);
    if (meta && meta->max_players) {
      // Counts every seat that is not empty, whoever holds it. With a maximum of 4 and 4 such
      // seats, the press is ignored.
      std::size_t taken = std::min<std::size_t>(
          255, std::count_if(n.seats.begin(), n.seats.end(),
                             [](const auto& s) { return s.occupant.kind() != SeatOccupant::Kind::Empty; }));
      if (*meta->max_players <= taken) return;
    }
  }
  auto seat = std::find_if(n.seats.begin(), n.seats.end(),
                           [](const auto& s) { return s.occupant.kind() == SeatOccupant::Kind::Empty; });
  if (seat == n.seats.end()) return;
  // Index and position are copied out before on_join, so nothing after that call depends on the
  // iterator.
  const std::uint8_t index = seat->index;
  const std::size_t position = static_cast<std::size_t>(seat - n.seats.begin());
  n.on_join(fmt::format("Player {}", index + 1), index, std::nullopt, std::nullopt, {}, fx);
  auto& taken = n.seats[position];
  // on_join knows nothing of controllers, so the binding follows it, and the fit of the warm game
  // is then checked again with the controller in place.
  taken.controller = *token;
  if (auto player = taken.occupant.player()) {
    n.rewarm_if_misfit(fx);
    n.presence[*player] = Presence{};
    changed();
  } else {
    n.rewarm_if_misfit(fx);
  }
}

void Reducer::operator()(command::ControllerInput& c) {
  auto token = canonical_controller(c.controller);
  if (!token) return;
  // Input reported by a game counts only if it names the running session and its game, the overlay
  // is closed and the session has a participation entry. Input with neither game nor session
  // passes; a session without a game does not.
  if (c.game) {
    const auto& a = n.active;
    if (!a || !c.session || *c.session != a->id || *c.game != a->game || a->phase != SessionPhase::Running ||
        n.overlay_open || !n.participation.contains(a->id))
      return;
  } else if (c.session) {
    return;
  }
  auto seat = std::find_if(n.seats.begin(), n.seats.end(), [&](const auto& s) { return s.controller == token; });
  if (seat == n.seats.end()) return;
  auto player = seat->occupant.player();
  if (!player) return;
  auto it = n.presence.find(*player);
  // Read before the record is replaced. A press from someone already Active then causes no state
  // update, which would otherwise follow every button press.
  const bool was_active = it != n.presence.end() && it->second.state == PresenceState::Active;
  n.presence[*player] = Presence{};
  if (!was_active) changed();
}

void Reducer::operator()(command::PresenceTick& c) {
  // A negative step would turn idle and quiet time back and would become a huge number in the
  // unsigned cast below.
  const Duration elapsed = std::max(c.elapsed, Duration::zero());
  if (n.active) {
    const auto ms = static_cast<std::uint64_t>(
        std::min<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), kTickCapMs));
    if (n.active->phase == SessionPhase::Running) n.active->active_ms = saturating_add(n.active->active_ms, ms);
    else if (n.active->phase == SessionPhase::Paused) n.active->paused_ms = saturating_add(n.active->paused_ms, ms);
  }
  // Idle time grows with no game, with the overlay open, or in a running game that has a
  // participation entry. During any other game nobody ages, so players are not put to sleep merely
  // because their input is not seen.
  const bool ages = !n.active || n.overlay_open ||
                    (n.active->phase == SessionPhase::Running && n.participation.contains(n.active->id));
  if (ages) {
    bool any = false;
    for (auto& [id, record] : n.presence) {
      record.idle = saturating_add(record.idle, elapsed);
      auto state = state_for(record.idle);
      any = any || state != record.state;
      record.state = state;
    }
    // However many records changed state, one update is sent. Open votes are looked at again only
    // then.
    if (any) {
      changed();
      if (auto decision = n.vote.reevaluate(n.eligible_voters())) n.apply_vote_decision(*decision, fx);
    }
  }
  // Grows on each tick, even when presence does not age; handle sets it back to zero for commands
  // a person caused.
  n.quiet = saturating_add(n.quiet, elapsed);
  if (n.quiet >= kRoomQuietLimit) {
    // Reset before closing, so the next countdown starts from zero instead of firing again on the
    // following tick.
    n.quiet = Duration::zero();
    n.close_room(fx);
  }
}

}  // namespace joviad::core
