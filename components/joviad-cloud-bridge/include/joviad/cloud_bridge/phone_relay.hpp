// The cloud phone relay: remote players' phones showing the running game's
// phone screen through the cloud. While a game with a web phone screen runs,
// one WebSocket to the cloud carries the screen's files first (the bundle),
// then the remote phones' arrivals, messages and departures one way and the
// game's messages to them the other, through the companion hub.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "joviad/cloud_bridge/bridge.hpp"
#include "joviad/cloud_bridge/error.hpp"
#include "joviad/local_web/server/state.hpp"
#include "joviad/protocol/phone.hpp"
#include "json/value.hpp"

namespace joviad::local_web::cloud::companion {

// Bounds of the bundle and of the relay.
inline constexpr std::size_t kMaxBundleFiles = 128;
inline constexpr std::uintmax_t kMaxBundleFile = 384 * 1024;
inline constexpr std::size_t kMaxBundleBase64 = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxBundleName = 200;
inline constexpr std::size_t kMaxBundleDepth = 12;
inline constexpr std::size_t kMaxConnectionId = 64;
inline constexpr std::size_t kMaxRemotePhones = 32;
inline constexpr std::size_t kOutQueue = 128;

// Relative path ("/"-separated) to the file's bytes in padded base64.
using BundleFiles = std::map<std::string, std::string>;

// Adds the page files under `folder` (inside the canonical `root`) to
// `files` and their encoded lengths to `total`; fails with the text that
// names the first fault. Files of other types are left out.
std::optional<std::string> collect(const std::filesystem::path& root, const std::filesystem::path& folder,
                                   BundleFiles& files, std::size_t& total);

// The first frame to the cloud: {"game", "session", "title", "entry",
// "files"}, or the text that says why there is none.
std::expected<json::Value, Error> bundle(const protocol::CompanionScreen& screen, std::string_view session,
                                         std::string_view title);

// The WebSocket address of the relay under the cloud origin.
std::string relay_url(std::string_view origin);

// What the relay needs of the cloud bridge: its origin and, at each
// connection, its session token.
struct CloudLink {
  std::string origin{};
  std::function<std::optional<std::string>()> token{};
  // Between connection attempts, and between checks of the running game.
  std::chrono::milliseconds pause{2000};
  // Where the first frame's bundle is built (the process's pool for
  // blocking work); none: in place.
  boost::asio::any_io_executor blocking{};
};

// The relay task: connects while the running game has a web phone screen,
// relays, and tears down when the game or session changes. Never returns;
// logs nothing. Its tasks run on a strand of their own.
boost::asio::awaitable<void> run_link(CloudLink link, SharedState state);

// The relay of the bridge: its origin, and its session token at each
// connection. Started once with the poll loop; never returns.
boost::asio::awaitable<void> run(Bridge bridge, SharedState state);

}  // namespace joviad::local_web::cloud::companion
