// Client messages to night commands: who may say what, and the mapping.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "joviad/core/commands.hpp"
#include "joviad/daemon/error.hpp"
#include "joviad/daemon/host/shared.hpp"
#include "joviad/protocol/messages/client.hpp"

namespace joviad::daemon {

// The host's own handlers for client messages that are not night commands.
enum class HostRoute {
  lobby_ready,
  quit_party,
  retry_lobby,
  apply_update,
  switch_lobby,
  controller_frame,
  rumble,
  player_store_drives,
  playtests,
  room_log,
  companion,     // phone screens
  game_command,  // plain-text requests and phone buttons
  previous,      // from the lobby or an overlay; a game's goes the general way
};

// The one routing table: the host handler a message goes to, or none when
// it is mapped to a night command.
std::optional<HostRoute> host_route(const protocol::ClientMessage& message, const Registration& from);

// The night command a message stands for, or the refusal (its message the
// text sent back). Pure: reads the message and the sender's registration only.
std::expected<core::Command, Error> message_to_command(protocol::ClientMessage message,
                                                             const Registration& from);

}  // namespace joviad::daemon
