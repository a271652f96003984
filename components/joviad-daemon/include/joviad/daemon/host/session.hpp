// One host-socket connection as the host core sees it: the hello that
// registers it, each message after that, and the clean-up when it ends.
// These run while the caller holds the shared state; the reading and
// writing around them belong to the connection's task.
#pragma once

#include <expected>
#include <string>

#include "joviad/core/commands.hpp"
#include "joviad/daemon/host/message_map.hpp"
#include "joviad/daemon/host/shared.hpp"
#include "joviad/protocol/messages/client.hpp"

namespace joviad::daemon {

// A refused hello: the text sent to the peer (none: nothing is sent) and the
// error the session ends with.
struct HelloRefusal {
  std::optional<std::string> reply;
  std::string error;
};

// Registers a connection from its hello and queues the welcome.
std::expected<Registration, HelloRefusal> register_hello(Shared& shared, const protocol::client::Hello& hello,
                                                         const OutboxPtr& outbox);

// What the connection task does after a message was handled under the lock.
struct AfterMessage {
  // A rumble for the controller input (sent once the shared state is released).
  std::optional<Rumble> rumble;
};

// Handles one message of a registered connection; a message that cannot be
// read is answered with "bad message: …" by the caller before this.
AfterMessage handle_message(Shared& shared, protocol::ClientMessage message, const Registration& from,
                            const OutboxPtr& outbox);

// Removes every trace of a connection and tells the night.
void disconnect(Shared& shared, const Registration& from);

// True when the connection is a game's or the lobby's whose end the host
// brought about itself (it stopped the game, told it to stop, or the night
// is over): a reset connection is then no fault. Asked before `disconnect`.
bool stopped_by_host(const Shared& shared, const Registration& from);

// "game {id}", "lobby {id}" or "overlay {n}".
std::string describe(const Registration& from);

}  // namespace joviad::daemon
