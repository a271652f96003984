// The published catalog refresh: while the host runs, a catalog feed's
// document is fetched at once and then every 15 minutes, checked, and stored
// byte for byte in the published catalog file that the catalog loader lays
// over the local catalog. When the file changed, a background install pass
// runs so newly published games install without a restart. Any failure
// keeps the file as it was and is logged.
//
// Everything here blocks (HTTPS through libcurl, file work, the install
// pass); the loop runs on a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "joviad/catalog/entry.hpp"
#include "channel/channel.hpp"
#include "http/client.hpp"
#include "joviad/installer/error.hpp"
#include "joviad/protocol/vote.hpp"

namespace joviad::installer::catalog_refresh {

// The largest accepted `games` list, as compact JSON.
inline constexpr std::size_t kMaxGamesBytes = 16 * 1024 * 1024;
// The largest accepted feed document.
inline constexpr std::size_t kMaxDocumentBytes = 16 * 1024 * 1024;
inline constexpr std::chrono::seconds kPeriod{900};
// For the whole exchange: connecting, the response and the whole body.
inline constexpr std::chrono::milliseconds kTimeLimit{15'000};

// Schema 1 ("Unsupported catalog schema"), the hosted rules (their problems
// joined with "; "), a revision of exactly 64 hex digits and a games list of
// at most 16 MiB of compact JSON ("Invalid catalog revision").
std::expected<void, InstallError> validate(const catalog::PublishedCatalog& published);

enum class Refreshed { Changed, UpToDate };

// One refresh: fetches `feed_url` (HTTPS only, no credentials or fragment,
// no redirects followed, within `time_limit`), checks the document and,
// unless `published` already holds exactly these bytes, replaces it (its
// folder created when missing) through a ".catalog-<uuid>" temporary and a
// rename. The feed's peer is checked against the certificates `tls` names.
// The error's display() is the text to log; the file is then untouched.
std::expected<Refreshed, InstallError> refresh(const std::string& feed_url, const std::filesystem::path& published,
                                               const http::Settings& tls = {},
                                               std::chrono::milliseconds time_limit = kTimeLimit);

// What the refresh loop is given.
struct Task {
  std::string feed_url;               // JOVIAD_CATALOG_FEED
  std::filesystem::path published;    // JOVIAD_PUBLISHED_CATALOG, laid over the catalog folder too
  std::filesystem::path catalog_dir;  // handed to the install pass
  std::filesystem::path install_dir;  // handed to the install pass
  std::optional<channel::Sender<protocol::InstallStatus>> progress;  // the install pass's reports
  http::Settings tls{};               // the certificates the feed and the downloads are checked against
};

// Refreshes at once and then every kPeriod; ticks missed while a refresh or
// an install pass ran are caught up one after another. Logs
// "Published game catalog refreshed" and runs the install pass to its end
// after a change, and "Keeping the offline game catalog" (error) after a
// failure. Returns only once `stop` is requested.
void run(const Task& task, std::stop_token stop = {});

// Runs the loop on a thread of its own until the returned thread is
// destroyed (which stops and joins it).
std::jthread spawn(Task task);

}  // namespace joviad::installer::catalog_refresh
