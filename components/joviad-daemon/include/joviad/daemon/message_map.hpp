// Client messages to night commands: who may say what, and the mapping.
#pragma once

#include <expected>
#include <string>

#include "joviad/core/commands.hpp"
#include "joviad/daemon/shared.hpp"
#include "joviad/protocol/messages/client.hpp"

namespace joviad::daemon {

// The night command a message stands for, or the refusal text sent back.
// Pure: reads the message and the sender's registration only.
std::expected<core::Command, std::string> message_to_command(protocol::ClientMessage message,
                                                             const Registration& from);

}  // namespace joviad::daemon
