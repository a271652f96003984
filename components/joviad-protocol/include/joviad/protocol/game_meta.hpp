// One entry of the game shelf and the rules that compare it with the party.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "joviad/protocol/ids.hpp"
#include "joviad/protocol/launch.hpp"

namespace joviad::protocol {

struct Seat;

// What a player must hold to count for a game.
enum class PlayWith : std::uint8_t {
  Controller,  // default: everyone who is not phone-only
  Phone,
  ControllerAndPhone,
  ControllerOrPhone,
};

// Why a game does not fit the seated party; `count` is the number a screen
// needs (the maximum, or how many players/phones/controllers are needed).
// In-memory only, it has no JSON form.
struct Shortfall {
  enum class Reason : std::uint8_t {
    TooManyPlayers,
    NotEnoughPlayers,
    NotEnoughPhones,
    NotEnoughControllers,
  };
  Reason reason;
  std::uint8_t count{};

  friend bool operator==(const Shortfall&, const Shortfall&) = default;
};

// A shelf entry: presentation facts, player counts and how to launch. No
// relation between the fields is enforced.
struct GameMeta {
  GameId id{};
  std::string title{};
  std::optional<std::string> tagline{};
  std::optional<std::string> cover{};
  std::optional<std::string> icon{};
  std::optional<std::string> screenshot{};
  std::optional<std::string> color{};
  std::optional<std::string> emoji{};
  std::optional<std::string> players{};
  std::optional<std::uint8_t> min_players{};
  std::optional<std::uint8_t> max_players{};
  std::optional<std::uint8_t> best_players{};
  PlayWith play_with = PlayWith::Controller;
  std::optional<std::uint8_t> min_phones{};
  std::optional<LaunchSpec> launch{};

  // Why the game cannot be played by the humans on `seats` with the phones
  // of `phones` linked; nothing when it fits (always when nobody is seated).
  std::optional<Shortfall> shortfall(std::span<const Seat> seats,
                                     std::span<const PlayerId> phones) const;
  bool fits_party(std::span<const Seat> seats, std::span<const PlayerId> phones) const {
    return !shortfall(seats, phones).has_value();
  }
  // Distance of `n` players from the preferred size (best_players, else
  // min_players, else 0); smaller is closer.
  std::uint8_t fit_distance(std::uint8_t n) const;

  friend bool operator==(const GameMeta&, const GameMeta&) = default;
};

}  // namespace joviad::protocol
