// The background install queue.
#include <algorithm>

#include <fmt/core.h>

#include "joviad/catalog/catalog.hpp"
#include "joviad/installer/queue.hpp"
#include "log_targets.hpp"

namespace joviad::installer {
namespace {

using protocol::InstallState;

// 0: best size; 1: within min..=max; 2: the party does not fit.
int size_key(const catalog::CatalogEntry& entry, std::uint8_t n) {
  const catalog::Players& p = entry.players;
  if (p.best && *p.best == n) return 0;
  if (p.min <= n && n <= p.max) return 1;
  return 2;
}

std::string debug_list(const std::vector<catalog::Problem>& problems) {
  std::string out = "[";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : problems[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace

std::pair<PrewarmHandle, channel::Receiver<PrewarmSignal>> prewarm_channel() {
  auto [sender, receiver] = channel::unbounded<PrewarmSignal>();
  return {PrewarmHandle(std::move(sender)), std::move(receiver)};
}

std::pair<channel::Sender<protocol::InstallStatus>, channel::Receiver<protocol::InstallStatus>> progress_channel() {
  return channel::unbounded<protocol::InstallStatus>();
}

void Prewarm::report(const catalog::CatalogEntry& entry, protocol::InstallState state,
                     std::optional<std::string> label) const {
  if (progress) progress->send(protocol::InstallStatus{entry.id, entry.title, state, std::nullopt, std::move(label)});
}

void apply_signals(Prewarm& prewarm, std::optional<PrewarmSignal> pending, channel::Receiver<PrewarmSignal>* signals) {
  std::vector<std::string> bumps;
  std::optional<std::uint8_t> players;
  auto take = [&](PrewarmSignal signal) {
    if (auto* p = std::get_if<Prioritize>(&signal)) bumps.push_back(std::move(p->game));
    else if (auto* s = std::get_if<SetPlayers>(&signal)) players = s->players;
    else prewarm.playtests.push_back(std::move(std::get<InstallPlaytest>(signal)));
  };
  if (pending) take(std::move(*pending));
  if (signals)
    while (auto signal = signals->try_recv()) take(std::move(*signal));

  if (players && *players != 0 && !prewarm.queue.empty()) {
    std::uint8_t n = *players;
    std::stable_sort(prewarm.queue.begin(), prewarm.queue.end(),
                     [n](const auto& a, const auto& b) { return size_key(a, n) < size_key(b, n); });
    detail::installer_log().info({{"players", n}}, "prewarm: reordered for the party's size");
  }
  for (const auto& id : bumps) {
    if (auto failed = prewarm.failed.find(id); failed != prewarm.failed.end()) {
      prewarm.queue.push_front(std::move(failed->second));
      prewarm.failed.erase(failed);
    }
    auto found = std::find_if(prewarm.queue.begin(), prewarm.queue.end(),
                              [&](const catalog::CatalogEntry& e) { return e.id == id; });
    if (found == prewarm.queue.end()) continue;
    catalog::CatalogEntry entry = std::move(*found);
    prewarm.queue.erase(found);
    prewarm.queue.push_front(std::move(entry));
    detail::installer_log().info({{"game", id}}, "prewarm: bumped to the front of the queue");
  }
}

namespace {

std::expected<InstalledGame, InstallError> install_with(const catalog::CatalogEntry& entry,
                                                        const std::filesystem::path& install_dir,
                                                        const http::Settings& tls, const Progress& reporter) {
  auto outcome = [&]() -> std::expected<InstalledGame, InstallError> {
    const catalog::Download* download = entry.download_for(catalog::kHostPlatform);
    if (download == nullptr) return std::unexpected(InstallError::io("no download for this host"));
    std::optional<InstalledGame::Runtime> runtime;
    if (const auto& r = download->runtime) {
      auto installed = ensure_artifact(r->download(), runtime_dir(install_dir, *r), reporter, tls);
      if (!installed) return std::unexpected(installed.error());
      runtime = InstalledGame::Runtime{*installed, r->argument};
    }
    fs::path target = version_dir(install_dir, entry, *download);
    auto executable = ensure_artifact(*download, target, reporter, tls);
    if (!executable) return std::unexpected(executable.error());
    remember_entry(target, entry);
    return InstalledGame{target, *executable, runtime};
  }();
  if (outcome) reporter.report(InstallState::Installed);
  else reporter.report(InstallState::Failed, std::nullopt, outcome.error().display());
  return outcome;
}

}  // namespace

std::expected<InstalledGame, InstallError> install_reporting(const catalog::CatalogEntry& entry,
                                                             const std::filesystem::path& install_dir,
                                                             const http::Settings& tls,
                                                             const std::optional<channel::Sender<protocol::InstallStatus>>& progress,
                                                             std::stop_token stop) {
  return install_with(entry, install_dir, tls, Progress{entry.id, entry.title, progress, std::move(stop)});
}

void install_playtest(const InstallPlaytest& job, const http::Settings& tls, std::stop_token stop) {
  auto outcome = install_with(job.entry, job.root, tls,
                              Progress{job.entry.id, job.entry.title, std::nullopt, std::move(stop), job.report});
  if (job.done) job.done(std::move(outcome));
}

std::vector<PrewarmResult> run_install_queue(Prewarm prewarm, const std::filesystem::path& install_dir,
                                             const http::Settings& tls,
                                             std::optional<channel::Receiver<PrewarmSignal>> signals,
                                             std::stop_token stop) {
  std::vector<PrewarmResult> results;
  channel::Receiver<PrewarmSignal>* receiver = signals ? &*signals : nullptr;
  for (;;) {
    if (stop.stop_requested()) break;
    if (receiver) apply_signals(prewarm, std::nullopt, receiver);
    if (!prewarm.playtests.empty()) {
      InstallPlaytest job = std::move(prewarm.playtests.front());
      prewarm.playtests.pop_front();
      install_playtest(job, tls, stop);
      continue;
    }
    if (!prewarm.queue.empty()) {
      catalog::CatalogEntry entry = std::move(prewarm.queue.front());
      prewarm.queue.pop_front();
      prewarm.report(entry, InstallState::Queued);
      auto outcome = install_reporting(entry, install_dir, tls, prewarm.progress, stop);
      if (!outcome) {
        detail::installer_log().warn({{"game", entry.id}, {"error", outcome.error().display()}}, "prewarm failed");
        prewarm.failed.insert_or_assign(entry.id, entry);
      }
      results.push_back(PrewarmResult{entry.id, std::move(outcome)});
      continue;
    }
    if (receiver == nullptr) break;
    auto signal = receiver->recv(stop);
    if (!signal) break;
    apply_signals(prewarm, std::move(signal), receiver);
  }
  return results;
}

std::vector<PrewarmResult> prewarm_all_reporting(const catalog::Source& catalog,
                                                 const std::filesystem::path& install_dir, const http::Settings& tls,
                                                 std::optional<channel::Receiver<PrewarmSignal>> signals,
                                                 std::optional<channel::Sender<protocol::InstallStatus>> progress,
                                                 std::stop_token stop) {
  Prewarm prewarm;
  prewarm.progress = std::move(progress);
  if (auto loaded = catalog::load(catalog)) {
    for (auto& entry : *loaded)
      if (entry.auto_download_here() != nullptr) prewarm.queue.push_back(std::move(entry));
  } else {
    detail::installer_log().warn({{"problems", debug_list(loaded.error())}}, "catalogue invalid, skipping prewarm");
  }
  if (!prewarm.queue.empty()) {
    detail::installer_log().info({{"count", prewarm.queue.size()}}, "prewarming eligible games");
    for (const auto& entry : prewarm.queue) prewarm.report(entry, InstallState::Queued);
  }
  return run_install_queue(std::move(prewarm), install_dir, tls, std::move(signals), stop);
}

}  // namespace joviad::installer
