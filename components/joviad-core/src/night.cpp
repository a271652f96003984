// The night record: construction, the party snapshot and the queries that
// several command families share.
#include <algorithm>

#include "joviad/core/night.hpp"
#include "joviad/protocol/profiles/profile_key.hpp"

namespace joviad::core {

using protocol::PresenceState;
using protocol::Seat;
using protocol::SessionPhase;

// Sets up the night's empty seats and answers the questions that the command code asks about
// games, players, sessions and saved data. Most queries combine a few shared lists: players for
// who is in the party, seats for who sits where, phones for linked devices, and presence for who
// is awake. Lookups return pointers into those containers, or null when nothing matches, so a
// result must not be kept across a change to the container. snapshot() draws on the queries to
// build one copy of the state for others to read.
Joviad::Joviad(std::uint8_t seat_count, IdSource ids) : ids_(std::move(ids)) {
  for (std::uint16_t i = 0; i < seat_count; ++i) seats.push_back(Seat{.index = static_cast<std::uint8_t>(i)});
}

const protocol::GameMeta* Joviad::meta_of(const GameId& game) const {
  for (const auto& meta : library)
    if (meta.id == game) return &meta;
  return nullptr;
}

protocol::GameSettings* Joviad::settings_of(const GameId& game) {
  for (auto& entry : settings)
    if (entry.game == game) return &entry;
  return nullptr;
}

const protocol::GameSettings* Joviad::settings_of(const GameId& game) const {
  for (const auto& entry : settings)
    if (entry.game == game) return &entry;
  return nullptr;
}

protocol::Player* Joviad::member(const PlayerId& player) {
  for (auto& p : players)
    if (p.id == player) return &p;
  return nullptr;
}

// Remembers at most 64 sessions, oldest first: the 65th pushes out the first.
void Joviad::retire(const SessionId& id) {
  if (retired_sessions.size() >= 64) retired_sessions.erase(retired_sessions.begin());
  retired_sessions.push_back(id);
}

std::vector<PlayerId> Joviad::linked_members() const {
  std::vector<PlayerId> out;
  for (const auto& id : phones)
    if (std::any_of(players.begin(), players.end(), [&](const auto& p) { return p.id == id; }))
      out.push_back(id);
  return out;
}

std::vector<protocol::PlayerPresence> Joviad::presence_list() const {
  std::vector<protocol::PlayerPresence> out;
  for (const auto& p : players)
    if (auto it = presence.find(p.id); it != presence.end())
      out.push_back({.player_id = p.id, .state = it->second.state});
  return out;
}

// A voter must hold a seat and not be asleep. Someone linked by phone also needs a controller on
// the seat. A player with no presence entry counts as awake here.
std::vector<PlayerId> Joviad::eligible_voters() const {
  std::vector<PlayerId> out;
  for (const auto& seat : seats) {
    auto player = seat.occupant.player();
    if (!player) continue;
    bool phone = std::find(phones.begin(), phones.end(), *player) != phones.end();
    if (!seat.controller && phone) continue;
    if (auto it = presence.find(*player); it != presence.end() && it->second.state == PresenceState::Sleeping)
      continue;
    out.push_back(*player);
  }
  return out;
}

std::vector<Seat> Joviad::seats_for(const GameId& game) const {
  std::vector<Seat> out = seats;
  const auto* meta = meta_of(game);
  const bool phones_count = meta && (meta->play_with == protocol::PlayWith::Phone ||
                                     meta->play_with == protocol::PlayWith::ControllerOrPhone);
  // A game that isn't in the library counts as one that takes no phones, so phone players without
  // a controller lose their seat in this copy.
  if (!phones_count) {
    for (auto& seat : out) {
      auto player = seat.occupant.player();
      if (player && !seat.controller && std::find(phones.begin(), phones.end(), *player) != phones.end())
        seat.occupant = protocol::SeatOccupant::empty_seat();
    }
  }
  if (meta && meta->max_players) {
    // Counted after the phone seats are emptied, so those places can go to AI players. With a
    // maximum of 4, 3 humans and 2 AI seats, one AI is allowed: the first stays and the second is
    // emptied. Humans are never removed, even above the maximum.
    std::size_t humans = std::count_if(out.begin(), out.end(), [](const Seat& s) { return s.occupant.holds_human(); });
    std::size_t allowed = *meta->max_players > humans ? *meta->max_players - humans : 0;
    for (auto& seat : out) {
      if (seat.occupant.kind() != protocol::SeatOccupant::Kind::Ai) continue;
      if (allowed > 0) --allowed;
      else seat.occupant = protocol::SeatOccupant::empty_seat();
    }
  }
  return out;
}

bool Joviad::game_fits_party(const GameId& game) const {
  const auto* meta = meta_of(game);
  if (!meta) return true;
  auto linked = linked_members();
  return meta->fits_party(seats, linked);
}

bool Joviad::can_warm(const GameId& game) const { return can_warm(game, meta_of(game)); }

// The order decides: a held game is refused even when connected, and a connected game needs no
// launch entry. A game without metadata is accepted.
bool Joviad::can_warm(const GameId& game, const protocol::GameMeta* meta) const {
  if (held_games.contains(game)) return false;
  if (connected_games.contains(game)) return true;
  return !meta || meta->launch.has_value();
}

bool Joviad::between_games() const {
  return overlay_open || !active || active->phase == SessionPhase::Finished ||
         active->phase == SessionPhase::Disposed;
}

// Without players or without any presence entries the couch counts as idle. Otherwise a single
// player known to be awake is enough to make it busy; players without an entry are passed over.
bool Joviad::couch_idle() const {
  if (players.empty() || presence.empty()) return true;
  for (const auto& p : players) {
    auto it = presence.find(p.id);
    if (it != presence.end() && it->second.state != PresenceState::Sleeping) return false;
  }
  return true;
}

std::optional<std::string> Joviad::rumble_target(const GameId& game, const SessionId& session,
                                                 std::uint8_t seat) const {
  if (!active || active->id != session || active->game != game || active->phase != SessionPhase::Running ||
      overlay_open)
    return std::nullopt;
  // Uses the seats of the active session, not the party's current ones, which may have changed
  // since.
  for (const auto& s : active_seats)
    if (s.index == seat) return s.controller;
  return std::nullopt;
}

// A linked profile owns its player's settings and data. Other players get a key made from their
// id, with "party:" in front.
std::string Joviad::settings_owner(const PlayerId& player) const {
  if (auto it = profiles.find(player); it != profiles.end()) return it->second;
  return "party:" + player.to_string();
}

std::optional<std::string> Joviad::profile_key(const GameId& game, const PlayerId& player) const {
  auto it = profiles.find(player);
  if (it == profiles.end()) return std::nullopt;
  return protocol::profile_key(game, it->second);
}

const SavedPlayerData* Joviad::player_data(const GameId& game, const PlayerId& player) const {
  return saved_player_data(settings_owner(player), game);
}

const SavedPlayerData* Joviad::saved_player_data(const std::string& owner, const GameId& game) const {
  auto by_owner = player_data_.find(owner);
  if (by_owner == player_data_.end()) return nullptr;
  auto doc = by_owner->second.find(game);
  return doc == by_owner->second.end() ? nullptr : &doc->second;
}

protocol::PartySnapshot Joviad::snapshot() const {
  protocol::PartySnapshot out;
  out.players = players;
  out.seats = seats;
  out.playlist = playlist.snapshot();
  out.presence = presence_list();
  out.phones = linked_members();
  if (active) out.active_session = active->info();
  if (warm) {
    out.warm_session = warm->info();
    out.next_game_index = warm->playlist_index;
  } else if (auto target = warm_target()) {
    out.next_game_index = *target;
    // The target can lie past the end of the list, so it is checked before use. A game that is
    // already active isn't reported as warming.
    if (*target < playlist.entries.size() && !(active && active->game == playlist.entries[*target].game))
      out.warming = playlist.entries[*target];
  }
  out.history = history;
  out.vote = vote.snapshot();
  out.overlay_open = overlay_open;
  out.library = library;
  out.installs = installs;
  out.now_playing = now_playing;
  out.connected_games.assign(connected_games.begin(), connected_games.end());
  out.settings = settings;
  // Sorts the copy by game id, which leaves the night's own order alone.
  std::stable_sort(out.settings.begin(), out.settings.end(),
                   [](const auto& a, const auto& b) { return a.game < b.game; });
  for (auto& entry : out.settings) {
    // Rebuilt from the current players, so values for people who have left don't reach the
    // snapshot.
    entry.players.clear();
    for (const auto& p : players)
      if (auto values = player_settings(entry.game, p.id)) entry.players[p.id] = std::move(*values);
  }
  return out;
}

}  // namespace joviad::core
