/*
 * Lets the host machine's own browser choose the lobby game and send recovery actions to the
 * daemon. The choices are read from the games lists on each request, merged with local games over
 * bundled ones, and stripped of entries that could not be launched. Only the chosen id is saved,
 * and it is checked against the merged list both when saved and when read back. A recovery action
 * becomes one daemon message, and the daemon's answer becomes an HTTP status. Reading requires a
 * loopback peer; the POST routes also require a local Host header and the header that the server's
 * own pages send.
 */
#include "joviad/local_web/host_lobby/host_lobby.hpp"

#include <algorithm>
#include <sys/stat.h>

#include <fmt/core.h>

#include <boost/asio/this_coro.hpp>

#include "joviad/local_web/daemon/daemon_link.hpp"
#include "joviad/local_web/server/disk.hpp"
#include "joviad/local_web/onboarding/onboarding.hpp"
#include "joviad/local_web/profiles/profile_routes.hpp"
#include "joviad/local_web/server/extract.hpp"
#include "joviad/local_web/server/state.hpp"
#include "joviad/protocol/choices.hpp"
#include "joviad/protocol/codecs/codecs.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "local_web_files.hpp"
#include "net/on_pool.hpp"
#include "platform/atomic_file.hpp"
#include "platform/read_file.hpp"

namespace joviad::local_web::host_lobby {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using protocol::GameMeta;
using Response = net::HttpResponse;

namespace {

// A games list or selection file is small; a larger one counts as unreadable.
constexpr std::size_t kFileLimit = 4 << 20;

struct Selection {
  std::string id{};
};
constexpr json::Field kSelectionFields[] = {json::field<&Selection::id>("id", json::Presence::required)};
constexpr json::RecordTable kSelectionTable{"Selection", kSelectionFields};
// The pointer parameter only selects the table by type; its value is not used.
[[maybe_unused]] const json::RecordTable& json_record(const Selection*) { return kSelectionTable; }

struct Recovery {
  std::string action{};
};
constexpr json::Field kRecoveryFields[] = {json::field<&Recovery::action>("action", json::Presence::required)};
constexpr json::RecordTable kRecoveryTable{"Recovery", kRecoveryFields};
[[maybe_unused]] const json::RecordTable& json_record(const Recovery*) { return kRecoveryTable; }

// A UTF-8 byte order mark, which some editors write at the start of a file, is not valid JSON and
// has to go before parsing. The result is a view into the caller's text, which must outlive it.
std::string_view without_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// The list's elements that read as games; none for a missing or ill-formed file.
std::vector<GameMeta> entries(const fs::path& file) {
  std::vector<GameMeta> games;
  auto text = platform::read_file(file, kFileLimit);
  if (!text) return games;
  auto list = json::parse(without_bom(*text));
  if (!list || !list->is_array()) return games;
  for (const auto& element : list->as_array()) {
    // Elements are read one at a time, so a malformed entry drops out alone and the rest of the
    // list stays usable.
    if (auto game = json::from_value<GameMeta>(element)) games.push_back(std::move(*game));
  }
  return games;
}

// unrunnable looks at the disk, so a game whose command has been removed disappears from the
// choices at the next call without an edit to the list.
std::vector<GameMeta> choices(const fs::path& file) {
  auto games = entries(file);
  std::erase_if(games, [](const GameMeta& game) { return game.id == "lobby" || unrunnable(game).has_value(); });
  return games;
}

std::vector<GameMeta> bundled(const Paths& paths) {
  return paths.bundled_lobbies ? choices(*paths.bundled_lobbies) : std::vector<GameMeta>{};
}

// A local game replaces the bundled one of the same id in its place, and the others follow at the
// end: bundled A, B with local B, C gives A, local B, C. Keeping the place keeps the order of the
// bundled choices steady.
std::vector<GameMeta> available(const Paths& paths) {
  auto result = bundled(paths);
  for (auto& local : choices(paths.local_games)) {
    auto same = std::find_if(result.begin(), result.end(), [&](const GameMeta& g) { return g.id == local.id; });
    if (same != result.end()) {
      *same = std::move(local);
    } else {
      result.push_back(std::move(local));
    }
  }
  return result;
}

// An unreadable file, ill-formed JSON or an id that is not a string all count as no saved choice,
// so the caller uses its fallback.
std::optional<std::string> saved_id(const Paths& paths) {
  auto text = platform::read_file(paths.config_file, kFileLimit);
  if (!text) return std::nullopt;
  auto value = json::parse(without_bom(*text));
  if (!value || !value->is_object()) return std::nullopt;
  const auto* id = value->find("id");
  if (!id || !id->is_string()) return std::nullopt;
  return id->as_string();
}

// The saved id counts only while it is still offered; otherwise the first bundled lobby is
// selected. Without a runnable bundled lobby there is no fallback, so nothing is selected even if
// local games are offered.
std::optional<protocol::GameId> selected(const Paths& paths, const std::vector<GameMeta>& offered) {
  auto defaults = bundled(paths);
  std::optional<protocol::GameId> fallback;
  if (!defaults.empty()) fallback = defaults.front().id;
  auto id = saved_id(paths);
  if (!id) return fallback;
  bool offered_id = std::any_of(offered.begin(), offered.end(), [&](const GameMeta& g) { return g.id == *id; });
  return offered_id ? id : fallback;
}

// stat follows symbolic links, so a link to a folder counts as one. A failed lookup, for a missing
// path or a lack of permission, counts as no.
bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}


Response get(const SharedState& state, net::HttpRequest& request) {
  if (!loopback_peer(request.peer)) return Response::empty(403);
  auto paths = state.with([](ServerState& s) { return s.lobby_paths; });
  // Without configured paths there is no list to show, which is answered 501 rather than with an
  // empty list.
  if (!paths) return Response::empty(501);
  json::Array listed;
  json::Value chosen(nullptr);
  for (const auto& choice : list(*paths)) {
    // Only the first choice marked current is reported, since entries that share an id would each
    // be marked.
    if (choice.current && chosen.is_null()) chosen = choice.id;
    listed.push_back(json::Value(json::Object{{"id", choice.id}, {"title", choice.title}}));
  }
  return Response::json(200, json::to_compact(json::Value(json::Object{{"choices", std::move(listed)},
                                                                       {"selected", std::move(chosen)}})));
}

Response page(net::HttpRequest& request) {
  if (!loopback_peer(request.peer)) return Response::empty(403);
  Response response;
  response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  auto bytes = local_web_files::find("host_lobby.html");
  response.static_body = bytes ? *bytes : std::string_view{};
  return response;
}

// A POST from this machine's own browser: a loopback peer naming this
// machine by its loopback name (a page of another site whose name resolves
// here sends that name instead), with the header only this server's pages send.
bool host_only_post(const net::HttpRequest& request) {
  return loopback_peer(request.peer) && host_header_is_local(request) && request.header("x-joviad-host") == "1";
}

asio::awaitable<Response> recover_route(SharedState state, net::HttpRequest& request) {
  auto body = bounded_body<Recovery>(request);
  if (!body) co_return body.error().answer();
  if (!host_only_post(request)) co_return Response::empty(403);
  // The action is translated before the daemon is contacted, so an unknown one costs no connection
  // and gets 400.
  auto message = recovery_message(body->action);
  if (!message) co_return Response::empty(400);
  // The pair holds copies, so nothing in ServerState is referred to while the coroutine is
  // suspended.
  auto [addr, token] = state.with([](ServerState& s) { return std::pair(s.daemon_addr, s.daemon_token); });
  const int status = co_await recover(std::move(addr), std::move(token), std::move(*message));
  co_return Response::empty(status);
}

// The choice is saved on the blocking executor: the file is synced to disk.
asio::awaitable<Response> select(SharedState state, net::HttpRequest& request) {
  auto body = bounded_body<Selection>(request);
  if (!body) co_return body.error().answer();
  if (!host_only_post(request)) co_return Response::empty(403);
  auto [paths, blocking] = state.with([](ServerState& s) { return std::pair(s.lobby_paths, s.dev.blocking); });
  if (!paths) co_return Response::empty(501);
  // Capturing by reference works because paths and body live in this coroutine's frame, which
  // stays suspended until the save has finished.
  auto saved = co_await net::on_pool(blocking, [&paths, &body] { return save(*paths, body->id); });
  // The two layers of the result differ: an error means that the file could not be written (500),
  // while false means that the id was not among the choices (400).
  if (!saved) co_return Response::empty(500);
  co_return Response::empty(*saved ? 204 : 400);
}

}  // namespace

// The config file and the local games list are needed together; if either is unset there are no
// paths at all. The bundled list is optional.
std::optional<Paths> host_paths(const platform::EnvLookup& env) {
  auto config = env("JOVIAD_LOBBY_CONFIG");
  auto local = env("JOVIAD_LOCAL_GAMES");
  if (!config || !local) return std::nullopt;
  Paths paths{*config, *local, std::nullopt};
  if (auto bundled = env("JOVIAD_BUNDLED_LOBBIES")) paths.bundled_lobbies = *bundled;
  return paths;
}

// Returns the reason a game cannot serve as a lobby, or nothing when it passes. The command and
// any working folder must be absolute, since a relative path would depend on the folder this
// process happens to run in: "bin/lobby" is turned down, "/opt/lobby/run" goes on to the file
// check.
std::optional<std::string> unrunnable(const GameMeta& game) {
  if (!game.launch) return "it has no launch command";
  const auto& launch = *game.launch;
  auto api = launch.env.find("JOVIAD_LOBBY_API");
  if (api == launch.env.end() || api->second != "1") return "its launch env lacks JOVIAD_LOBBY_API=1";
  if (!fs::path(launch.command).is_absolute()) return "its command " + launch.command + " is not an absolute path";
  if (!is_regular(launch.command)) return "its command " + launch.command + " is not a file";
  if (launch.cwd && (!fs::path(*launch.cwd).is_absolute() || !is_dir(*launch.cwd))) {
    return "its working folder " + *launch.cwd + " is not a folder";
  }
  return std::nullopt;
}

std::vector<protocol::LobbyChoice> list(const Paths& paths) {
  auto offered = available(paths);
  auto current = selected(paths, offered);
  std::vector<protocol::LobbyChoice> result;
  // An empty optional equals no id, so without a selection no choice is marked current.
  for (const auto& game : offered) result.push_back({game.id, game.title, current == game.id});
  return result;
}

std::expected<bool, Error> save(const Paths& paths, const protocol::GameId& id) {
  auto offered = available(paths);
  // An id that is not offered gives false and leaves the saved file untouched.
  if (std::none_of(offered.begin(), offered.end(), [&](const GameMeta& g) { return g.id == id; })) return false;
  auto written = platform::replace_file(paths.config_file, json::to_compact(json::Value(json::Object{{"id", id}})));
  if (!written) return std::unexpected(Error::from_platform(written.error()));
  return true;
}

std::string_view address_of(std::string_view peer) {
  if (peer.starts_with('[')) {
    auto end = peer.find(']');
    return end == std::string_view::npos ? peer : peer.substr(1, end - 1);
  }
  auto colon = peer.rfind(':');
  return colon == std::string_view::npos ? peer : peer.substr(0, colon);
}

bool loopback_peer(std::string_view peer) {
  auto address = address_of(peer);
  return address.starts_with("127.") || address == "::1";
}

bool on_this_machine(const net::HttpRequest& request) {
  return loopback_peer(request.peer) && host_header_is_local(request);
}

// The name must match exactly once the port is removed: "localhost:8080" and plain "localhost"
// pass, while "localhost:" fails for its empty port and "localhost.example" for its name. A
// request without a Host header fails as well.
bool host_header_is_local(const net::HttpRequest& request) {
  auto host = request.header("host");
  if (!host) return false;
  std::string_view name = *host;
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
    auto port = name.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    name = name.substr(0, colon);
  }
  return name == "127.0.0.1" || name == "localhost";
}

std::expected<void, Error> open_recovery() {
  return onboarding::open_browser(
      fmt::format("http://127.0.0.1:{}/host/lobby?recovery=1", protocol::choices::kLocalWebPort));
}

std::optional<protocol::ClientMessage> recovery_message(std::string_view action) {
  if (action == "retry") return protocol::ClientMessage(protocol::client::RetryLobby{});
  if (action == "resume") return protocol::ClientMessage(protocol::client::CloseOverlay{});
  if (action == "quit") return protocol::ClientMessage(protocol::client::QuitParty{});
  return std::nullopt;
}

// Returns an HTTP status: 204 when the daemon answers with a party_state, 409 when it answers with
// an error, 504 when the time runs out, 502 when the connection breaks, and the link's own status
// when connecting fails.
asio::awaitable<int> recover(std::string daemon_addr, std::string token, protocol::ClientMessage message) {
  const auto start = Clock::now();
  auto link = co_await daemon::connect_to(std::move(daemon_addr), std::move(token));
  if (!link) co_return link.error().status;
  auto& socket = *link->socket;
  const auto left = kRecoveryLimit - (Clock::now() - start);
  if (left <= Clock::duration::zero()) co_return 504;
  daemon::Deadline deadline(co_await asio::this_coro::executor, socket, left);
  // An expired deadline also shows up as a failed send, so it is asked first to tell a timeout
  // from a broken connection.
  if (!(co_await daemon::send(socket, message))) co_return deadline.passed() ? 504 : 502;
  bool refused = false;
  daemon::Matcher matcher = [&](protocol::ServerMessage& answer) {
    if (std::holds_alternative<protocol::server::Error>(answer)) return refused = true;
    return std::holds_alternative<protocol::server::PartyState>(answer);
  };
  auto read = co_await daemon::read_matching(socket, std::move(matcher));
  // Checked before the read result, which after a timeout would look like an ordinary connection
  // failure and be answered 502.
  if (deadline.passed()) co_return 504;
  if (!read) co_return 502;
  co_await daemon::close(socket);
  co_return refused ? 409 : 204;
}

void add_routes(net::Router& router, const SharedState& state) {
  router.get("/host/lobby", page);
  // The handlers hold their own copy of the shared state because they run long after this call and
  // its reference have ended.
  router.get("/api/host/lobby", [state](net::HttpRequest& request) { return get(state, request); });
  router.post("/api/host/lobby", [state](net::HttpRequest& request) { return select(state, request); });
  router.post("/api/host/recovery", [state](net::HttpRequest& request) { return recover_route(state, request); });
}

}  // namespace joviad::local_web::host_lobby
