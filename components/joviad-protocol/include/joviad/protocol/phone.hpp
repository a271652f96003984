// What a running game offers phones beyond match settings: buttons,
// plain-text requests and its own phone screen.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "joviad/protocol/ids.hpp"

namespace joviad::protocol {

// One phone button; a press names its `key`.
struct GameAction {
  std::string key{};
  std::string label{};
  std::optional<std::string> description{};
  bool confirm = false;  // ask the player before sending the press

  friend bool operator==(const GameAction&, const GameAction&) = default;
};

// The phone buttons of one game, in declared order.
struct GameActions {
  GameId game{};
  std::vector<GameAction> actions{};

  friend bool operator==(const GameActions&, const GameActions&) = default;
};

// A game's declaration that it takes requests in plain words.
struct GameCommands {
  GameId game{};
  std::string description{};
  std::vector<std::string> examples{};
  std::optional<std::string> mcp{};  // path of the game's tool token file

  friend bool operator==(const GameCommands&, const GameCommands&) = default;
};

// A native phone app offered with a phone screen.
struct CompanionApp {
  std::string name{};
  std::optional<std::string> android{};   // application id
  std::optional<std::string> download{};  // https URL or a file inside the root

  friend bool operator==(const CompanionApp&, const CompanionApp&) = default;
};

// A game's phone screen: a folder of pages and/or a native app.
struct CompanionScreen {
  GameId game{};
  std::optional<std::string> entry{};  // page path relative to root
  std::optional<std::string> root{};   // absolute folder served to phones
  std::optional<CompanionApp> app{};

  friend bool operator==(const CompanionScreen&, const CompanionScreen&) = default;
};

}  // namespace joviad::protocol
