// Room-log lines drawn from two party snapshots, and a game's own notes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "joviad/protocol/ids.hpp"
#include "joviad/protocol/room.hpp"
#include "joviad/protocol/snapshot.hpp"

namespace joviad::core::activity {

// One line before it enters the room log.
struct Change {
  std::string text;
  std::optional<protocol::GameId> game;
  std::optional<protocol::PlayerId> player;
  protocol::ActivityKind kind = protocol::ActivityKind::Joined;
  friend bool operator==(const Change&, const Change&) = default;
};

// The lines for what changed between two broadcasts, in the log's order:
// renames and joins, departures, controllers, phones, a game start, settings.
std::vector<Change> changes(const protocol::PartySnapshot& before,
                            const protocol::PartySnapshot& after);
// The first library title with that id, else the id itself.
std::string title(const protocol::PartySnapshot& snapshot, const protocol::GameId& game);
// Control characters become spaces, white space collapses; at most 120
// characters, longer notes are cut and end in "…"; none when nothing is left.
std::optional<std::string> game_note(std::string_view text);

}  // namespace joviad::core::activity
