// The night's queue of games.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "joviad/protocol/ids.hpp"

namespace joviad::protocol {

// One occurrence of a game in the playlist.
struct PlaylistEntry {
  GameId game{};
  std::string title{};

  friend bool operator==(const PlaylistEntry&, const PlaylistEntry&) = default;
};

// The whole queue: every occurrence, the one playing now, and how many after
// it the players picked (the rest are autoplay picks). No relation between
// the fields is enforced.
struct PlaylistSnapshot {
  std::vector<PlaylistEntry> entries{};
  std::optional<std::uint64_t> current{};
  std::uint64_t queued = 0;

  // Whether `game` is among the picked entries right after `current`.
  bool is_queued(const GameId& game) const;

  friend bool operator==(const PlaylistSnapshot&, const PlaylistSnapshot&) = default;
};

}  // namespace joviad::protocol
