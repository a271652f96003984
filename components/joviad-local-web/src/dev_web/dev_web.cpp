/*
 * Serves web pages, scripts and styles straight from development folders, in front of the ordinary
 * handlers. assets wraps layer, which tries the catalog folder, then the web folder, and then
 * passes the request on. An empty optional means the path is not one of theirs, while a known path
 * whose file cannot be read is answered with 404 and goes no further. File names come from fixed
 * tables or literals, so request text never becomes part of a path on disk.
 */
#include "joviad/local_web/dev_web/dev_web.hpp"

#include <array>
#include <exception>

#include "json/read.hpp"
#include "json/write.hpp"
#include "joviad/local_web/server/web_log.hpp"
#include "net/on_pool.hpp"
#include "platform/read_file.hpp"
#include "platform/utf8.hpp"

namespace joviad::local_web::dev_web {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kScript = "text/javascript";
constexpr std::string_view kStyle = "text/css";

// The names that asset() accepts, each with the type it is sent as. A file in the web folder that
// is not listed here, or named in from_web or studio, is not served.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kReplaceable{{
    {"dev.js", kScript},
    {"jsQR.js", kScript},
    {"shell.js", kScript},
    {"studio.js", kScript},
    {"storage.js", kScript},
    {"account.js", kScript},
    {"catalog.js", kScript},
    {"qr-scanner.js", kScript},
    {"site.css", kStyle},
    {"studio.css", kStyle},
    {"account.css", kStyle},
    {"marketing.css", kStyle},
    {"icon.svg", "image/svg+xml"},
    {"favicon.ico", "image/x-icon"},
    {"apple-touch-icon.png", "image/png"},
}};

// Unlike the entries above, the requested path and the name on disk are kept apart because they
// can differ: /catalog/hls.js is read from hls.light.min.js.
struct CatalogFile {
  std::string_view path;
  std::string_view name;
  std::string_view content_type;
};

constexpr std::array kCatalogFiles{
    CatalogFile{"/catalog/app.js", "app.js", kScript},
    CatalogFile{"/catalog/hls.js", "hls.light.min.js", kScript},
    CatalogFile{"/catalog/model.mjs", "model.mjs", kScript},
    CatalogFile{"/catalog/style.css", "style.css", kStyle},
};

using ReadResult = std::expected<std::string, platform::Error>;

// The file's bytes, read on the blocking executor when there is one.
asio::awaitable<ReadResult> read(const Folders& folders, std::filesystem::path path) {
  // The job owns its path, since it may run on another thread.
  auto job = [path = std::move(path)] { return platform::read_file(path); };
  try {
    co_return co_await net::on_pool(folders.blocking, std::move(job));
  } catch (const std::exception&) {
    // An exception from the job becomes an ordinary read error, so callers have one kind of
    // failure to handle.
    co_return std::unexpected(platform::Error{platform::ErrorKind::os, 0, "background task failed"});
  }
}

net::HttpResponse unavailable() { return net::HttpResponse::text(404, "Development web file unavailable"); }

std::string mark_local(std::string page) {
  constexpr std::string_view kFrom = R"(class="discovery-page")";
  constexpr std::string_view kTo = R"(class="discovery-page" data-local="true")";
  // The replacement begins with the very text being searched for, so the search resumes behind it.
  // A match at 100 becomes 40 characters long and the next search starts at 140; starting at 100
  // again would find the same place forever.
  for (auto at = page.find(kFrom); at != std::string::npos; at = page.find(kFrom, at + kTo.size())) {
    page.replace(at, kFrom.size(), kTo);
  }
  return page;
}

// foss.json's elements, then commercial.json's; a list that cannot be read
// or is no array is left out.
asio::awaitable<net::HttpResponse> catalog_lists(const Folders& folders) {
  json::Array all;
  for (const char* name : {"foss.json", "commercial.json"}) {
    auto bytes = co_await read(folders, *folders.catalog / name);
    // Each list is optional on its own. If both are left out the answer is still 200, with an
    // empty array.
    if (!bytes) continue;
    auto list = json::parse(*bytes);
    if (!list || !list->is_array()) continue;
    for (auto& element : list->as_array()) all.push_back(std::move(element));
  }
  co_return net::HttpResponse::json(200, json::to_compact(json::Value(std::move(all))));
}

// Needs folders.catalog to be set, which layer checks before calling.
asio::awaitable<std::optional<net::HttpResponse>> from_catalog(const Folders& folders, std::string_view path) {
  const auto& folder = *folders.catalog;
  if (path == "/catalog" || path == "/catalog.html") {
    auto page = co_await read(folders, folder / "index.html");
    // Only a page that is valid UTF-8 is marked as local. Otherwise the call below reads the file
    // again and sends its bytes unmarked, or logs the failure and answers 404.
    if (page && platform::utf8::is_valid(*page)) {
      auto response = net::HttpResponse::with_body(200, std::string(kHtml), mark_local(std::move(*page)));
      response.header("cache-control", "no-store");
      co_return response;
    }
    co_return co_await file(folders, folder, "index.html", std::string(kHtml));
  }
  for (const auto& entry : kCatalogFiles) {
    if (entry.path == path) {
      co_return co_await file(folders, folder, std::string(entry.name), std::string(entry.content_type));
    }
  }
  if (path == "/v1/catalog") co_return co_await catalog_lists(folders);
  co_return std::nullopt;
}

asio::awaitable<std::optional<net::HttpResponse>> from_web(const Folders& folders, std::string_view path) {
  const auto& folder = *folders.web;
  if (path == "/" || path == "/index.html") co_return co_await file(folders, folder, "index.html", std::string(kHtml));
  if (path == "/dev.html") co_return co_await file(folders, folder, "dev.html", std::string(kHtml));
  // The fixed pages come first; every other path has to reduce to a name in kReplaceable.
  if (auto named = asset(path)) {
    co_return co_await file(folders, folder, std::string(named->first), std::string(named->second));
  }
  co_return std::nullopt;
}

asio::awaitable<net::HttpResponse> layer(const Folders& folders, net::HttpRequest& request,
                                         const net::HttpNext& next) {
  if (folders.catalog) {
    if (auto answer = co_await from_catalog(folders, request.path)) co_return std::move(*answer);
  }
  if (folders.web) {
    if (auto answer = co_await from_web(folders, request.path)) co_return std::move(*answer);
  }
  co_return co_await next(request);
}

}  // namespace

// Reduces a path to a bare name and looks it up: /web/site.css, /assets/site.css and /site.css all
// give site.css. The views returned point into the static table, not into path, so they stay valid
// after the request is gone.
std::optional<std::pair<std::string_view, std::string_view>> asset(std::string_view path) {
  std::string_view name;
  if (path.starts_with("/web/")) {
    name = path.substr(5);
  } else if (path.starts_with("/assets/")) {
    name = path.substr(8);
  } else {
    // A path of slashes alone, or an empty one, makes the search return npos. Capping it at the
    // size gives an empty name, which matches nothing, where substr(npos) would throw.
    name = path.substr(std::min(path.find_first_not_of('/'), path.size()));
  }
  for (const auto& entry : kReplaceable) {
    if (entry.first == name) return entry;
  }
  return std::nullopt;
}

asio::awaitable<net::HttpResponse> file(const Folders& folders, std::filesystem::path folder, std::string name,
                                        std::string content_type) {
  auto bytes = co_await read(folders, folder / name);
  if (!bytes) {
    // The log gets the reason and the name, while the client sees only the fixed text.
    web_log().warn({{"error", bytes.error().message}, {"name", name}}, "Development web file unavailable");
    co_return unavailable();
  }
  auto response = net::HttpResponse::with_body(200, std::move(content_type), std::move(*bytes));
  // Keeps browsers from storing the file, so an edit shows on the next load.
  response.header("cache-control", "no-store");
  co_return response;
}

// An empty result means no web folder is set, and the caller has to find the page elsewhere. With
// a folder set, an unreadable studio.html gives the 404 instead.
asio::awaitable<std::optional<net::HttpResponse>> studio(const Folders& folders) {
  if (!folders.web) co_return std::nullopt;
  co_return co_await file(folders, *folders.web, "studio.html", std::string(kHtml));
}

net::HttpLayer assets(Folders folders) {
  return [folders = std::move(folders)](net::HttpRequest& request,
                                        const net::HttpNext& next) -> asio::awaitable<net::HttpResponse> {
    // The awaitable refers to the folders held in this closure, so the layer must stay alive until
    // the answers it has begun are finished.
    return layer(folders, request, next);
  };
}

}  // namespace joviad::local_web::dev_web
