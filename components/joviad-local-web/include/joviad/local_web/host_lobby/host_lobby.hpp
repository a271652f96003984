// The host's choice of lobby program: the lobbies that come with the host
// and those installed among the local games, and the saved choice. Only the
// host machine itself may see or change it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "joviad/local_web/error.hpp"
#include "joviad/protocol/game_meta.hpp"
#include "joviad/protocol/lobby.hpp"
#include "joviad/protocol/messages/client.hpp"
#include "net/http_server.hpp"
#include "platform/data_dir.hpp"

namespace joviad::local_web {
class SharedState;
}

namespace joviad::local_web::host_lobby {

struct Paths {
  std::filesystem::path config_file;                    // JOVIAD_LOBBY_CONFIG: the saved choice
  std::filesystem::path local_games;                    // JOVIAD_LOCAL_GAMES
  std::optional<std::filesystem::path> bundled_lobbies;  // JOVIAD_BUNDLED_LOBBIES
};

// None unless both JOVIAD_LOBBY_CONFIG and JOVIAD_LOCAL_GAMES are set.
std::optional<Paths> host_paths(const platform::EnvLookup& env);

// Why the game cannot run as a lobby; none when it can.
std::optional<std::string> unrunnable(const protocol::GameMeta& game);

// The lobbies on offer (bundled first, a local build in its place, further
// local ones after), the saved one (else the first bundled one) current.
std::vector<protocol::LobbyChoice> list(const Paths& paths);

// Saves the choice (the file replaced whole); false when no lobby on offer
// has that id.
std::expected<bool, Error> save(const Paths& paths, const protocol::GameId& id);

// The peer's address without its port, brackets removed.
std::string_view address_of(std::string_view peer);
// Whether the peer address is loopback (127.0.0.0/8 or ::1).
bool loopback_peer(std::string_view peer);
// Whether the Host header names this machine by its loopback name
// (127.0.0.1 or localhost, with or without a port): a page from another
// site that had a name resolve to 127.0.0.1 sends that name instead.
bool host_header_is_local(const net::HttpRequest& request);
// A request of the television's own programs: from a loopback address and
// naming this machine by its loopback name.
bool on_this_machine(const net::HttpRequest& request);

// Shows the recovery page in the host's browser, at the web server's fixed
// port on loopback (the launcher knows the server there) (the onboarding browser
// hand-off): called by the host core when it gives up relaunching the lobby.
std::expected<void, Error> open_recovery();

// What a recovery action asks of the daemon: "retry", "resume" or "quit";
// none for any other text.
std::optional<protocol::ClientMessage> recovery_message(std::string_view action);

inline constexpr std::chrono::seconds kRecoveryLimit{5};

// Sends the message over an overlay connection of its own and waits for the
// daemon's answer, all within kRecoveryLimit: 204 when a party_state
// confirms it, 409 when refused, 502 when the daemon cannot be reached or
// the connection ends, 504 when no welcome or answer came in time.
boost::asio::awaitable<int> recover(std::string daemon_addr, std::string token, protocol::ClientMessage message);

// GET /host/lobby, GET and POST /api/host/lobby, POST /api/host/recovery.
void add_routes(net::Router& router, const SharedState& state);

}  // namespace joviad::local_web::host_lobby
