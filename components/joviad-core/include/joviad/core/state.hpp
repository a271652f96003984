// The night's nested records: a game session, the playlist, the vote board,
// saved player data and presence, plus the seam that makes fresh ids.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "encoding/uuid.hpp"
#include "joviad/protocol/ids.hpp"
#include "joviad/protocol/party.hpp"
#include "joviad/protocol/playlist.hpp"
#include "joviad/protocol/saved_data.hpp"
#include "joviad/protocol/session.hpp"
#include "joviad/protocol/vote.hpp"
#include "json/value.hpp"

namespace joviad::core {

using protocol::GameId;
using protocol::normalise_free_form;
using protocol::PlayerDataMap;
using protocol::PlayerId;
using protocol::SavedPlayerData;
using protocol::SessionId;

// Elapsed and idle times; saturating arithmetic is the caller's.
using Duration = std::chrono::nanoseconds;

// A session's playlist index that belongs to no entry.
inline constexpr std::size_t kNoEntry = std::numeric_limits<std::size_t>::max();

// Source of fresh random ids (sessions and players). The night never reads
// the random source itself so that tests can make every id predictable.
using IdSource = std::function<encoding::Uuid()>;
IdSource random_ids();
// Version-4 shaped ids from a seeded generator, for tests and replays.
IdSource seeded_ids(std::uint64_t seed);

// A refused change of a session's phase; the reducer only asks for moves it
// checked first, so meeting one is an internal error.
struct IllegalTransition {
  protocol::SessionPhase from;
  protocol::SessionPhase to;
  friend bool operator==(const IllegalTransition&, const IllegalTransition&) = default;
};

// One run of one game for the party.
struct Session {
  GameId game{};
  std::optional<std::string> progress_label{};
  std::optional<protocol::PerformanceSample> performance{};
  std::uint64_t active_ms = 0;
  std::uint64_t paused_ms = 0;
  std::uint64_t rounds_reported = 0;
  SessionId id{};
  std::size_t playlist_index = kNoEntry;
  std::optional<std::uint8_t> progress{};
  protocol::SessionPhase phase = protocol::SessionPhase::Preparing;

  protocol::SessionInfo info() const;
  // Preparing->Ready, Ready|Paused->Running, Running->Paused, live->Disposed
  // (and Created->Preparing); anything else is refused and changes nothing.
  std::expected<void, IllegalTransition> transition(protocol::SessionPhase to);
  bool is(const GameId& g, const SessionId& s) const { return game == g && id == s; }

  friend bool operator==(const Session&, const Session&) = default;
};

// The night's queue. Invariant kept by every edit: `queued` never exceeds
// the entries after `current` (all entries without a current one).
struct Playlist {
  std::optional<std::size_t> current{};
  std::vector<protocol::PlaylistEntry> entries{};
  std::size_t queued = 0;

  // Index of the first entry after the current one (0 without current).
  std::size_t start() const { return current ? *current + 1 : 0; }
  // Entries after the current one.
  std::size_t after_current() const;
  std::optional<std::size_t> position_of(const GameId& game) const;
  void set_entries(std::vector<protocol::PlaylistEntry> list);
  protocol::PlaylistSnapshot snapshot() const;
  // Same entries, same current, same queued count.
  bool matches(const protocol::PlaylistSnapshot& seen) const;

  friend bool operator==(const Playlist&, const Playlist&) = default;
};

// The party vote: unanimity of the eligible voters decides.
struct VoteBoard {
  std::map<PlayerId, protocol::VoteOption> positions{};
  std::optional<protocol::VoteOption> decided{};
  bool open_ = false;

  void open();
  void close();
  std::optional<protocol::VoteOption> place(const PlayerId& player, protocol::VoteOption option,
                                            const std::vector<PlayerId>& eligible);
  std::optional<protocol::VoteOption> reevaluate(const std::vector<PlayerId>& eligible);
  protocol::VoteSnapshot snapshot() const;

  friend bool operator==(const VoteBoard&, const VoteBoard&) = default;

 private:
  // Decides `option` when every eligible voter stands on it.
  std::optional<protocol::VoteOption> decide_if_unanimous(protocol::VoteOption option,
                                                          const std::vector<PlayerId>& eligible);
};

struct Presence {
  Duration idle{};
  protocol::PresenceState state = protocol::PresenceState::Active;
  friend bool operator==(const Presence&, const Presence&) = default;
};

// Largest saved document, in bytes of compact JSON.
inline constexpr std::size_t kPlayerDataLimit = 65536;
// Quiet time after which the room closes.
inline constexpr Duration kRoomQuietLimit = std::chrono::seconds(10800);

}  // namespace joviad::core
