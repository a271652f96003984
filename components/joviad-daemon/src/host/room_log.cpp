/*
 * Keeps the recent lines of the party's activity, made from snapshot differences, games' own notes
 * and finished rounds. All three go through push, which drops some lines, numbers the rest and
 * trims the oldest beyond kMaxEntries. last_ is the snapshot that the next observe compares with;
 * settle replaces it.
 */
#include "joviad/daemon/host/room_log.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

namespace joviad::daemon {

namespace {

using Kind = protocol::ActivityKind;

// Elapsed whole seconds at most `seconds`.
bool within_whole_seconds(platform::Clock::MonotonicTime since, platform::Clock::MonotonicTime now, long seconds) {
  // The cast drops the fraction: with a limit of 9, 9.9 seconds still counts and 10.0 does not.
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count() <= seconds;
}

}  // namespace

std::uint64_t RoomLog::unix_now() const {
  std::int64_t ms = clock_->wall_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

void RoomLog::settle(protocol::PartySnapshot snapshot) {
  snapshot.library.clear();
  last_ = std::move(snapshot);
}

void RoomLog::observe(const protocol::PartySnapshot& snapshot) {
  // Compared before settle replaces last_; with no earlier snapshot there are no lines.
  std::vector<core::activity::Change> lines;
  if (last_) lines = core::activity::changes(*last_, snapshot);
  settle(snapshot);
  for (auto& line : lines) push(std::move(line));
}

void RoomLog::push(core::activity::Change line) {
  auto now = clock_->monotonic();
  if (line.player) {
    if (line.kind == Kind::Controller || line.kind == Kind::Phone) {
      // Within the join window a controller or phone adds no line of its own.
      auto joined = join_times_.find(*line.player);
      if (joined != join_times_.end() && within_whole_seconds(joined->second, now, 9)) return;
    } else if (line.kind == Kind::Joined) {
      // Expired joins are cleared at the next join, so the map does not grow all night.
      std::erase_if(join_times_, [&](const auto& item) { return !within_whole_seconds(item.second, now, 9); });
      join_times_[*line.player] = now;
    }
  }
  entries_.push_back(protocol::ActivityEntry{
      .id = next_id_, .at = unix_now(), .kind = line.kind, .text = std::move(line.text), .game = std::move(line.game)});
  ++next_id_;
  while (entries_.size() > kMaxEntries) entries_.pop_front();
}

bool RoomLog::note(const protocol::GameId& game, std::string_view text) {
  auto cleaned = core::activity::game_note(text);
  if (!cleaned) return false;
  auto now = clock_->monotonic();
  auto last = note_times_.find(game);
  if (last != note_times_.end() && within_whole_seconds(last->second, now, 1)) return false;
  // Set for accepted notes alone, so refused ones do not extend the wait.
  note_times_[game] = now;
  push({std::move(*cleaned), game, std::nullopt, Kind::Game});
  return true;
}

void RoomLog::round_over(const protocol::SessionId& session, const protocol::GameId& game, const std::string& title) {
  // Just the latest session is kept: ids A, A, B, A give rounds 1, 2, 1, 1.
  std::uint32_t n = round_ && round_->first == session ? round_->second + 1 : 1;
  round_ = std::pair{session, n};
  push({fmt::format("Round {} over in {}", n, title), game, std::nullopt, Kind::Round});
}

void RoomLog::start_over(protocol::PartySnapshot snapshot) {
  // next_id_ is left as it is, so ids go on rising.
  entries_.clear();
  note_times_.clear();
  join_times_.clear();
  round_.reset();
  settle(std::move(snapshot));
}

void RoomLog::restore(std::vector<protocol::ActivityEntry> entries) {
  std::uint64_t largest = 0;
  bool any = false;
  for (const auto& entry : entries) {
    largest = std::max(largest, entry.id);
    any = true;
  }
  // Ids 3 and 7 give 8 next; the largest is taken before trimming.
  next_id_ = any ? largest + 1 : 0;
  entries_.assign(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  while (entries_.size() > kMaxEntries) entries_.pop_front();
}

}  // namespace joviad::daemon
