// Party members, seats and the couch: joining, leaving, names, colours,
// faces, profiles, seat assignment and controller binding.
#include <algorithm>

#include <fmt/format.h>

#include "joviad/core/colors.hpp"
#include "joviad/protocol/avatar/avatar.hpp"
#include "reducer.hpp"

namespace joviad::core {

using protocol::Seat;
using protocol::SeatOccupant;

namespace {

using protocol::kMostPlayers;
using protocol::kMostSeats;
// The limit is compared with std::string::size(), so it counts bytes: a name of 100 two-byte UTF-8
// characters just fits, one of 101 does not.
constexpr std::size_t kProfileMaxBytes = 200;

// Touches only A to Z, whatever the locale: "#FFAA00" becomes "#ffaa00", and bytes outside that
// range pass through unchanged.
std::string lower_ascii(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string guest_owner(const PlayerId& player) { return "party:" + player.to_string(); }

}  // namespace

// Renumbers the couch to 0, 1, 2 and so on without gaps, optionally putting one player at a wanted
// place. Only the couch fields change; the players vector keeps its order, and SetCouchPosition
// relies on that. Joining and leaving call it after changing the vector.
void Joviad::arrange_couch(std::optional<std::pair<PlayerId, std::uint8_t>> mover) {
  const std::size_t n = players.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // An unset couch place counts as 255 and so sorts towards the end. The index as second key
  // settles ties by vector order, which std::sort alone does not promise.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    auto place = [&](std::size_t i) { return players[i].couch.value_or(255); };
    return std::pair(place(a), a) < std::pair(place(b), b);
  });
  if (mover) {
    auto it = std::find_if(order.begin(), order.end(), [&](std::size_t i) { return players[i].id == mover->first; });
    if (it != order.end()) {
      std::size_t moved = *it;
      order.erase(it);
      // The place counts in the list without the mover. With A B C D, moving A to 2 leaves B C D
      // and gives B C A D; a wish for 9 is cut to 3, the end. Finding the mover proves n is at
      // least 1, so n - 1 cannot wrap.
      std::size_t at = std::min<std::size_t>(mover->second, n - 1);
      order.insert(order.begin() + static_cast<std::ptrdiff_t>(at), moved);
    }
  }
  // A place has to fit in eight bits, so anyone past the 256th gets no place rather than a wrapped
  // number.
  for (std::size_t i = 0; i < n; ++i)
    players[order[i]].couch = i < 256 ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(i)) : std::nullopt;
}

// Shared by JoinParty, JoinPhonePlayer and ControllerJoin. It refuses nothing itself, so limits
// belong in the callers. Someone who finds no empty seat still becomes a member, just without a
// seat.
void Joviad::on_join(std::string name, std::optional<std::uint8_t> seat, std::optional<std::string> color,
                     std::optional<std::string> avatar, std::vector<GameId> games, Effects& fx) {
  const PlayerId id{ids_()};
  protocol::Player player{.id = id, .name = std::move(name)};
  if (color) {
    player.color = *color;
  } else {
    // Takes the first palette colour that no member wears. If all are worn, the colour stays as
    // the new record had it.
    for (auto candidate : kClothingPalette) {
      bool worn = std::any_of(players.begin(), players.end(), [&](const auto& p) { return p.color == candidate; });
      if (!worn) {
        player.color = std::string(candidate);
        break;
      }
    }
  }
  if (avatar) {
    player.avatar = std::move(avatar);
  } else {
    // Skin colour and face are both derived from the id's bytes, so the same id gives the same
    // look without storing any extra choice.
    const auto& bytes = id.uuid.bytes();
    player.skin_color = std::string(kSkinPalette[bytes[5] % kSkinPalette.size()]);
    player.avatar = protocol::Avatar::encode(protocol::guest_face::avatar(bytes));
  }
  Seat* taken = nullptr;
  // The wanted seat is a wish: if it is out of range or occupied, the first empty seat is taken
  // instead of refusing the join.
  if (seat && *seat < seats.size() && seats[*seat].occupant.kind() == SeatOccupant::Kind::Empty) {
    taken = &seats[*seat];
  } else {
    for (auto& s : seats)
      if (s.occupant.kind() == SeatOccupant::Kind::Empty) {
        taken = &s;
        break;
      }
  }
  if (taken) taken->occupant = SeatOccupant::local(id);
  player.library = std::move(games);
  players.push_back(std::move(player));
  arrange_couch(std::nullopt);
  // Only a colour the joiner asked for is recorded as a preference, not one picked from the
  // palette above. It is stored before assign_player_colors runs, the same order as in
  // SetPlayerColor.
  if (color) preferred_colors[id] = lower_ascii(*color);
  assign_player_colors();
  fx.push_back(effect::StateChanged{});
  rewarm_if_misfit(fx);
}

// Does not check membership: for an unknown id the erasures find nothing, but StateChanged is
// still sent.
void Joviad::on_leave(const PlayerId& player, Effects& fx) {
  std::erase_if(players, [&](const auto& p) { return p.id == player; });
  arrange_couch(std::nullopt);
  preferred_colors.erase(player);
  profiles.erase(player);
  // Only what is stored under the guest key goes. Settings and data stored under a profile name
  // stay for the next time that profile is used.
  player_settings_.erase(guest_owner(player));
  player_data_.erase(guest_owner(player));
  assign_player_colors();
  // The seat itself stays in the list, and its controller stays bound to it.
  for (auto& seat : seats)
    if (seat.occupant.player() == player) seat.occupant = SeatOccupant::empty_seat();
  // Runs once the leaver is out of players, because an open vote may be decided by those who
  // remain.
  if (auto decision = vote.reevaluate(eligible_voters())) apply_vote_decision(*decision, fx);
  fx.push_back(effect::StateChanged{});
  rewarm_if_misfit(fx);
}

// Ends the sessions first, then lets the members leave one by one through on_leave. With no
// players and no active game it does nothing, so an idle room does not announce its closing again
// and again.
void Joviad::close_room(Effects& fx) {
  if (players.empty() && !active) return;
  dispose_warm(fx);
  dispose_active(fx);
  advance_requested = false;
  overlay_open = false;
  // The ids are copied because on_leave erases from players, which would break a loop running over
  // that vector.
  std::vector<PlayerId> leaving;
  for (const auto& p : players) leaving.push_back(p.id);
  for (const auto& id : leaving) {
    on_leave(id, fx);
    presence.erase(id);
  }
  fx.push_back(effect::RoomClosed{});
  fx.push_back(effect::StateChanged{});
}

void Reducer::operator()(command::JoinParty& c) {
  if (n.players.size() >= kMostPlayers) return reject("the party is full");
  n.on_join(std::move(c.name), c.seat, std::move(c.color), std::move(c.avatar), std::move(c.library), fx);
}

void Reducer::operator()(command::JoinPhonePlayer& c) {
  auto empty = [](const Seat& s) { return s.occupant.kind() == SeatOccupant::Kind::Empty; };
  if (n.players.size() >= kMostPlayers) return reject("the party is full");
  // A phone player gets a seat added when none is empty, so on_join below finds one. JoinParty has
  // no such step.
  if (std::none_of(n.seats.begin(), n.seats.end(), empty)) {
    if (n.seats.size() >= kMostSeats) return reject("the party is full");
    // The index is the size before the push, so it equals the new seat's position in the list.
    n.seats.push_back(Seat{.index = static_cast<std::uint8_t>(n.seats.size())});
  }
  n.on_join(std::move(c.name), std::nullopt, std::move(c.color), std::move(c.avatar), {}, fx);
}

void Reducer::operator()(command::LeaveParty& c) { n.on_leave(c.player_id, fx); }

void Reducer::operator()(command::SetPhones& c) {
  // Sorting and removing duplicates makes the comparison below one of sets: B, A, A equals a
  // stored A, B and causes no update.
  std::sort(c.players.begin(), c.players.end());
  c.players.erase(std::unique(c.players.begin(), c.players.end()), c.players.end());
  if (c.players == n.phones) return;
  n.phones = std::move(c.players);
  changed();
  n.rewarm_if_misfit(fx);
}

void Reducer::operator()(command::RenamePlayer& c) {
  auto* p = n.member(c.player_id);
  // Refused before the warm game's fit check too, so that a refusal is only
  // the Reject (no re-launch or re-prepare rides along with it).
  if (!p) return reject("unknown player");
  p->name = std::move(c.name);
  changed();
  n.rewarm_if_misfit(fx);
}

void Reducer::operator()(command::SetPlayerSkinColor& c) {
  if (!is_hex_color(c.skin_color)) return reject("skin colour must be #rrggbb");
  auto* p = n.member(c.player_id);
  if (!p) return reject("unknown player");
  p->skin_color = std::move(c.skin_color);
  changed();
  n.rewarm_if_misfit(fx);
}

void Reducer::operator()(command::SetPlayerColor& c) {
  if (!is_hex_color(c.color)) return reject("invalid player colour");
  if (!n.member(c.player_id)) return reject("unknown player");
  // The wish is stored and assign_player_colors then works out the colours; the player's record is
  // not written here directly.
  n.preferred_colors[c.player_id] = lower_ascii(std::move(c.color));
  n.assign_player_colors();
  changed();
  n.rewarm_if_misfit(fx);
}

void Reducer::operator()(command::SetPlayerAvatar& c) {
  auto* p = n.member(c.player_id);
  if (!p) return reject(fmt::format("no such player: {}", c.player_id.to_string()));
  p->avatar = std::move(c.avatar);
  changed();
  n.rewarm_if_misfit(fx);
}

void Reducer::operator()(command::SetPlayerProfile& c) {
  if (!n.member(c.player_id)) return reject("unknown player");
  // A profile named like a guest owner would take over that guest's settings
  // and saved data, so such texts are refused with the length refusal.
  if (c.profile && (c.profile->empty() || c.profile->size() > kProfileMaxBytes || c.profile->starts_with("party:")))
    return reject("profile must be 1-200 characters");

  bool profile_changed = false;
  if (!c.profile) {
    // Clearing a profile that was not set counts as no change. What is stored under the profile
    // name is not moved back to the guest key.
    profile_changed = n.profiles.erase(c.player_id) > 0;
  } else {
    const std::string& profile = *c.profile;
    // A profile belongs to one player at a time, so any other holder loses it here.
    std::erase_if(n.profiles, [&](const auto& e) { return e.first != c.player_id && e.second == profile; });
    const std::string guest = guest_owner(c.player_id);
    // Moves what the guest has set so far over to the profile. try_emplace lets the profile's own
    // values win: if the profile has game A and the guest has A and B, only B is added. extract
    // also removes the guest's entry, so this happens once.
    if (auto moved = n.player_settings_.extract(guest)) {
      auto& mine = n.player_settings_[profile];
      for (auto& [game, values] : moved.mapped()) mine.try_emplace(game, std::move(values));
      fx.push_back(effect::PlayerSettingsStored{});
    }
    if (auto moved = n.player_data_.extract(guest)) {
      auto& mine = n.player_data_[profile];
      // A store effect is sent just for documents really added; where the profile already had one
      // for that game, the guest's copy is dropped.
      for (auto& [game, doc] : moved.mapped())
        if (mine.try_emplace(game, std::move(doc)).second) fx.push_back(effect::PlayerDataStored{profile, game});
    }
    // Compared before the assignment below, which would otherwise hide whether anything changed.
    auto it = n.profiles.find(c.player_id);
    profile_changed = it == n.profiles.end() || it->second != profile;
    n.profiles[c.player_id] = profile;
  }
  if (!profile_changed) return;
  n.push_player_settings(std::nullopt, c.player_id, fx);
  n.push_player_data(c.player_id, fx);
  changed();
  n.send_participation(fx);
  // A prepared game is dropped and prepared anew after any profile change, where other commands
  // here leave the choice to rewarm_if_misfit.
  if (n.warm) {
    n.dispose_warm(fx);
    n.maybe_warm(fx);
  }
}

void Reducer::operator()(command::SetCouchPosition& c) {
  if (!n.member(c.player_id)) return reject("unknown player");
  std::vector<std::optional<std::uint8_t>> before;
  // Recorded by position in players, which is sound because arrange_couch does not reorder that
  // vector. A move that changes no place sends nothing.
  for (const auto& p : n.players) before.push_back(p.couch);
  n.arrange_couch(std::pair(c.player_id, c.position));
  for (std::size_t i = 0; i < n.players.size(); ++i)
    if (n.players[i].couch != before[i]) {
      changed();
      n.rewarm_if_misfit(fx);
      return;
    }
}

void Reducer::operator()(command::AssignSeat& c) {
  if (c.seat >= n.seats.size()) return reject(fmt::format("no seat {}", c.seat));
  if (auto player = c.occupant.player()) {
    if (!n.member(*player)) return reject("unknown player");
    // The player is taken out of every seat before the new one is filled, so nobody sits twice.
    // Whoever held the target seat is replaced but remains a member.
    for (auto& seat : n.seats)
      if (seat.occupant.player() == player) seat.occupant = SeatOccupant::empty_seat();
  }
  n.seats[c.seat].occupant = c.occupant;
  changed();
  n.rewarm_if_misfit(fx);
}

void Reducer::operator()(command::SwapSeats& c) {
  if (c.a >= n.seats.size() || c.b >= n.seats.size())
    return reject(fmt::format("no such seats to swap: {}, {}", c.a, c.b));
  // Only the occupants trade places. Controllers stay with their seats, so each person picks up
  // the controller of the seat they move to.
  std::swap(n.seats[c.a].occupant, n.seats[c.b].occupant);
  changed();
  n.rewarm_if_misfit(fx);
}

void Reducer::operator()(command::BindController& c) {
  auto held = [&](const Seat& s) { return s.occupant.player() == c.player_id; };
  auto own = std::find_if(n.seats.begin(), n.seats.end(), held);
  if (own == n.seats.end()) return reject("unknown seated player");
  // A controller drives at most one seat, so any other seat holding it lets go first.
  for (auto& seat : n.seats)
    if (!held(seat) && seat.controller == c.controller) seat.controller.reset();
  own->controller = std::move(c.controller);
  // try_emplace keeps an existing record, so binding alone does not reset how long the player has
  // been idle. ControllerJoin, in contrast, writes a fresh record.
  n.presence.try_emplace(c.player_id, Presence{});
  n.rewarm_if_misfit(fx);
  changed();
}

}  // namespace joviad::core
