// Keeping the next game warm and moving on to it: the warm-up target, the
// warm session's creation, queue picks, rebuilt playlists, the transition
// from the active game to the warm one, and the night's shelf.
#include <algorithm>

#include "reducer.hpp"

namespace joviad::core {

using protocol::SessionPhase;

// Chooses the next game, prepares a session for it ahead of time and swaps it in once a start is
// requested and the session is ready. warm_target picks the playlist index, maybe_warm prepares or
// launches that game, and try_transition makes the warm session active. Queue picks rebuild the
// playlist through apply_entries, which maps old indices to new ones, and then check the warm
// session against the target again. advance_requested stays set while a start waits for its
// session.
std::optional<std::size_t> Joviad::warm_target() const {
  const auto& entries = playlist.entries;
  const std::size_t n = entries.size();
  const std::size_t q = playlist.start() + playlist.queued;
  auto not_lobby = [&](const GameId& g) { return !lobby_game || *lobby_game != g; };
  if (continue_at && *continue_at < n) {
    const auto& g = entries[*continue_at].game;
    if (not_lobby(g) && game_fits_party(g)) return continue_at;
  }
  if (n == 0) return std::nullopt;
  // The search begins after the current entry and wraps round: with 4 entries and current at 2 it
  // tries 3, 0, 1, 2.
  const std::size_t s = playlist.current ? (*playlist.current + 1) % n : 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (s + k) % n;
    const auto& g = entries[i].game;
    if (not_lobby(g) && game_fits_party(g) && (i < q || can_warm(g))) return i;
  }
  // The second pass drops the can_warm condition, so a fitting game is still found when the first
  // pass accepts none.
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (s + k) % n;
    const auto& g = entries[i].game;
    if (not_lobby(g) && game_fits_party(g)) return i;
  }
  return std::nullopt;
}

void Joviad::maybe_warm(Effects& fx) {
  if (warm) return;
  auto target = warm_target();
  if (!target || *target >= playlist.entries.size()) return;
  const GameId game = playlist.entries[*target].game;
  if (connected_games.contains(game)) {
    // A game is not prepared for a second session while it is playing; try_transition disposes the
    // active one first when the same game comes next.
    if (active && active->game == game) return;
    warm = Session{.game = game, .id = SessionId{ids_()}, .playlist_index = *target};
    // Seats and players are recorded as sent, because warm_still_suits later compares the party
    // with them.
    warm_seats = seats_for(game);
    warm_players = players;
    fx.push_back(effect::ToGame{game, warm->id, to_game::Prepare{warm_seats, players}});
    return;
  }
  // A game that is not connected can only be launched. Its GameConnected calls this function
  // again, and the session is prepared then.
  for (const auto& meta : library)
    if (meta.id == game && meta.launch) {
      fx.push_back(effect::Launch{game});
      return;
    }
}

Effects Joviad::ensure_warm() {
  Effects fx;
  refresh_autoplay(fx);
  maybe_warm(fx);
  return fx;
}

void Joviad::repoint_or_dispose_warm(Effects& fx) {
  if (!warm) return;
  auto target = warm_target();
  if (target && *target == warm->playlist_index) return;
  // The same game at another index keeps its prepared session; only the index moves.
  if (target && *target < playlist.entries.size() && playlist.entries[*target].game == warm->game)
    warm->playlist_index = *target;
  else
    dispose_warm(fx);
}

void Joviad::queue_pick(const GameId& game, bool first, Effects& fx) {
  place_pick(game, first);
  repoint_or_dispose_warm(fx);
  maybe_warm(fx);
}

// A game queued without a start never starts by itself, yet it leaves a start
// asked for before it (another phone's "play now", a skip) alone: the game
// that was about to start stays first and the queued one lines up behind it.
// Only with no game to start is the pending start dropped.
void Joviad::queue_behind_start(const GameId& game, bool first, Effects& fx) {
  auto next_game = [&]() -> std::optional<GameId> {
    auto t = warm_target();
    if (!t || *t >= playlist.entries.size()) return std::nullopt;
    return playlist.entries[*t].game;
  };
  // Read before the playlist is edited. If A is about to start and B is placed first, the order
  // becomes B, A, and A is then put back in front: A, B.
  const auto starting = advance_requested ? next_game() : std::nullopt;
  place_pick(game, first);
  // Put back in front in the same edit, so its warm session is kept.
  if (starting && next_game() != starting) place_pick(*starting, true);
  advance_requested = starting.has_value();
  repoint_or_dispose_warm(fx);
  maybe_warm(fx);
}

void Joviad::place_pick(const GameId& game, bool first) {
  const auto& entries = playlist.entries;
  const std::size_t a = playlist.start();
  // The queued entries are those from a up to but not including e, counted in the old list.
  const std::size_t e = a + playlist.queued;
  bool already = false;
  if (playlist.queued > 0 && e <= entries.size())
    already = std::any_of(entries.begin() + static_cast<std::ptrdiff_t>(a),
                          entries.begin() + static_cast<std::ptrdiff_t>(e),
                          [&](const auto& entry) { return entry.game == game; });
  if (already && !first) return;
  // Moving a game that is already queued to the front does not make the queue longer.
  const std::size_t count = already ? playlist.queued : playlist.queued + 1;
  const auto* meta = meta_of(game);
  protocol::PlaylistEntry pick{.game = game, .title = meta ? meta->title : game};

  EntryList list;
  // Other copies of the game from a onwards are dropped so that it comes up once; entries before a
  // stay.
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (i < a || entries[i].game != game) list.emplace_back(i, entries[i]);
  std::size_t at = list.size();
  if (first) {
    at = std::min(a, list.size());
  } else {
    // The list still carries old indices, so the pick goes before the first entry at or past e.
    // With a at 1 and e at 3 it lands behind old entries 1 and 2, or at the very end if nothing
    // follows them.
    for (std::size_t k = 0; k < list.size(); ++k)
      if (*list[k].first >= e) {
        at = k;
        break;
      }
  }
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), {std::nullopt, std::move(pick)});
  // warm_target would otherwise prefer continue_at to the game just picked.
  continue_at.reset();
  apply_entries(list, count);
}

void Joviad::apply_entries(const EntryList& list, std::size_t queued) {
  const std::size_t old_n = playlist.entries.size();
  // Gives the new index for each old one, or nothing if the entry is gone. When A, B, C becomes B,
  // C, the old indices 0, 1, 2 map to none, 0, 1, and a current of 2 becomes 1.
  std::vector<std::optional<std::size_t>> moved(old_n);
  for (std::size_t k = 0; k < list.size(); ++k)
    if (list[k].first && *list[k].first < old_n) moved[*list[k].first] = k;
  auto follow = [&](std::optional<std::size_t> old) -> std::optional<std::size_t> {
    if (!old || *old >= old_n) return std::nullopt;
    return moved[*old];
  };
  playlist.entries.clear();
  for (const auto& [_, entry] : list) playlist.entries.push_back(entry);
  playlist.current = follow(playlist.current);
  // Comes after current has moved, since after_current counts from it; the queue cannot be longer
  // than what follows.
  playlist.queued = std::min(queued, playlist.after_current());
  if (active)
    if (auto k = follow(active->playlist_index)) active->playlist_index = *k;
  // A warm session whose entry is gone gets kNoEntry, and try_transition then plays it outside the
  // playlist.
  if (warm) warm->playlist_index = follow(warm->playlist_index).value_or(kNoEntry);
  continue_at = follow(continue_at);
}

Effects Joviad::set_held_games(std::set<GameId> held) {
  Effects fx;
  if (held == held_games) return fx;
  held_games = std::move(held);
  repoint_or_dispose_warm(fx);
  maybe_warm(fx);
  return fx;
}

std::vector<GameId> Joviad::wanted_games() const {
  std::vector<GameId> out;
  auto add = [&](const GameId& g) {
    if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
  };
  // The order is active, warm, then target, and add drops repeats, so a warm game that is also the
  // target appears once.
  if (active) add(active->game);
  if (warm) add(warm->game);
  if (auto t = warm_target(); t && *t < playlist.entries.size()) add(playlist.entries[*t].game);
  return out;
}

// Reads warm without checking it, so the caller must know there is one. Any difference in the
// player list counts, not just in the seats.
bool Joviad::warm_still_suits() const {
  return game_fits_party(warm->game) && seats_for(warm->game) == warm_seats && warm_players == players;
}

void Joviad::try_transition(Effects& fx) {
  if (!advance_requested) return;
  if (warm && !warm_still_suits()) rewarm_if_misfit(fx);
  // Tested again because the call above may have changed warm.
  if (warm) {
    // advance_requested stays set, so the call made from SessionReady finishes the move.
    if (warm->phase != SessionPhase::Ready) return;
    dispose_active(fx);
    Session session = std::move(*warm);
    warm.reset();
    active_seats = std::move(warm_seats);
    active_players = std::move(warm_players);
    warm_seats.clear();
    warm_players.clear();
    active_profiles.clear();
    for (const auto& p : active_players)
      if (auto it = profiles.find(p.id); it != profiles.end()) active_profiles[p.id] = it->second;
    (void)session.transition(SessionPhase::Running);
    fx.push_back(effect::ToGame{session.game, session.id, to_game::Start{}});

    const std::size_t len = playlist.entries.size();
    const std::size_t p = playlist.start();
    const std::size_t s = session.playlist_index;
    if (s < len) {
      // If p is 2 and 3 entries are queued, they are 2 to 4, and starting entry 3 leaves 5 - 4 = 1
      // queued. Starting one before p or past the queue leaves 0; that test also keeps the
      // unsigned subtraction from wrapping.
      const std::size_t formerly_queued = (s < p || p + playlist.queued < s + 1) ? 0 : p + playlist.queued - (s + 1);
      playlist.current = s;
      playlist.queued = std::min(formerly_queued, len - (s + 1));
    } else {
      // The session lost its entry: it plays outside the playlist.
      playlist.current.reset();
      playlist.queued = 0;
    }
    active = std::move(session);
    continue_at.reset();
    advance_requested = false;
    vote.close();
    overlay_open = false;
    paused_by_overlay = false;
    // Called last, because the next target depends on the new current entry and on which game is
    // now active.
    maybe_warm(fx);
    return;
  }
  // When the game being played is also the next one, its session has to go first, or maybe_warm
  // would refuse to prepare it.
  auto target = warm_target();
  if (target && *target < playlist.entries.size() && active && playlist.entries[*target].game == active->game)
    dispose_active(fx);
  maybe_warm(fx);
}

void Joviad::select_next(const GameId& game, bool start, Effects& fx) {
  if (!game_fits_party(game)) {
    fx.push_back(effect::Reject{"this game cannot fit everyone in the party"});
    return;
  }
  if (!start) {
    queue_behind_start(game, true, fx);
  } else {
    queue_pick(game, true, fx);
    // While a game is playing the pick is only put in front, and moving on is left to the caller,
    // as apply_vote_decision does for Replay.
    if (!active) {
      advance_requested = true;
      try_transition(fx);
    }
  }
  fx.push_back(effect::StateChanged{});
}

void Joviad::set_library(std::vector<protocol::GameMeta> games) {
  library = std::move(games);
  if (auto list = autoplay_entries()) apply_entries(*list, playlist.queued);
}

Effects Joviad::add_to_library(protocol::GameMeta meta) {
  auto it = std::find_if(library.begin(), library.end(), [&](const auto& m) { return m.id == meta.id; });
  // An entry with the same id is replaced in place, so the library keeps its order.
  if (it != library.end()) *it = std::move(meta);
  else library.push_back(std::move(meta));
  Effects fx{effect::StateChanged{}};
  refresh_autoplay(fx);
  rewarm_if_misfit(fx);
  return fx;
}

void Joviad::set_lobby_game(std::optional<GameId> game) { lobby_game = std::move(game); }

}  // namespace joviad::core
