// The Back menu, games stopped with an issue, and the room log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "joviad/protocol/ids.hpp"

namespace joviad::protocol {

enum class BackChordButton : std::uint8_t { Rb, Lb, B };
enum class BackChordAction : std::uint8_t { Next, Previous, Leave };

struct BackChord {
  BackChordButton button = BackChordButton::Rb;
  BackChordAction action = BackChordAction::Next;
  std::string label{};

  friend bool operator==(const BackChord&, const BackChord&) = default;
};

// What a lobby draws while Back is held on a controller.
struct BackMenu {
  std::string controller{};
  std::optional<PlayerId> player{};
  std::vector<BackChord> chords{};
  bool confirm_leave = false;

  friend bool operator==(const BackMenu&, const BackMenu&) = default;
};

enum class GameIssueKind : std::uint8_t {
  Closed,
  Disconnected,
  ExitedUnexpectedly,
  FailedToStart,
  StartupTimeout,
};

struct GameIssue {
  GameId game{};
  GameIssueKind kind = GameIssueKind::Closed;

  friend bool operator==(const GameIssue&, const GameIssue&) = default;
};

enum class ActivityKind : std::uint8_t {
  Joined,
  Left,
  Profile,
  Controller,
  Phone,
  GameStarted,
  Round,
  Setting,
  Action,
  Game,
};

// One line of the room log.
struct ActivityEntry {
  std::uint64_t id = 0;
  std::uint64_t at = 0;  // whole seconds since the Unix epoch
  ActivityKind kind = ActivityKind::Joined;
  std::string text{};
  std::optional<GameId> game{};

  friend bool operator==(const ActivityEntry&, const ActivityEntry&) = default;
};

}  // namespace joviad::protocol
