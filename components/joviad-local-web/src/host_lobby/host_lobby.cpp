#include "joviad/local_web/host_lobby.hpp"

#include <algorithm>
#include <sys/stat.h>

#include "joviad/local_web/extract.hpp"
#include "joviad/local_web/profile_routes.hpp"
#include "joviad/local_web/state.hpp"
#include "joviad/protocol/codecs.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "platform/atomic_file.hpp"
#include "platform/read_file.hpp"

namespace joviad::local_web::host_lobby {

namespace fs = std::filesystem;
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
[[maybe_unused]] const json::RecordTable& json_record(const Selection*) { return kSelectionTable; }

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
    if (auto game = json::from_value<GameMeta>(element)) games.push_back(std::move(*game));
  }
  return games;
}

std::vector<GameMeta> choices(const fs::path& file) {
  auto games = entries(file);
  std::erase_if(games, [](const GameMeta& game) { return game.id == "lobby" || unrunnable(game).has_value(); });
  return games;
}

std::vector<GameMeta> bundled(const Paths& paths) {
  return paths.bundled_lobbies ? choices(*paths.bundled_lobbies) : std::vector<GameMeta>{};
}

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

std::optional<std::string> saved_id(const Paths& paths) {
  auto text = platform::read_file(paths.config_file, kFileLimit);
  if (!text) return std::nullopt;
  auto value = json::parse(without_bom(*text));
  if (!value || !value->is_object()) return std::nullopt;
  const auto* id = value->find("id");
  if (!id || !id->is_string()) return std::nullopt;
  return id->as_string();
}

std::optional<protocol::GameId> selected(const Paths& paths, const std::vector<GameMeta>& offered) {
  auto defaults = bundled(paths);
  std::optional<protocol::GameId> fallback;
  if (!defaults.empty()) fallback = defaults.front().id;
  auto id = saved_id(paths);
  if (!id) return fallback;
  bool offered_id = std::any_of(offered.begin(), offered.end(), [&](const GameMeta& g) { return g.id == *id; });
  return offered_id ? id : fallback;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The peer's address without its port, brackets removed.
std::string_view address_of(std::string_view peer) {
  if (peer.starts_with('[')) {
    auto end = peer.find(']');
    return end == std::string_view::npos ? peer : peer.substr(1, end - 1);
  }
  auto colon = peer.rfind(':');
  return colon == std::string_view::npos ? peer : peer.substr(0, colon);
}

Response get(const SharedState& state, net::HttpRequest& request) {
  if (!loopback_peer(request.peer)) return Response::empty(403);
  auto paths = state.with([](ServerState& s) { return s.lobby_paths; });
  if (!paths) return Response::empty(501);
  json::Array listed;
  json::Value chosen(nullptr);
  for (const auto& choice : list(*paths)) {
    if (choice.current && chosen.is_null()) chosen = choice.id;
    listed.push_back(json::Value(json::Object{{"id", choice.id}, {"title", choice.title}}));
  }
  return Response::json(200, json::to_compact(json::Value(json::Object{{"choices", std::move(listed)},
                                                                       {"selected", std::move(chosen)}})));
}

Response select(const SharedState& state, net::HttpRequest& request) {
  auto body = bounded_body<Selection>(request);
  if (!body) return std::move(body.error());
  if (!loopback_peer(request.peer) || !host_header_is_local(request)) return Response::empty(403);
  if (request.header("x-joviad-host") != "1") return Response::empty(403);
  auto paths = state.with([](ServerState& s) { return s.lobby_paths; });
  if (!paths) return Response::empty(501);
  auto saved = save(*paths, body->id);
  if (!saved) return Response::empty(500);
  return Response::empty(*saved ? 204 : 400);
}

}  // namespace

std::optional<Paths> host_paths(const platform::EnvLookup& env) {
  auto config = env("JOVIAD_LOBBY_CONFIG");
  auto local = env("JOVIAD_LOCAL_GAMES");
  if (!config || !local) return std::nullopt;
  Paths paths{*config, *local, std::nullopt};
  if (auto bundled = env("JOVIAD_BUNDLED_LOBBIES")) paths.bundled_lobbies = *bundled;
  return paths;
}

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
  for (const auto& game : offered) result.push_back({game.id, game.title, current == game.id});
  return result;
}

std::expected<bool, platform::Error> save(const Paths& paths, const protocol::GameId& id) {
  auto offered = available(paths);
  if (std::none_of(offered.begin(), offered.end(), [&](const GameMeta& g) { return g.id == id; })) return false;
  auto written = platform::replace_file(paths.config_file, json::to_compact(json::Value(json::Object{{"id", id}})));
  if (!written) return std::unexpected(written.error());
  return true;
}

bool loopback_peer(std::string_view peer) {
  auto address = address_of(peer);
  return address.starts_with("127.") || address == "::1";
}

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

void add_routes(net::Router& router, const SharedState& state) {
  router.get("/api/host/lobby", [state](net::HttpRequest& request) { return get(state, request); });
  router.post("/api/host/lobby", [state](net::HttpRequest& request) { return select(state, request); });
}

}  // namespace joviad::local_web::host_lobby
