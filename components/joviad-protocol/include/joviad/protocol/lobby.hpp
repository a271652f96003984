// Lobby programs the host can run, and one gamepad's state in a frame.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "joviad/protocol/ids.hpp"

namespace joviad::protocol {

struct LobbyChoice {
  GameId id{};
  std::string title{};
  bool current = false;

  friend bool operator==(const LobbyChoice&, const LobbyChoice&) = default;
};

// Axes: left X, left Y, right X, right Y (Y positive downward), left and
// right trigger; buttons: bit 0 A ... bit 13 D-pad right.
struct ControllerState {
  std::string controller{};
  std::array<std::int16_t, 6> axes{};
  std::uint32_t buttons = 0;

  friend bool operator==(const ControllerState&, const ControllerState&) = default;
};

}  // namespace joviad::protocol
