/*
 * Tells whether a game is among the queued entries, which are the ones directly after the current
 * entry, or at the start of the list when there is none.
 */
#include "joviad/protocol/playlist.hpp"

namespace joviad::protocol {

bool PlaylistSnapshot::is_queued(const GameId& game) const {
  if (queued == 0) return false;
  // Keeps start at or below entries.size(), so the unsigned subtraction below cannot wrap.
  if (current && *current >= entries.size()) return false;
  const std::uint64_t start = current ? *current + 1 : 0;
  const std::uint64_t available = entries.size() - start;
  // Clamps the queue to the list: with 5 entries, current 2 and queued 4, start is 3 and only
  // entries 3 and 4 are checked.
  const std::uint64_t window = queued < available ? queued : available;
  for (std::uint64_t i = 0; i < window; ++i) {
    if (entries[start + i].game == game) return true;
  }
  return false;
}

}  // namespace joviad::protocol
