// The local web server: its start-up task and its route table.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>

#include "joviad/local_web/server/state.hpp"
#include "joviad/protocol/choices.hpp"
#include "net/http_server.hpp"

namespace boost::asio {
class io_context;
}

namespace joviad::local_web {

// The largest request body: the biggest JSON a phone sends (a profile with
// its face) is far below this.
inline constexpr std::size_t kBodyLimit = 256 * 1024;
// From the end of one answer (or the accept) until the next request is in
// whole: phones send small requests, so an idle keep-alive connection or a
// peer that trickles its request is closed after this.
inline constexpr std::chrono::seconds kRequestTime{10};

struct WebOptions {
  std::string listen = "0.0.0.0:" + std::to_string(protocol::choices::kLocalWebPort);
  // players.json; none when there is no per-user data folder for it.
  std::optional<std::filesystem::path> players_file{};
  // The remote room, when the host has one (the cloud bridge).
  std::shared_ptr<const RemoteRoom> cloud{};
};

// The web task: takes the carried hand-over in, starts the companion hub and
// the phone watcher, binds the listener, sets the base URL and serves the
// routes until the process ends. Start-up failures are logged as errors and
// end the task; the daemon goes on without a web server.
void start(boost::asio::io_context& io, SharedState state, WebOptions options = {});

// The route table over the shared state.
std::shared_ptr<net::Router> create_router(SharedState state);

// The server's limits on one peer.
net::HttpServerOptions http_options();

}  // namespace joviad::local_web
