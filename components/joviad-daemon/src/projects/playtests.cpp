/*
 * Installs a test build offered for a game and puts it on the shelf once the install ends.
 * start_playtest checks the offer, records its build in playtest_builds and hands a job to the
 * installer; the job's callbacks post back to the shared state, where finish_install adds the
 * game. That record ties the two halves together: a result counts only while its build is still
 * the recorded one. Games this machine registers itself are left alone.
 */
#include "joviad/daemon/projects/playtests.hpp"

#include <algorithm>

#include "files.hpp"
#include "joviad/catalog/catalog.hpp"
#include "joviad/daemon/host/install_pump.hpp"
#include "joviad/daemon/library.hpp"
#include "joviad/installer/folders.hpp"
#include "joviad/installer/queue.hpp"
#include "log_targets.hpp"

namespace joviad::daemon {

namespace {

const logging::Logger& log = daemon_log();
using namespace std::chrono_literals;

// How long a failed build is left alone. No timer runs here: the next offer after this time starts
// the install again.
constexpr auto kRetryAfter = 60s;

void warn_invalid(const std::string& error) {
  log.warn({{"error", error}}, "ignoring a playtest with an invalid catalogue entry");
}

// Changes ASCII letters only, so two spellings of one hash, such as "AB12" and "ab12", compare
// equal as builds.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

// The end of one install, with the shared state held: the shelf gets the
// build unless another build was offered since, or the game became this
// machine's own.
void finish_install(Shared& shared, const catalog::CatalogEntry& entry, const std::string& build,
                    const std::expected<installer::InstalledGame, installer::InstallError>& outcome) {
  const GameId& game = entry.id;
  auto recorded = shared.playtest_builds.find(game);
  // If build B was offered while A was installing, the record already holds B and the result of A
  // is dropped here.
  if (recorded == shared.playtest_builds.end() || recorded->second.build != build) return;
  // Asked again because the game may have been registered while the install was running.
  if (registered_locally(shared, game)) return;
  if (!outcome) {
    log.warn({{"game", game}, {"error", outcome.error().display()}}, "playtest install failed");
    recorded->second.failed_at = shared.now();
    return;
  }
  auto meta = with_catalog_art(installer::game_meta(entry, *outcome), shared.seams.settings.catalog);
  log.info({{"game", game}}, "playtest build joined the shelf");
  // The launch spec is copied out first, because the dispatch below moves meta away.
  if (meta.launch) shared.processes.launch_specs[game] = *meta.launch;
  shared.dispatch([&](core::Joviad& night) { return night.add_to_library(std::move(meta)); });
}

// The install, for the install queue: its reports and then its result are
// posted from the queue's thread, so every report reaches the night, in
// order, before the result does.
installer::InstallPlaytest install_job(SharedPoster post, catalog::CatalogEntry entry, std::string build,
                                       const HostSettings& settings) {
  // Playtests get a root of their own below install_dir. A launch folder in there does not count
  // as local in registered_locally, so a newer build can still replace an installed one.
  installer::InstallPlaytest job{.entry = entry, .root = settings.install_dir / ".playtests", .report = {}, .done = {}};
  job.report = [post](protocol::InstallStatus status) {
    post([status = std::move(status)](Shared& shared) mutable { forward_install_progress(shared, std::move(status)); });
  };
  job.done = [post, entry = std::move(entry),
              build = std::move(build)](std::expected<installer::InstalledGame, installer::InstallError> outcome) {
    post([entry, build, outcome = std::move(outcome)](Shared& shared) { finish_install(shared, entry, build, outcome); });
  };
  return job;
}

}  // namespace

// A launch spec without a working folder, or with one outside install_dir, belongs to the machine.
// No spec at all, or a folder inside install_dir, does not.
bool registered_locally(const Shared& shared, const GameId& game) {
  auto spec = shared.processes.launch_specs.find(game);
  if (spec == shared.processes.launch_specs.end()) return false;
  if (!spec->second.cwd) return true;
  return !path_within(*spec->second.cwd, shared.seams.settings.install_dir);
}

void start_playtest(Shared& shared, protocol::Playtest playtest, const PlaytestInstaller& install) {
  if (playtest.entry.is_object()) {
    auto& members = playtest.entry.as_object();
    // These four members are removed before the entry is read, so nothing the offer says in them
    // reaches the parsed entry.
    std::erase_if(members, [](const auto& member) {
      return member.key == "artifact_hashes" || member.key == "platforms" || member.key == "origin" ||
             member.key == "entry_source";
    });
  }
  auto entry = catalog::read_entry_value(playtest.entry);
  if (!entry) return warn_invalid(entry.error().message);
  if (auto problems = catalog::validate_paths(*entry); !problems.empty()) return warn_invalid(problems.front());
  const GameId game = entry->id;
  // The lobby is not replaced by a playtest, whether it goes by the fixed id or by the one in the
  // shared state.
  if (game == "lobby" || (shared.lobby.game && game == *shared.lobby.game)) return;
  if (shared.seams.settings.local_shelf) return;
  if (registered_locally(shared, game)) {
    // emplace adds a record only if the game has none, which keeps this message from being
    // repeated with every offer.
    if (shared.playtest_builds.emplace(game, PlaytestBuild{}).second) {
      log.info({{"game", game}}, "playtest build ignored: this machine registers the game itself");
    }
    return;
  }
  const catalog::Download* download = entry->auto_download_here();
  if (!download) return;
  std::string build = lower(download->sha256);
  if (auto known = shared.playtest_builds.find(game);
      known != shared.playtest_builds.end() && known->second.build == build) {
    // Without failed_at the same build is under way or done, so there is nothing to do. After a
    // failure, an offer 59 seconds later is ignored and one at 60 seconds goes through.
    if (!known->second.failed_at || shared.now() - *known->second.failed_at < kRetryAfter) return;
  }
  // Recorded before the install starts, so that finish_install finds it. Overwriting also clears
  // an earlier failure and makes the result of an older build stale.
  shared.playtest_builds[game] = PlaytestBuild{build, std::nullopt};

  auto version = playtest.versions.find(std::string(catalog::kHostPlatform));
  // With version "1.4" for this platform the line reads "Test build 1.4, newer than the store
  // version".
  entry->tagline = version == playtest.versions.end()
                       ? "Test build, newer than the store version"
                       : "Test build " + version->second + ", newer than the store version";
  log.info({{"game", game}}, "installing a playtest build");
  if (!shared.poster) return;  // a host core without a runtime installs nothing
  install(install_job(shared.poster, std::move(*entry), std::move(build), shared.seams.settings));
}

}  // namespace joviad::daemon
