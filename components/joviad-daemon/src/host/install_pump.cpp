/*
 * Carries install progress from a channel to the shared state. The pump thread posts each status
 * to forward_install_progress, which dispatches it as a command. For an Installed status it first
 * resolves the game's metadata and, if that succeeds, posts join_shelf ahead of the status.
 * Catalog and install folder are thus read on the pump's thread, while Shared is used only inside
 * posted work.
 */
#include "joviad/daemon/host/install_pump.hpp"

#include <thread>

#include "files.hpp"
#include "joviad/catalog/catalog.hpp"
#include "joviad/daemon/projects/project_shelf.hpp"
#include "joviad/installer/folders.hpp"
#include "log_targets.hpp"
#include "platform/thread.hpp"

namespace joviad::daemon {

namespace fs = std::filesystem;

namespace {

const logging::Logger& log = daemon_log();

// A launch command the host was given for the game, rather than one
// an earlier install of it left.
bool explicit_entry(const Shared& shared, const fs::path& install_dir, const GameId& game) {
  auto held = shared.processes.launch_specs.find(game);
  if (held == shared.processes.launch_specs.end()) return false;
  const auto& cwd = held->second.cwd;
  // With install_dir `games` and game `quiz`, a cwd of `games/quiz/v2` belongs to an earlier
  // install and may be replaced, while `src/quiz` or no cwd at all counts as explicit.
  return !cwd || !path_within(*cwd, install_dir / game);
}

}  // namespace

// A catalog that does not load, an unlisted game, no automatic download or no install found all
// give nullopt; the pump then skips the shelf and still forwards the status.
std::optional<protocol::GameMeta> resolve_installed_meta(const catalog::Source& catalog,
                                                         const fs::path& install_dir, const GameId& game) {
  auto entries = catalog::load(catalog);
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    if (entry.id != game) continue;
    const catalog::Download* download = entry.auto_download_here();
    if (download == nullptr) return std::nullopt;
    auto installed = installer::installed_from(install_dir, entry, *download);
    if (!installed) return std::nullopt;
    return installer::game_meta(entry, *installed);
  }
  return std::nullopt;
}

void join_shelf(Shared& shared, const fs::path& install_dir, protocol::GameMeta meta) {
  if (explicit_entry(shared, install_dir, meta.id) || shared.seams.settings.local_shelf) {
    log.info({{"game", meta.id}}, "background install kept explicit shelf entry");
    return;
  }
  log.info({{"game", meta.id}}, "background install joined the shelf");
  // The launch spec has to be copied out before the dispatch below moves meta into the library.
  if (meta.launch) shared.processes.launch_specs[meta.id] = *meta.launch;
  shared.dispatch([&](core::Joviad& night) { return night.add_to_library(std::move(meta)); });
  hand_project_bases(shared);
}

void forward_install_progress(Shared& shared, protocol::InstallStatus status) {
  shared.dispatch(core::command::InstallProgress{std::move(status)}, nullptr);
}

std::jthread spawn_install_progress_pump(SharedPoster post, channel::Receiver<protocol::InstallStatus> progress,
                                         const HostSettings& settings) {
  // Catalog and install_dir are copied out of settings, so the thread does not need the caller's
  // HostSettings to stay alive.
  return platform::start_named_thread(
      "install-pump", [post = std::move(post), progress = std::move(progress), catalog = settings.catalog,
                       install_dir = settings.install_dir](std::stop_token stop) mutable {
        while (auto status = progress.recv(stop)) {
          if (status->state == protocol::InstallState::Installed) {
            if (auto meta = resolve_installed_meta(catalog, install_dir, status->game)) {
              // install_dir is copied rather than moved because later statuses need it again.
              post([install_dir, meta = std::move(*meta)](Shared& shared) mutable {
                join_shelf(shared, install_dir, std::move(meta));
              });
            }
          }
          // The status is moved only here, after its state and game have been read above.
          post([status = std::move(*status)](Shared& shared) mutable {
            forward_install_progress(shared, std::move(status));
          });
        }
      });
}

}  // namespace joviad::daemon
