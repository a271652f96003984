#include "joviad/daemon/startup.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "joviad/catalog/catalog.hpp"
#include "joviad/daemon/library.hpp"
#include "joviad/installer/catalog_refresh.hpp"
#include "joviad/installer/folders.hpp"
#include "json/write.hpp"
#include "log_targets.hpp"
#include "platform/thread.hpp"

namespace joviad::daemon {

namespace fs = std::filesystem;

namespace {

const logging::Logger& log = daemon_log();

// The install queue, on a thread of its own: the playtest builds the host
// is offered, and unless JOVIAD_NO_PREWARM (or without a catalog folder) the
// catalog's games too. Then installed catalog games that are not on the
// shelf yet join it, and the published catalog refresh (given a feed and a
// file) starts on a thread of its own.
void start_install_queue(Prepared& prepared, const StartupConfig& config) {
  const fs::path& installs = config.host.install_dir;
  const catalog::Source& catalog = config.host.catalog;
  auto [handle, signals] = installer::prewarm_channel();
  prepared.playtests = handle;
  std::error_code ec;
  if (config.no_prewarm || !fs::is_directory(catalog.dir, ec)) {
    prepared.workers.emplace_back(
        [installs, tls = config.host.tls, signals = std::move(signals)](std::stop_token stop) mutable {
          platform::set_current_thread_name("install-queue");
          installer::run_install_queue({}, installs, tls, std::move(signals), stop);
        });
    return;
  }
  // Installs a previous run left half done are of no use to anyone.
  installer::remove_install_leftovers(installs);
  std::set<std::string> shelved;
  for (const auto& game : prepared.library) shelved.insert(game.id);
  if (auto entries = catalog::load(catalog)) {
    for (const auto& entry : *entries) {
      if (shelved.contains(entry.id)) continue;
      // The catalog's current build wins over any other installed build.
      auto installed = installer::already_installed(entry, installs);
      if (!installed) installed = installer::available_installed(entry, installs);
      if (!installed) continue;
      log.info({{"game", entry.id}, {"executable", installed->executable}}, "catalogue install joined the shelf");
      prepared.library.push_back(installer::game_meta(entry, *installed));
    }
  }
  auto [progress, status] = installer::progress_channel();
  if (config.catalog_feed && catalog.published) {
    prepared.workers.push_back(installer::catalog_refresh::spawn(
        {*config.catalog_feed, *catalog.published, catalog.dir, installs, progress, config.host.tls}));
  }
  prepared.workers.emplace_back([catalog, installs, tls = config.host.tls, signals = std::move(signals),
                                 progress = std::move(progress)](std::stop_token stop) mutable {
    platform::set_current_thread_name("install-queue");
    installer::prewarm_all_reporting(catalog, installs, tls, std::move(signals), std::move(progress), stop);
  });
  prepared.prewarm = std::move(handle);
  prepared.install_status = std::move(status);
}

// Once at start: a night that cannot play anything, or that waits for a
// lobby no library game provides, says so instead of waiting in silence.
void say_what_can_be_played(const Prepared& prepared, const StartupConfig& config) {
  if (!config.library && std::none_of(prepared.library.begin(), prepared.library.end(),
                                      [](const protocol::GameMeta& game) { return game.launch.has_value(); })) {
    log.info(
        "nothing to play: the demo library's one game (demo-game) is not built here. Set JOVIAD_LIBRARY to a "
        "library of games that run, such as docs/sample-library.json (see docs/usage.md)");
  }
  if (!prepared.lobby) return;
  const auto lobby = std::find_if(prepared.library.begin(), prepared.library.end(),
                                  [&](const protocol::GameMeta& game) { return game.id == *prepared.lobby; });
  if (lobby == prepared.library.end()) {
    log.info({{"lobby", *prepared.lobby}},
             "the night waits for a lobby that is not in the library: add a game with this id (JOVIAD_LOBBY_GAME "
             "names another), or set JOVIAD_NO_LOBBY_WATCH=1 for a night without one");
  }
}

}  // namespace

std::expected<void, Error> await_start_signal(int fd) {
  unsigned char byte = 0;
  while (true) {
    ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return std::unexpected(Error{ErrorKind::io, "failed to fill whole buffer"});
    int code = errno;
    return std::unexpected(Error{ErrorKind::io, std::generic_category().message(code), code});
  }
  if (byte != 0x01) return std::unexpected(Error::other("Invalid startup signal"));
  return {};
}

std::expected<Prepared, Error> prepare(const StartupConfig& config) {
  Prepared prepared;
  if (config.library) {
    auto library = load_library(*config.library);
    if (!library) return std::unexpected(library.error());
    prepared.library = std::move(*library);
  } else {
    prepared.library = demo_library();
  }
  if (auto entries = catalog::load(config.host.catalog)) add_catalog_art(prepared.library, *entries);
  start_install_queue(prepared, config);
  if (config.lobby_fallback) {
    log.warn({{"reason", *config.lobby_fallback}}, "saved lobby (or its local build) cannot run; running the packaged lobby");
  }
  prepared.lobby = config.lobby;
  say_what_can_be_played(prepared, config);
  prepared.host_update = config.host_update;
  if (prepared.host_update) {
    if (auto resume = Resume::take(prepared.host_update->resume_file)) {
      // A party that does not read makes the whole hand-over unreadable,
      // the web server's part included.
      if (auto carry = core::read_carry(json::to_compact(resume->party))) {
        prepared.party = std::move(*carry);
        prepared.web = std::move(resume->web);
      }
    }
  }
  return prepared;
}

}  // namespace joviad::daemon
