// The background install queue: installs the catalog's games for this host
// one at a time, reporting each step on a progress channel, while the host
// moves a wanted game to the front (Prioritize) or reorders the queue for
// the party's size (SetPlayers). A game whose install fails waits aside and
// is tried again only when it is prioritized.
//
// A run is one blocking call (prewarm_all_reporting) on a thread of the
// caller's choosing; signals reach it only through its signal channel, and
// are applied between installs and while it waits on an empty queue.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "joviad/catalog/catalog.hpp"
#include "joviad/catalog/entry.hpp"
#include "joviad/installer/artifact.hpp"
#include "channel/channel.hpp"
#include "joviad/installer/folders.hpp"

namespace joviad::installer {

struct Prioritize {
  std::string game;
};
struct SetPlayers {
  std::uint8_t players = 0;
};
using PrewarmSignal = std::variant<Prioritize, SetPlayers>;

// The host's sending side of a run's signals; dropping every copy closes
// the channel. Sends never wait and never fail (dropped once the run ended).
class PrewarmHandle {
 public:
  explicit PrewarmHandle(channel::Sender<PrewarmSignal> sender) : sender_(std::move(sender)) {}
  void prioritize(std::string game) const { sender_.send(Prioritize{std::move(game)}); }
  void set_players(std::uint8_t players) const { sender_.send(SetPlayers{players}); }

 private:
  channel::Sender<PrewarmSignal> sender_;
};

std::pair<PrewarmHandle, channel::Receiver<PrewarmSignal>> prewarm_channel();
std::pair<channel::Sender<protocol::InstallStatus>, channel::Receiver<protocol::InstallStatus>> progress_channel();

// The outcome of one install attempt.
struct PrewarmResult {
  std::string game;
  std::expected<InstalledGame, InstallError> outcome;
};

// The state of one run.
struct Prewarm {
  std::deque<catalog::CatalogEntry> queue;            // the front is installed next
  std::map<std::string, catalog::CatalogEntry> failed;  // by id; never also in `queue`
  std::optional<channel::Sender<protocol::InstallStatus>> progress;

  // Sends {entry id, entry title, state, no percent, label} when `progress` is set.
  void report(const catalog::CatalogEntry& entry, protocol::InstallState state,
              std::optional<std::string> label = std::nullopt) const;
};

// Applies `pending` (when given) and every signal waiting in `signals`,
// without waiting: the last party size of the batch reorders the queue
// (best == n first, then min <= n <= max, then the rest; stable), then each
// prioritized id, in arrival order, is moved to the front (taken back from
// `failed` when it failed before).
void apply_signals(Prewarm& prewarm, std::optional<PrewarmSignal> pending, channel::Receiver<PrewarmSignal>* signals);

// Installs one entry's runtime (when it names one) and build for this host,
// stores its entry file and reports installed or failed. Downloads trust
// the certificates `tls` names.
std::expected<InstalledGame, InstallError> install_reporting(const catalog::CatalogEntry& entry,
                                                             const std::filesystem::path& install_dir,
                                                             const http::Settings& tls,
                                                             const std::optional<channel::Sender<protocol::InstallStatus>>& progress,
                                                             std::stop_token stop = {});

// A playtest build: installed as install_reporting installs, under the
// playtest root `root` (<root>/<id>/<build>, its runtime in <root>/.runtimes).
std::expected<InstalledGame, InstallError> ensure_playtest_installed(
    const catalog::CatalogEntry& entry, const std::filesystem::path& root, const http::Settings& tls,
    const std::optional<channel::Sender<protocol::InstallStatus>>& progress);

// Runs the queue over the catalog's games (its folder with the published
// catalog laid over it) to its end and returns the attempts in the order
// they were made. With failed games left and a signal receiver, waits for
// signals until the channel closes. A requested `stop` ends the run before
// the next install and ends the download in progress.
std::vector<PrewarmResult> prewarm_all_reporting(const catalog::Source& catalog,
                                                 const std::filesystem::path& install_dir, const http::Settings& tls,
                                                 std::optional<channel::Receiver<PrewarmSignal>> signals,
                                                 std::optional<channel::Sender<protocol::InstallStatus>> progress,
                                                 std::stop_token stop = {});

}  // namespace joviad::installer
