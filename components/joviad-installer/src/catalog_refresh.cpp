#include "joviad/installer/catalog_refresh.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "download.hpp"
#include "http/client.hpp"
#include "joviad/catalog/catalog.hpp"
#include "joviad/installer/queue.hpp"
#include "log_targets.hpp"
#include "platform/atomic_file.hpp"
#include "platform/read_file.hpp"
#include "platform/thread.hpp"
#include "url/url.hpp"

namespace joviad::installer::catalog_refresh {
namespace {

namespace fs = std::filesystem;

const logging::Logger& log = detail::host_log();

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Whether the parser would have to repair `text` into a URL: white space
// or control characters (dropped or encoded) and backslashes (read as
// slashes) are not part of a valid URL.
bool needs_repair(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\';
  });
}

// Whether a host is written right after "scheme://"; the parser would take
// "https:///h" for "https://h/".
bool host_as_written(std::string_view text) {
  std::string_view rest = text.substr(text.find(':') + 1);
  return rest.starts_with("//") && !rest.substr(2).starts_with('/');
}

// Feeds are fetched over HTTPS only, and a feed URL carries no secrets. The
// parsed form is what gets fetched.
std::expected<url::Url, InstallError> check_feed_url(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed || needs_repair(text)) return std::unexpected(InstallError::other("Invalid catalog URL"));
  if (parsed->scheme() != "https" || !host_as_written(text) || parsed->host().empty() ||
      !parsed->username().empty() || !parsed->password().empty() || parsed->fragment())
    return std::unexpected(InstallError::other("Catalog feeds require HTTPS without credentials"));
  return std::move(*parsed);
}

std::expected<std::string, InstallError> fetch(const std::string& url, const http::Settings& tls,
                                               std::chrono::milliseconds time_limit) {
  long failed_status = 0;
  http::Client client(tls);
  auto response = client.perform({
      .url = url,
      .https_only = true,
      .limits = {.total = time_limit},
      .max_body = kMaxDocumentBytes,
      // An error page is not read.
      .on_head =
          [&](const http::Head& head) {
            if (head.status >= 400 && head.status <= 599) failed_status = head.status;
            return failed_status == 0;
          },
  });
  if (failed_status != 0) return std::unexpected(InstallError::other(http::status_failure(failed_status, url)));
  if (!response && response.error().kind == http::ErrorKind::too_large)
    return std::unexpected(InstallError::other("Catalog exceeds 16 MiB"));
  if (!response) return std::unexpected(InstallError::other(response.error().message));
  return std::move(response->body);
}

// Replaces `published` with `bytes` through a fresh temporary in its folder,
// so readers see the old or the new file and never a part of one.
std::expected<void, InstallError> store(const fs::path& published, std::string_view bytes) {
  if (!published.has_relative_path()) return std::unexpected(InstallError::other("Missing catalog parent"));
  fs::path folder = published.parent_path();
  std::error_code ec;
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(InstallError::other(ec.message()));
  }
  if (auto written = platform::replace_file(published, bytes); !written)
    return std::unexpected(InstallError::other(errno_text(written.error().os_code)));
  return {};
}

}  // namespace

std::expected<void, InstallError> validate(const catalog::PublishedCatalog& published) {
  if (published.schema != 1) return std::unexpected(InstallError::other("Unsupported catalog schema"));
  if (auto hosted = catalog::validate_published(published.games); !hosted) {
    std::string joined;
    for (const auto& problem : hosted.error()) {
      if (!joined.empty()) joined += "; ";
      joined += problem;
    }
    return std::unexpected(InstallError::other(std::move(joined)));
  }
  if (!catalog::is_sha256_text(published.revision) ||
      catalog::write_entries(published.games).size() > kMaxGamesBytes)
    return std::unexpected(InstallError::other("Invalid catalog revision"));
  return {};
}

std::expected<Refreshed, InstallError> refresh(const std::string& feed_url, const fs::path& published,
                                               const http::Settings& tls, std::chrono::milliseconds time_limit) {
  auto usable = check_feed_url(feed_url);
  if (!usable) return std::unexpected(usable.error());
  auto document = fetch(usable->href(), tls, time_limit);
  if (!document) return std::unexpected(document.error());
  auto catalog = catalog::read_published_bytes(*document);
  if (!catalog) return std::unexpected(InstallError::other(catalog.error().message));
  if (auto valid = validate(*catalog); !valid) return std::unexpected(valid.error());
  if (auto current = platform::read_file(published); current && *current == *document) return Refreshed::UpToDate;
  if (auto stored = store(published, *document); !stored) return std::unexpected(stored.error());
  return Refreshed::Changed;
}

void run(const Task& task, std::stop_token stop) {
  // A stop ends a fetch or a download under way too, not only the wait.
  auto tls = task.tls;
  tls.stop = stop;
  std::mutex mutex;
  std::condition_variable_any tick;
  auto next = std::chrono::steady_clock::now();
  while (true) {
    {
      std::unique_lock lock(mutex);
      tick.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    // The next tick is fixed by the schedule, not by when this one ends: a
    // long pass is followed at once by the refreshes it held up.
    next += kPeriod;
    auto outcome = refresh(task.feed_url, task.published, tls);
    if (!outcome) {
      log.warn({{"error", outcome.error().display()}}, "Keeping the offline game catalog");
    } else if (*outcome == Refreshed::Changed) {
      log.info("Published game catalog refreshed");
      prewarm_all_reporting({task.catalog_dir, task.published}, task.install_dir, tls, std::nullopt,
                            task.progress, stop);
    }
  }
}

std::jthread spawn(Task task) {
  return std::jthread([task = std::move(task)](std::stop_token stop) {
    platform::set_current_thread_name("catalog-refresh");
    run(task, stop);
  });
}

}  // namespace joviad::installer::catalog_refresh
