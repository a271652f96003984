// Who is at the party, how present they are and where they sit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "joviad/protocol/ids.hpp"

namespace joviad::protocol {

// The seats a night has at most, and the players it holds at most: one per
// seat and a few more on their way in or out. A join beyond that is
// refused with "the party is full".
inline constexpr std::size_t kMostSeats = 8;
inline constexpr std::size_t kMostPlayers = kMostSeats + 4;

// One party member.
struct Player {
  PlayerId id{};
  std::string name{};
  std::optional<std::string> color{};       // "#rrggbb"
  std::optional<std::string> skin_color{};  // "#rrggbb"
  std::optional<std::string> avatar{};      // avatar wire string
  std::vector<GameId> library{};            // as the joining client passed it
  std::optional<std::string> profile_key{}; // only in copies sent to a game
  std::optional<std::uint8_t> couch{};      // place from the left, 0 leftmost

  friend bool operator==(const Player&, const Player&) = default;
};

enum class PresenceState : std::uint8_t { Active, Warning, Sleeping };

struct PlayerPresence {
  PlayerId player_id{};
  PresenceState state = PresenceState::Active;

  friend bool operator==(const PlayerPresence&, const PlayerPresence&) = default;
};

// Who holds a seat: a person in the room or elsewhere, a computer player, or
// nobody. Only Local and Remote carry a player id.
class SeatOccupant {
 public:
  enum class Kind : std::uint8_t { Local, Remote, Ai, Empty };

  constexpr SeatOccupant() = default;  // empty
  static SeatOccupant local(PlayerId id) { return {Kind::Local, id}; }
  static SeatOccupant remote(PlayerId id) { return {Kind::Remote, id}; }
  static constexpr SeatOccupant ai() { return {Kind::Ai, {}}; }
  static constexpr SeatOccupant empty_seat() { return {}; }

  constexpr Kind kind() const { return kind_; }
  // The seated person, for Local and Remote.
  std::optional<PlayerId> player() const {
    if (kind_ == Kind::Local || kind_ == Kind::Remote) return player_;
    return std::nullopt;
  }
  bool holds_human() const { return player().has_value(); }

  friend bool operator==(const SeatOccupant&, const SeatOccupant&) = default;

 private:
  constexpr SeatOccupant(Kind kind, PlayerId player) : kind_(kind), player_(player) {}
  Kind kind_ = Kind::Empty;
  PlayerId player_{};  // nil unless Local or Remote
};

// One slot of the fixed row of controller seats.
struct Seat {
  std::uint8_t index = 0;
  SeatOccupant occupant{};
  std::optional<std::string> controller{};  // opaque token, e.g. "ordinal:3"

  friend bool operator==(const Seat&, const Seat&) = default;
};

}  // namespace joviad::protocol
