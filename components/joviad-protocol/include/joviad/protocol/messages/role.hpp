// What a connecting program says it is in its hello.
#pragma once

#include <cstdint>

namespace joviad::protocol {

// Written as "game", "lobby", "overlay".
enum class Role : std::uint8_t {
  Game,     // a game process, launched by the host or started by hand
  Lobby,    // the lobby program chosen for the party
  Overlay,  // party screens and remote controls: overlays, the web server, the cloud bridge
};

}  // namespace joviad::protocol
