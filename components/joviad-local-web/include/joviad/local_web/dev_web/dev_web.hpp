// Developer mode: folders on disk that stand in for the built-in web files
// (JOVIAD_DEV_WEB_DIR) and serve a development copy of the catalog pages
// (JOVIAD_DEV_CATALOG_DIR), read again on every request and never cached.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/http_server.hpp"

namespace joviad::local_web::dev_web {

struct Folders {
  std::optional<std::filesystem::path> web{};      // JOVIAD_DEV_WEB_DIR
  std::optional<std::filesystem::path> catalog{};  // JOVIAD_DEV_CATALOG_DIR
  // Where files are read, so a request's task only waits; none: in place.
  boost::asio::any_io_executor blocking{};
};

// The replaceable web app file a request path names ("/web/x", "/assets/x"
// or "/x"), with its content type; none for any other name.
std::optional<std::pair<std::string_view, std::string_view>> asset(std::string_view path);

// The file `name` of `folder`: 200 with "cache-control: no-store", or 404
// "Development web file unavailable" (logged as a warning).
boost::asio::awaitable<net::HttpResponse> file(const Folders& folders, std::filesystem::path folder,
                                               std::string name, std::string content_type);

// The phone web app page from the web folder; none outside developer mode.
boost::asio::awaitable<std::optional<net::HttpResponse>> studio(const Folders& folders);

// The layer in front of every route: answers the development catalog paths
// and the replaceable files from their folders, hands everything else on.
net::HttpLayer assets(Folders folders);

}  // namespace joviad::local_web::dev_web
