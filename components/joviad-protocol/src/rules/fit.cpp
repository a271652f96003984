/*
 * Decides whether the seated players can play a game, and how far a player count lies from the one
 * the game prefers. One pass over the seats gathers saturating counts, which are then tested in a
 * fixed order, so the first failed rule is the one reported. An empty optional means that no rule
 * failed.
 */
#include <algorithm>

#include "joviad/protocol/game_meta.hpp"
#include "joviad/protocol/party.hpp"

namespace joviad::protocol {
namespace {

// Counters saturate at 255 rather than wrap.
void bump(std::uint8_t& counter) {
  if (counter < 255) ++counter;
}

// Controller turns away only a player who has a phone and no controller; a player with neither
// device still counts.
bool counts_for(PlayWith play_with, bool has_phone, bool has_controller) {
  switch (play_with) {
    case PlayWith::Controller: return !(has_phone && !has_controller);
    case PlayWith::Phone: return has_phone;
    case PlayWith::ControllerAndPhone: return has_phone && has_controller;
    case PlayWith::ControllerOrPhone: return true;
  }
  // Reached only if play_with holds a value outside the four enumerators.
  return false;
}

}  // namespace

std::optional<Shortfall> GameMeta::shortfall(std::span<const Seat> seats,
                                             std::span<const PlayerId> phones) const {
  std::uint8_t humans = 0;
  std::uint8_t counted = 0;
  std::uint8_t counted_with_phone = 0;
  for (const Seat& seat : seats) {
    const auto player = seat.occupant.player();
    // Seats whose occupant is not a player add to none of the counts.
    if (!player) continue;
    bump(humans);
    const bool has_phone = std::find(phones.begin(), phones.end(), *player) != phones.end();
    const bool has_controller = seat.controller.has_value();
    if (!counts_for(play_with, has_phone, has_controller)) continue;
    bump(counted);
    if (has_phone) bump(counted_with_phone);
  }
  // With nobody seated there is no shortfall to report, even if the game sets a minimum.
  if (humans == 0) return std::nullopt;
  if (max_players && counted > *max_players) {
    return Shortfall{Shortfall::Reason::TooManyPlayers, *max_players};
  }
  // A missing or zero minimum still requires one counted player.
  const std::uint8_t needed = (min_players && *min_players >= 1) ? *min_players : 1;
  if (counted < needed) {
    const bool phone_game =
        play_with == PlayWith::Phone || play_with == PlayWith::ControllerAndPhone;
    // Phones are blamed only when enough people are seated. With PlayWith::Phone and a minimum of
    // 3, four humans with two phones give NotEnoughPhones, while two humans give NotEnoughPlayers.
    if (phone_game && humans >= needed) return Shortfall{Shortfall::Reason::NotEnoughPhones, needed};
    if (humans < needed) return Shortfall{Shortfall::Reason::NotEnoughPlayers, needed};
    // Only PlayWith::Controller gets here: ControllerOrPhone counts every human, so it has already
    // returned NotEnoughPlayers.
    return Shortfall{Shortfall::Reason::NotEnoughControllers, needed};
  }
  if (min_phones && counted_with_phone < *min_phones) {
    return Shortfall{Shortfall::Reason::NotEnoughPhones, *min_phones};
  }
  return std::nullopt;
}

std::uint8_t GameMeta::fit_distance(std::uint8_t n) const {
  const auto preferred = best_players ? best_players : min_players;
  if (!preferred) return 0;
  // Subtracts the smaller from the larger, so a preferred 4 is at distance 2 from both 2 and 6.
  return *preferred > n ? *preferred - n : n - *preferred;
}

}  // namespace joviad::protocol
