#include "joviad/local_web/companion/companion.hpp"

#include <array>
#include <exception>
#include <fstream>
#include <system_error>

#include "joviad/local_web/companion/hub.hpp"
#include "joviad/local_web/server/callers.hpp"
#include "joviad/local_web/server/extract.hpp"
#include "joviad/protocol/codecs/codecs.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "net/on_pool.hpp"
#include "net/origin.hpp"
#include "platform/beneath.hpp"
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
  if (!query) return query.error().answer();
  // A player's screen is that player's: only a phone that showed the code
  // for this profile (or the TV) may look it up.
  if (auto refusal = refuse_party_change(state, request, query->profile)) return std::move(*refusal);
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

// Phone-screen sockets one profile, and all phones together, may hold open:
// a phone has its page open once or twice, the party has at most a few
// dozen seats, and every socket takes a descriptor the host socket needs.
constexpr std::size_t kSocketsPerProfile = 4;
constexpr std::size_t kSocketsInAll = 64;
// A phone-screen socket that answers nothing, not even a ping, this long
// is closed.
constexpr std::chrono::seconds kSocketIdle{60};

// One open phone-screen socket, counted in the state while it lives.
class SocketSlot {
 public:
  // The slot, or the refusal when the profile or everybody has no slot left.
  static std::expected<std::shared_ptr<SocketSlot>, Error> take(const SharedState& state, const std::string& profile) {
    bool taken = state.with([&](ServerState& s) {
      auto& mine = s.screen_sockets[profile];
      if (mine >= kSocketsPerProfile || s.screen_sockets_open >= kSocketsInAll) {
        if (mine == 0) s.screen_sockets.erase(profile);
        return false;
      }
      ++mine;
      ++s.screen_sockets_open;
      return true;
    });
    if (!taken) return std::unexpected(Error{429, "too many phone screens are open"});
    return std::shared_ptr<SocketSlot>(new SocketSlot(state, profile));
  }
  ~SocketSlot() {
    state_.with([&](ServerState& s) {
      auto found = s.screen_sockets.find(profile_);
      if (found != s.screen_sockets.end() && --found->second == 0) s.screen_sockets.erase(found);
      --s.screen_sockets_open;
    });
  }
  SocketSlot(const SocketSlot&) = delete;
  SocketSlot& operator=(const SocketSlot&) = delete;

 private:
  SocketSlot(SharedState state, std::string profile) : state_(std::move(state)), profile_(std::move(profile)) {}
  SharedState state_;
  std::string profile_;
};

// A phone's page and its game, through the hub, while the page stays.
asio::awaitable<void> relay(net::Connection connection, Hub hub, protocol::GameId game, protocol::PlayerId player,
                            std::shared_ptr<SocketSlot>) {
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
  if (!query) return query.error().answer();
  // What the socket sends speaks for the profile's player: a profile id
  // copied to another phone is not enough.
  if (auto refusal = refuse_party_change(state, request, query->profile)) return std::move(*refusal);
  auto [hub, player] = hub_and_player(state, query->profile);
  if (!player) return Response::text(403, "sign in to this Tavelo first");
  if (!query->game) return Response::empty(400);
  auto screen = hub.screen(*query->game);
  if (!screen || !screen->entry) return Response::text(404, "this game has no phone screen");
  // Held by the socket's task from here on; a refused upgrade frees it.
  auto slot = SocketSlot::take(state, query->profile);
  if (!slot) return slot.error().answer();
  net::ServerOptions options;
  options.idle_timeout = kSocketIdle;
  options.message_limit = kPhoneMessageLimit;
  options.queue = {.max_unsent = kPhoneUnsent, .behind_above = kPhoneUnsent / 2};
  // Pages of this server only: another site open on the phone may not
  // speak for its player.
  options.allowed_origins.push_back(state.with([](ServerState& s) { return s.base_url; }));
  if (auto origin = net::url_origin(options.allowed_origins.back())) options.allowed_origins.back() = *origin;
  return Response::websocket(
      [hub, game = *query->game, player = *player, slot = std::move(*slot)](net::Connection connection) {
        return relay(std::move(connection), hub, game, player, slot);
      },
      std::move(options));
}

// The pieces a screen's file is sent in: a peer that reads slowly, or not
// at all, holds one piece of it, never the whole file.
constexpr std::size_t kFilePiece = 64 * 1024;

// An open screen file, read one piece at a time on the blocking executor
// when there is one (the file route's callers otherwise).
class FilePieces {
 public:
  FilePieces(std::ifstream file, asio::any_io_executor blocking) : file_(std::move(file)), blocking_(std::move(blocking)) {}

  static asio::awaitable<std::optional<std::string>> next(std::shared_ptr<FilePieces> self) {
    auto blocking = self->blocking_;
    auto job = [self = std::move(self)] { return self->read(); };
    co_return co_await net::on_pool(std::move(blocking), std::move(job));
  }

 private:

  std::optional<std::string> read() {
    if (!file_) return std::nullopt;
    std::string piece(kFilePiece, '\0');
    file_.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    piece.resize(static_cast<std::size_t>(file_.gcount()));
    if (piece.empty()) return std::nullopt;
    return piece;
  }

  std::ifstream file_;
  asio::any_io_executor blocking_;
};

asio::awaitable<Response> file(const SharedState& state, net::HttpRequest& request) {
  auto held = state.with([](ServerState& s) { return std::pair(s.hub, s.dev.blocking); });
  auto screen = held.first.screen(std::string(request.param("game").value_or("")));
  if (!screen || !screen->root) co_return Response::empty(404);
  auto found = resolve(*screen->root, request.param("path").value_or(""));
  if (!found) co_return Response::empty(404);
  std::error_code ec;
  auto size = fs::file_size(*found, ec);
  if (ec || size > kFileLimit) co_return Response::empty(404);
  std::ifstream opened(*found, std::ios::binary);
  if (!opened) co_return Response::empty(404);
  auto pieces = std::make_shared<FilePieces>(std::move(opened), held.second);
  Response response = Response::empty(200);
  response.header("Content-Type", std::string(content_type(*found)));
  response.header("cache-control", "no-store");
  response.stream = [pieces] { return FilePieces::next(pieces); };
  co_return response;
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
  // A control byte names no file a screen hands out, and a NUL would cut
  // the path short where the kernel reads it.
  if (platform::has_control_byte(path)) return std::nullopt;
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
