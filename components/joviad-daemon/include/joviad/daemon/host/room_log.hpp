// The room log: the rolling list of activity lines every party snapshot
// carries, newest last. It numbers and time-stamps lines, keeps quiet about
// controllers and phones right after a member joined, limits how often a
// game may write a note, counts rounds and keeps at most 200 lines. Used only
// under the shared-state lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "joviad/core/activity.hpp"
#include "joviad/protocol/room.hpp"
#include "joviad/protocol/snapshot.hpp"
#include "platform/clock.hpp"

namespace joviad::daemon {

class RoomLog {
 public:
  static constexpr std::size_t kMaxEntries = 200;

  explicit RoomLog(const platform::Clock& clock = platform::real_clock()) : clock_(&clock) {}

  // The snapshot the next comparison starts from (kept without its library).
  void settle(protocol::PartySnapshot snapshot);
  // Logs the lines that describe the change from the settled snapshot to
  // this one, then settles on it.
  void observe(const protocol::PartySnapshot& snapshot);
  void push(core::activity::Change line);
  // A game's note, cleaned; false when nothing is left of it or the game
  // wrote one less than 2 s ago.
  bool note(const protocol::GameId& game, std::string_view text);
  // "Round {n} over in {title}", counting rounds per session.
  void round_over(const protocol::SessionId& session, const protocol::GameId& game, const std::string& title);
  // A fresh log after the room closed; ids keep counting.
  void start_over(protocol::PartySnapshot snapshot);
  // The lines carried across a restart; numbering goes on after the largest id.
  void restore(std::vector<protocol::ActivityEntry> entries);

  std::vector<protocol::ActivityEntry> entries() const { return {entries_.begin(), entries_.end()}; }
  bool settled() const { return last_.has_value(); }

 private:
  std::uint64_t unix_now() const;

  const platform::Clock* clock_;
  std::deque<protocol::ActivityEntry> entries_;
  std::optional<protocol::PartySnapshot> last_;
  std::map<protocol::GameId, platform::Clock::MonotonicTime> note_times_;
  std::map<protocol::PlayerId, platform::Clock::MonotonicTime> join_times_;
  std::optional<std::pair<protocol::SessionId, std::uint32_t>> round_;
  std::uint64_t next_id_ = 0;
};

}  // namespace joviad::daemon
