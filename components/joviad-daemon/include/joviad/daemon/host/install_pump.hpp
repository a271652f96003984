// The install-progress pump: every report of the background installs goes
// to the night (the party snapshot's `installs`), and a game that finished
// installing joins the shelf first, unless the host already holds an
// explicitly configured shelf entry for it.
#pragma once

#include <thread>

#include <filesystem>
#include <functional>
#include <optional>

#include "joviad/daemon/host/shared.hpp"
#include "channel/channel.hpp"
#include "joviad/protocol/game_meta.hpp"
#include "joviad/protocol/vote.hpp"

namespace joviad::daemon {

// The shelf entry of a finished install: the catalog's entry for `game`, its
// build for this host installed under `install_dir`. Nothing when the
// catalog does not load, lacks the game or its build, or the install does
// not check out. Reads files (and may store the entry file); no lock needed.
std::optional<protocol::GameMeta> resolve_installed_meta(const catalog::Source& catalog,
                                                         const std::filesystem::path& install_dir,
                                                         const GameId& game);

// Puts a finished install on the shelf: its launch command and the
// night's library, unless the host holds an explicit entry for the game (a
// launch command whose working folder is not inside
// <install_dir>/<game>) or the host keeps a local shelf.
void join_shelf(Shared& shared, const std::filesystem::path& install_dir, protocol::GameMeta meta);

// Hands one report to the night and carries out what follows.
void forward_install_progress(Shared& shared, protocol::InstallStatus status);

// Starts the pump on a thread of its own ("install-pump") and returns it;
// the catalog and install folders are the settings'. Each report is handled
// in turn: an installed game is resolved off the shared state, then its
// shelf step and the report itself are posted. Ends when every sender is
// gone, or when the returned thread is destroyed (which joins it).
[[nodiscard]] std::jthread spawn_install_progress_pump(SharedPoster post,
                                                       channel::Receiver<protocol::InstallStatus> progress,
                                                       const HostSettings& settings);

}  // namespace joviad::daemon
