// Daemon start-up before the host socket is bound: the launcher's start
// signal, the library, installed catalog games and the install queue, the
// lobby and the restart hand-over.
#pragma once

#include <expected>
#include <optional>
#include <thread>
#include <vector>

#include "joviad/core/carry.hpp"
#include "joviad/daemon/config.hpp"
#include "joviad/daemon/error.hpp"
#include "joviad/daemon/host_files.hpp"
#include "joviad/installer/queue.hpp"
#include "joviad/protocol/game_meta.hpp"

namespace joviad::daemon {

// Reads one byte from the descriptor (standard input): 0x01 lets start-up go
// on; any other byte is "Invalid startup signal"; end of input or a read
// error ends start-up with that error.
std::expected<void, Error> await_start_signal(int fd = 0);

struct Prepared {
  // The install queue's and the catalog refresh's threads. First, so they
  // are stopped and joined last, after the install queue's signal sender
  // below has closed its channel: nothing of theirs outlives the night.
  std::vector<std::jthread> workers;
  std::vector<protocol::GameMeta> library;
  // The install queue's handle for the catalog's games (none without them).
  std::optional<installer::PrewarmHandle> prewarm;
  // The same queue's handle for playtest builds, which it always takes.
  std::optional<installer::PrewarmHandle> playtests;
  std::optional<channel::Receiver<protocol::InstallStatus>> install_status;
  std::optional<protocol::GameId> lobby;
  std::optional<HostUpdate> host_update;
  std::optional<core::PartyCarry> party;  // the carried party, restored in desktop mode only
  std::optional<json::Value> web;         // the web server's carried state
};

// The library (file or demo, with catalog art), installed catalog games and
// the install queue (its catalog games unless JOVIAD_NO_PREWARM), the lobby fallback note, the
// lobby, and the resume file when the host-update variables are set.
std::expected<Prepared, Error> prepare(const StartupConfig& config);

}  // namespace joviad::daemon
