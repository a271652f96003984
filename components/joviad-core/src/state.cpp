// The night's nested records and the id seam.
#include <algorithm>
#include <random>

#include "joviad/core/commands.hpp"
#include "joviad/core/state.hpp"

namespace joviad::core {

using protocol::SessionPhase;

// Supplies ids and holds the rules of the small records the rest builds on: which session phase
// may follow which, where the playlist stands, and when a vote is unanimous. An id source is a
// callable, so a seeded one can give repeatable ids instead of random ones. A vote board runs from
// open through placed positions to a decision, which also closes it until the next open.
IdSource random_ids() {
  return [] { return encoding::Uuid::new_v4(); };
}

IdSource seeded_ids(std::uint64_t seed) {
  // The generator lives inside the callable and moves on with each call. Two 64-bit words are laid
  // out low byte first, so a seed gives the same run of ids on every platform.
  return [gen = std::mt19937_64(seed)]() mutable {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 16; i += 8) {
      std::uint64_t word = gen();
      for (std::size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC variant
    return encoding::Uuid(bytes);
  };
}

protocol::SessionInfo Session::info() const {
  return protocol::SessionInfo{
      .id = id,
      .game = game,
      .phase = phase,
      .diagnostics = {.active_ms = active_ms,
                      .paused_ms = paused_ms,
                      .rounds_reported = rounds_reported,
                      .performance = performance},
      .progress = progress,
      .progress_label = progress_label,
  };
}

// Checks the step against the phase being left and changes nothing when it is not allowed. Paused
// and Running may alternate, any phase but Disposed may be disposed, and nothing leads out of
// Disposed.
std::expected<void, IllegalTransition> Session::transition(SessionPhase to) {
  const SessionPhase from = phase;
  bool allowed = false;
  switch (to) {
    case SessionPhase::Preparing: allowed = from == SessionPhase::Created; break;
    case SessionPhase::Ready: allowed = from == SessionPhase::Preparing; break;
    case SessionPhase::Running: allowed = from == SessionPhase::Ready || from == SessionPhase::Paused; break;
    case SessionPhase::Paused: allowed = from == SessionPhase::Running; break;
    case SessionPhase::Disposed: allowed = from != SessionPhase::Disposed; break;
    default: break;
  }
  if (!allowed) return std::unexpected(IllegalTransition{from, to});
  phase = to;
  return {};
}

std::size_t Playlist::after_current() const {
  if (!current) return entries.size();
  // With 5 entries and current at 1, three are left. The comparison comes first because the
  // unsigned subtraction would wrap if current lay at or past the end.
  return entries.size() > *current + 1 ? entries.size() - (*current + 1) : 0;
}

std::optional<std::size_t> Playlist::position_of(const GameId& game) const {
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].game == game) return i;
  return std::nullopt;
}

void Playlist::set_entries(std::vector<protocol::PlaylistEntry> list) {
  entries = std::move(list);
  // Both positions refer to the old list and would point at unrelated entries in the new one.
  current.reset();
  queued = 0;
}

protocol::PlaylistSnapshot Playlist::snapshot() const {
  protocol::PlaylistSnapshot out{.entries = entries, .current = std::nullopt, .queued = queued};
  if (current) out.current = *current;
  return out;
}

bool Playlist::matches(const protocol::PlaylistSnapshot& seen) const {
  if (seen.entries != entries || seen.queued != queued) return false;
  // Presence is compared first, so the dereference below happens only when both sides hold a
  // value.
  if (seen.current.has_value() != current.has_value()) return false;
  return !current || *seen.current == *current;
}

void VoteBoard::open() {
  open_ = true;
  positions.clear();
  decided.reset();
}

// The decision is kept, so a snapshot can still show it after closing; open clears it.
void VoteBoard::close() {
  open_ = false;
  positions.clear();
}

std::optional<protocol::VoteOption> VoteBoard::place(const PlayerId& player, protocol::VoteOption option,
                                                     const std::vector<PlayerId>& eligible) {
  if (!open_ || decided || eligible.empty()) return std::nullopt;
  if (std::find(eligible.begin(), eligible.end(), player) == eligible.end()) return std::nullopt;
  // A player who votes again replaces their earlier position.
  positions[player] = option;
  return decide_if_unanimous(option, eligible);
}

// Needs a non-empty list, since an empty one would pass the loop and decide; both callers check
// this. Only eligible voters are looked at, so a position left by someone else cannot block. With
// three eligible, two votes for Skip and one missing decide nothing.
std::optional<protocol::VoteOption> VoteBoard::decide_if_unanimous(protocol::VoteOption option,
                                                                   const std::vector<PlayerId>& eligible) {
  for (const auto& voter : eligible) {
    auto it = positions.find(voter);
    if (it == positions.end() || it->second != option) return std::nullopt;
  }
  decided = option;
  open_ = false;
  return option;
}

std::optional<protocol::VoteOption> VoteBoard::reevaluate(const std::vector<PlayerId>& eligible) {
  if (!open_ || eligible.empty() || decided || positions.empty()) return std::nullopt;
  // Used without a new vote. A unanimous result must equal the first eligible voter's choice, so
  // that is the only option to test.
  auto first = positions.find(eligible.front());
  if (first == positions.end()) return std::nullopt;
  return decide_if_unanimous(first->second, eligible);
}

protocol::VoteSnapshot VoteBoard::snapshot() const {
  protocol::VoteSnapshot out{.open = open_, .positions = {}, .decided = decided};
  for (const auto& [player, option] : positions) out.positions.emplace_back(player, option);
  return out;
}

bool person_caused(const Command& cmd) {
  const std::size_t i = cmd.index();
  // These numbers are positions of the alternatives in Command, so adding, removing or reordering
  // one there means adjusting this list.
  return i == 1 || i == 2 || i == 6 || i == 7 || i == 8 || (i >= 10 && i <= 31) || i == 38 ||
         i == 40 || i == 43 || i == 44;
}

}  // namespace joviad::core
