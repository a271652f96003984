// The routes phones and the lobby use for profiles, the local room and the
// player links.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "joviad/local_web/server/extract.hpp"
#include "joviad/local_web/server/state.hpp"
#include "net/http_server.hpp"

namespace joviad::local_web {

// The largest body these routes read: a profile with its drawn face is a few
// kilobytes; the cap keeps one request from growing the profiles and
// players.json without bound.
inline constexpr std::size_t kProfileBodyLimit = 64 * 1024;

// A JSON body within kProfileBodyLimit (413 beyond it), read as a T.
template <class T>
std::expected<T, Error> bounded_body(const net::HttpRequest& request) {
  if (request.body.size() > kProfileBodyLimit) return std::unexpected(Error{413});
  return json_body<T>(request);
}

// The code as typed, trimmed of white space and upper-cased.
std::string normalized_code(std::string_view typed);

// Registers the profile, player-link and local-room routes.
void add_profile_routes(net::Router& router, const SharedState& state);

}  // namespace joviad::local_web
