// Playlist commands: whole-list replacement, moves and removals checked
// against the playlist the sender saw, moving on, and picking games.
#include <algorithm>

#include "reducer.hpp"

namespace joviad::core {

namespace {

// Sent when the list the sender expected no longer matches, or when a position is past the end.
constexpr const char* kStalePlaylist = "playlist changed or invalid position; refresh and try again";

}  // namespace

void Reducer::operator()(command::SetPlaylist& c) {
  // A prepared session carries an index into the old list, so it goes before the entries are
  // replaced.
  n.dispose_warm(fx);
  n.continue_at.reset();
  n.playlist.set_entries(std::move(c.entries));
  // If the running game is also in the new list, both the playlist and the session are pointed at
  // its new position.
  std::optional<std::size_t> playing = n.active ? n.playlist.position_of(n.active->game) : std::nullopt;
  if (playing) {
    n.playlist.current = *playing;
    n.active->playlist_index = *playing;
  }
  // After a whole-list replacement, everything behind the current entry counts as queued.
  n.playlist.queued = n.playlist.after_current();
  n.maybe_warm(fx);
  changed();
}

void Reducer::operator()(command::MovePlaylistEntry& c) {
  auto& pl = n.playlist;
  const std::size_t len = pl.entries.size();
  if (!pl.matches(c.expected) || c.from >= len || c.to >= len) return reject(kStalePlaylist);
  if (c.from == c.to) return changed();

  // The queue is a run of pl.queued entries from start(). Marking its members one by one lets the
  // marks travel with the entries and the run be counted again afterwards.
  const std::size_t old_start = pl.start();
  std::vector<bool> marks(len);
  for (std::size_t i = 0; i < len; ++i) marks[i] = i >= old_start && i < old_start + pl.queued;
  auto entry = std::move(pl.entries[c.from]);
  pl.entries.erase(pl.entries.begin() + static_cast<std::ptrdiff_t>(c.from));
  pl.entries.insert(pl.entries.begin() + static_cast<std::ptrdiff_t>(c.to), std::move(entry));
  marks.erase(marks.begin() + static_cast<std::ptrdiff_t>(c.from));
  // The moved entry starts out marked, so dropping it inside the queue or right behind it makes it
  // part of the queue.
  marks.insert(marks.begin() + static_cast<std::ptrdiff_t>(c.to), true);

  // Maps an old index to the new one. Moving 1 to 3 gives 1 to 3, 2 to 1 and 3 to 2; all others
  // stay.
  auto remap = [&](std::size_t i) {
    if (i == c.from) return c.to;
    if (c.from < i && i <= c.to) return i - 1;
    if (c.to <= i && i < c.from) return i + 1;
    return i;
  };
  if (pl.current) pl.current = remap(*pl.current);
  const std::size_t start = pl.start();
  auto run_from_start = [&] {
    std::size_t run = 0;
    while (start + run < len && marks[start + run]) ++run;
    return run;
  };
  // Takes the mark back if the entry landed before the queue or beyond its unbroken run. Say start
  // stays 1 and B, C are queued in A B C D E. Moving E to 2 gives A B E C D and three queued;
  // moving B to 4 gives A C D E B and one queued.
  if (c.to < start || start + run_from_start() <= c.to) marks[c.to] = false;
  pl.queued = std::min(run_from_start(), pl.after_current());

  if (n.active) n.active->playlist_index = remap(n.active->playlist_index);
  if (n.warm) n.warm->playlist_index = remap(n.warm->playlist_index);
  n.continue_at.reset();
  // A prepared game survives the move as long as it is still the next target.
  if (n.warm && n.warm_target() != n.warm->playlist_index) n.dispose_warm(fx);
  n.maybe_warm(fx);
  changed();
}

void Reducer::operator()(command::RemovePlaylistEntry& c) {
  auto& pl = n.playlist;
  if (!pl.matches(c.expected) || c.index >= pl.entries.size()) return reject(kStalePlaylist);

  // Read before the erase, because current and queued are reset below and then rebuilt from these.
  const auto old_current = pl.current;
  const std::size_t old_start = pl.start();
  const std::size_t old_queued = pl.queued;
  pl.entries.erase(pl.entries.begin() + static_cast<std::ptrdiff_t>(c.index));
  n.dispose_warm(fx);
  n.continue_at.reset();
  pl.current.reset();
  pl.queued = 0;
  if (old_current && *old_current != c.index) {
    // Removing an earlier entry shifts the current one down: current 3 with entry 1 removed
    // becomes 2. The queue shrinks only if the removed entry was in it.
    pl.current = *old_current - (c.index < *old_current ? 1 : 0);
    const bool was_queued = c.index >= old_start && c.index < old_start + old_queued;
    pl.queued = std::min(old_queued - (was_queued ? 1 : 0), pl.after_current());
    if (n.active) n.active->playlist_index = *pl.current;
  } else if (old_current && !pl.entries.empty()) {
    // The current entry itself was removed, so play goes on with the one that slid into its place.
    // Removing index 3 of 4 leaves three entries and wraps to 0. The check for an empty list also
    // prevents a modulo by zero.
    n.continue_at = c.index % pl.entries.size();
  }
  n.maybe_warm(fx);
  changed();
}

void Reducer::operator()(command::Next&) {
  n.advance_requested = true;
  n.try_transition(fx);
  changed();
}

// PlayNext and QueueNext share select_next and differ only in this flag.
void Reducer::operator()(command::PlayNext& c) { n.select_next(c.game, true, fx); }

void Reducer::operator()(command::QueueNext& c) { n.select_next(c.game, false, fx); }

void Reducer::operator()(command::QueueGame& c) {
  if (!n.meta_of(c.game)) return reject("unknown game");
  // The lobby's own game cannot be queued either, and gets the same refusal.
  if (n.lobby_game == c.game || !n.game_fits_party(c.game))
    return reject("this game cannot fit everyone in the party");
  n.queue_behind_start(c.game, c.first, fx);
  changed();
}

}  // namespace joviad::core
