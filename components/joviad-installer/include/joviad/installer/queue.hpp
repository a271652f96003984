// The background install queue: installs the catalog's games for this host
// one at a time, reporting each step on a progress channel, while the host
// moves a wanted game to the front (Prioritize) or reorders the queue for
// the party's size (SetPlayers). A game whose install fails waits aside and
// is tried again only when it is prioritized. The playtest builds the host
// is offered are installed on the same queue (InstallPlaytest), each before
// the next catalog game.
//
// A run is one blocking call (prewarm_all_reporting, run_install_queue) on a
// thread of the caller's choosing; signals reach it only through its signal
// channel, and are applied between installs and while it waits on an empty
// queue.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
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
// A playtest build to install under `root` (<root>/<id>/<build>, its
// runtime in <root>/.runtimes) as install_reporting installs: `report` gets
// each of its reports and then `done` its outcome, both on the queue's
// thread, so neither may wait.
struct InstallPlaytest {
  catalog::CatalogEntry entry;
  std::filesystem::path root;
  std::function<void(protocol::InstallStatus)> report;
  std::function<void(std::expected<InstalledGame, InstallError>)> done;
};
using PrewarmSignal = std::variant<Prioritize, SetPlayers, InstallPlaytest>;

// The host's sending side of a run's signals; dropping every copy closes
// the channel. Sends never wait and never fail (dropped once the run ended).
class PrewarmHandle {
 public:
  explicit PrewarmHandle(channel::Sender<PrewarmSignal> sender) : sender_(std::move(sender)) {}
  void prioritize(std::string game) const { sender_.send(Prioritize{std::move(game)}); }
  void set_players(std::uint8_t players) const { sender_.send(SetPlayers{players}); }
  void install_playtest(InstallPlaytest job) const { sender_.send(std::move(job)); }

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
  std::deque<InstallPlaytest> playtests;  // installed first, in arrival order

  // Sends {entry id, entry title, state, no percent, label} when `progress` is set.
  void report(const catalog::CatalogEntry& entry, protocol::InstallState state,
              std::optional<std::string> label = std::nullopt) const;
};

// Applies `pending` (when given) and every signal waiting in `signals`,
// without waiting: the last party size of the batch reorders the queue
// (best == n first, then min <= n <= max, then the rest; stable), then each
// prioritized id, in arrival order, is moved to the front (taken back from
// `failed` when it failed before). Playtest installs join `playtests`.
void apply_signals(Prewarm& prewarm, std::optional<PrewarmSignal> pending, channel::Receiver<PrewarmSignal>* signals);

// Installs one entry's runtime (when it names one) and build for this host,
// stores its entry file and reports installed or failed. Downloads trust
// the certificates `tls` names.
std::expected<InstalledGame, InstallError> install_reporting(const catalog::CatalogEntry& entry,
                                                             const std::filesystem::path& install_dir,
                                                             const http::Settings& tls,
                                                             const std::optional<channel::Sender<protocol::InstallStatus>>& progress,
                                                             std::stop_token stop = {});

// Installs the playtest build `job` names, as the queue does: its reports go
// to job.report, then its outcome to job.done. A requested `stop` ends the
// download in progress (a failed install).
void install_playtest(const InstallPlaytest& job, const http::Settings& tls, std::stop_token stop = {});

// Runs the queue `prewarm` holds to its end and returns the attempts at its
// catalog games in the order they were made. With a signal receiver, it
// then waits for signals (a playtest, a failed game prioritized) until the
// channel closes. A requested `stop` ends the run before the next install
// and ends the download in progress.
std::vector<PrewarmResult> run_install_queue(Prewarm prewarm, const std::filesystem::path& install_dir,
                                             const http::Settings& tls,
                                             std::optional<channel::Receiver<PrewarmSignal>> signals,
                                             std::stop_token stop = {});

// run_install_queue over the catalog's games (its folder with the published
// catalog laid over it), each reported queued first; an invalid catalog
// queues none.
std::vector<PrewarmResult> prewarm_all_reporting(const catalog::Source& catalog,
                                                 const std::filesystem::path& install_dir, const http::Settings& tls,
                                                 std::optional<channel::Receiver<PrewarmSignal>> signals,
                                                 std::optional<channel::Sender<protocol::InstallStatus>> progress,
                                                 std::stop_token stop = {});

}  // namespace joviad::installer
