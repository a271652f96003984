// Games' phone screens on the local network: where the running game's
// screen opens, its files, and the WebSocket that relays a phone's page to
// its game through the companion hub.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "joviad/local_web/server/state.hpp"
#include "json/record.hpp"
#include "net/http_server.hpp"

namespace joviad::local_web::companion {

struct ProfileQuery {
  std::string profile{};
  std::optional<std::string> game{};
};
const json::RecordTable& json_record(const ProfileQuery*);

// Percent-encoding of a query value: letters, digits and "-._~" kept.
std::string encode(std::string_view text);

// The file `path` names inside `root`, after every link and ".." is
// resolved (a folder's index.html); none when it does not exist, is no
// regular file, or lies outside the root.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& root, std::string_view path);

// By the file's extension, compared exactly.
std::string_view content_type(const std::filesystem::path& file);

// GET /api/companion, /api/companion/ws and /play/:game/*path.
void add_routes(net::Router& router, const SharedState& state);

}  // namespace joviad::local_web::companion
