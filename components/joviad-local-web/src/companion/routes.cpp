#include "joviad/local_web/companion.hpp"

// GCC 12 takes Asio's coroutine frame allocator for a mismatched pair of
// new and delete in this file's frames; it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <exception>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "joviad/local_web/extract.hpp"
#include "joviad/local_web/hub.hpp"
#include "joviad/protocol/codecs.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "net/origin.hpp"
#include "platform/read_file.hpp"
#include "platform/utf8.hpp"

namespace joviad::local_web::companion {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Response = net::HttpResponse;

namespace {

// One message a phone's page may send; a larger one ends its connection.
constexpr std::size_t kPhoneMessageLimit = 16 * 1024;
// The largest file a screen's folder may hand out.
constexpr std::size_t kFileLimit = 64 << 20;

constexpr json::Field kQueryFields[] = {
    json::field<&ProfileQuery::profile>("profile", json::Presence::required),
    json::field<&ProfileQuery::game>("game"),
};
constexpr json::RecordTable kQueryTable{"ProfileQuery", kQueryFields};

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"woff2", "font/woff2"},
    {"apk", "application/vnd.android.package-archive"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"mp3", "audio/mpeg"},
}};

// The hub, and the player the profile is bound to.
std::pair<Hub, std::optional<protocol::PlayerId>> hub_and_player(const SharedState& state, const std::string& profile) {
  return state.with([&](ServerState& s) {
    auto bound = s.bindings.find(profile);
    return std::pair(s.hub, bound == s.bindings.end() ? std::nullopt : std::optional(bound->second));
  });
}

json::Value app_of(const protocol::CompanionScreen& screen) {
  if (!screen.app) return nullptr;
  const auto& app = *screen.app;
  json::Value download(nullptr);
  if (app.download) {
    download = app.download->size() >= 8 && app.download->starts_with("https://")
                   ? *app.download
                   : "/play/" + screen.game + "/" + *app.download;
  }
  return json::Value(json::Object{{"android", app.android ? json::Value(*app.android) : json::Value(nullptr)},
                                  {"download", std::move(download)},
                                  {"name", app.name}});
}

Response current(const SharedState& state, net::HttpRequest& request) {
  auto query = local_web::query<ProfileQuery>(request);
  if (!query) return std::move(query.error());
  auto [hub, player] = hub_and_player(state, query->profile);
  auto active = hub.active();
  if (!active || !player) {
    return Response::json(200, json::to_compact(json::Value(json::Object{{"game", nullptr}, {"link", player.has_value()}})));
  }
  const auto& [screen, title] = *active;
  json::Value url(nullptr);
  if (screen.entry) {
    url = "/play/" + screen.game + "/" + *screen.entry + "?profile=" + encode(query->profile) + "&game=" + screen.game;
  }
  return Response::json(200, json::to_compact(json::Value(json::Object{{"app", app_of(screen)},
                                                                       {"game", screen.game},
                                                                       {"player_id", player->to_string()},
                                                                       {"title", title},
                                                                       {"url", std::move(url)}})));
}

protocol::ClientMessage phone_message(const protocol::GameId& game, protocol::PlayerId player, json::Value data) {
  return protocol::ClientMessage(protocol::client::CompanionMessage{game, player, std::move(data)});
}

// A phone's page and its game, through the hub, while the page stays.
asio::awaitable<void> relay(net::Connection connection, Hub hub, protocol::GameId game, protocol::PlayerId player) {
  const auto number = hub.add_phone(game, player, connection.outgoing());
  for (;;) {
    auto message = co_await connection.inbound().next_message();
    if (!message || !*message) break;
    auto data = json::parse(**message);
    if (!data) continue;
    hub.to_daemon(phone_message(game, player, std::move(*data)));
  }
  hub.remove_phone(number);
  co_await connection.finish();
}

Response socket(const SharedState& state, net::HttpRequest& request) {
  auto query = local_web::query<ProfileQuery>(request);
  if (!query) return std::move(query.error());
  auto [hub, player] = hub_and_player(state, query->profile);
  if (!player) return Response::text(403, "sign in to this Tavelo first");
  if (!query->game) return Response::empty(400);
  auto screen = hub.screen(*query->game);
  if (!screen || !screen->entry) return Response::text(404, "this game has no phone screen");
  net::ServerOptions options;
  options.message_limit = kPhoneMessageLimit;
  options.queue = {.max_unsent = kPhoneUnsent, .behind_above = kPhoneUnsent / 2};
  // Pages of this server only: another site open on the phone may not
  // speak for its player.
  options.allowed_origins.push_back(state.with([](ServerState& s) { return s.base_url; }));
  if (auto origin = net::url_origin(options.allowed_origins.back())) options.allowed_origins.back() = *origin;
  return Response::websocket(
      [hub, game = *query->game, player = *player](net::Connection connection) {
        return relay(std::move(connection), hub, game, player);
      },
      std::move(options));
}

using ReadResult = std::expected<std::string, platform::Error>;

asio::awaitable<ReadResult> read_job(fs::path file) { co_return platform::read_file(file, kFileLimit); }

// The file's bytes, read on the blocking executor when there is one; none
// when it cannot be read.
asio::awaitable<std::optional<std::string>> read_screen_file(asio::any_io_executor blocking, fs::path file) {
  if (!blocking) {
    auto bytes = platform::read_file(file, kFileLimit);
    if (!bytes) co_return std::nullopt;
    co_return std::move(*bytes);
  }
  try {
    auto bytes = co_await asio::co_spawn(blocking, read_job(std::move(file)), asio::use_awaitable);
    if (!bytes) co_return std::nullopt;
    co_return std::move(*bytes);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

Response file_answer(const fs::path& file, std::string bytes) {
  auto response = Response::with_body(200, std::string(content_type(file)), std::move(bytes));
  response.header("cache-control", "no-store");
  return response;
}

asio::awaitable<Response> file(const SharedState& state, net::HttpRequest& request) {
  auto held = state.with([](ServerState& s) { return std::pair(s.hub, s.dev.blocking); });
  auto screen = held.first.screen(std::string(request.param("game").value_or("")));
  if (!screen || !screen->root) co_return Response::empty(404);
  auto found = resolve(*screen->root, request.param("path").value_or(""));
  if (!found) co_return Response::empty(404);
  auto bytes = co_await read_screen_file(held.second, *found);
  if (!bytes) co_return Response::empty(404);
  co_return file_answer(*found, std::move(*bytes));
}

}  // namespace

const json::RecordTable& json_record(const ProfileQuery*) { return kQueryTable; }

std::string encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<fs::path> resolve(const fs::path& root, std::string_view path) {
  std::error_code ec;
  const auto base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  while (path.starts_with('/')) path.remove_prefix(1);
  auto wanted = base / fs::path(path);
  if (fs::is_directory(wanted, ec)) wanted /= "index.html";
  auto file = fs::canonical(wanted, ec);
  if (ec) return std::nullopt;
  // Inside the root: the root's components begin the file's.
  auto [root_end, file_at] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (root_end != base.end()) return std::nullopt;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::string_view content_type(const fs::path& file) {
  auto extension = file.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  if (platform::utf8::is_valid(extension)) {
    for (const auto& [known, type] : kTypes) {
      if (known == extension) return type;
    }
  }
  return "application/octet-stream";
}

void add_routes(net::Router& router, const SharedState& state) {
  router.get("/api/companion", [state](net::HttpRequest& request) { return current(state, request); });
  router.get("/api/companion/ws", [state](net::HttpRequest& request) { return socket(state, request); });
  // The screen's folder itself ("/play/<game>/", an empty rest) serves its index.html.
  router.get("/play/:game/", [state](net::HttpRequest& request) { return file(state, request); });
  router.get("/play/:game/*path", [state](net::HttpRequest& request) { return file(state, request); });
}

}  // namespace joviad::local_web::companion
