#include "joviad/local_web/server/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "joviad/local_web/server/base_url.hpp"
#include "joviad/local_web/server/callers.hpp"
#include "joviad/local_web/server/disk.hpp"
#include "joviad/local_web/companion/companion.hpp"
#include "joviad/local_web/dev_catalog/dev_catalog.hpp"
#include "joviad/local_web/docs_pages/docs_pages.hpp"
#include "joviad/local_web/host_lobby/host_lobby.hpp"
#include "joviad/local_web/companion/hub.hpp"
#include "joviad/local_web/onboarding/onboarding.hpp"
#include "joviad/local_web/phones/phones.hpp"
#include "joviad/local_web/playlist/playlist.hpp"
#include "joviad/local_web/room_controls/room_controls.hpp"
#include "joviad/local_web/profiles/profile_routes.hpp"
#include "joviad/local_web/qr/qr.hpp"
#include "local_web_built.hpp"
#include "local_web_files.hpp"
#include "local_web_gzip.hpp"
#include "local_web_vendor.hpp"
#include "joviad/local_web/server/web_log.hpp"
#include "net/accept_encoding.hpp"
#include "net/lan.hpp"
#include "net/on_pool.hpp"
#include "net/tcp.hpp"
#include "url/url.hpp"

namespace joviad::local_web {

namespace asio = boost::asio;

namespace {

struct NamedFile {
  std::string_view name;  // as embedded
  std::string_view content_type;
};

// The files /web/:asset answers, by their exact names.
constexpr std::array kWebAssets{
    NamedFile{"studio.js", "text/javascript"}, NamedFile{"storage.js", "text/javascript"},
    NamedFile{"account.js", "text/javascript"}, NamedFile{"shell.js", "text/javascript"},
    NamedFile{"docs.js", "text/javascript"},    NamedFile{"studio.css", "text/css"},
    NamedFile{"site.css", "text/css"},          NamedFile{"docs.css", "text/css"},
    NamedFile{"icon.svg", "image/svg+xml"},
};

// Remembered players put back at their door at start-up, at most: one per seat.
constexpr std::size_t kRestoredDoors = 8;

constexpr std::array<std::string_view, 5> kCharacterThemes{"azure", "parlour", "campus", "lagoon", "hearth"};

// A file built into the program, and for a text file the same bytes
// gzip-compressed at build time (empty for the others).
struct WebFile {
  std::string_view bytes;
  std::string_view gzip;
};

WebFile with_gzip(std::string_view name, std::optional<std::string_view> bytes) {
  return {bytes.value_or(std::string_view{}), local_web_gzip::find(name).value_or(std::string_view{})};
}

// Our own files: written by hand, or made at build time from the repository.
WebFile own_file(std::string_view name) {
  auto bytes = local_web_files::find(name);
  return with_gzip(name, bytes ? bytes : local_web_built::find(name));
}

WebFile vendor_file(std::string_view name) { return with_gzip(name, local_web_vendor::find(name)); }

// An answer whose body is a file built into the program, sent without a
// copy: compressed to a client that takes gzip, when there is a compressed
// copy.
bool takes_gzip(const net::HttpRequest& request) {
  return net::accepts_encoding(request.header("Accept-Encoding"), "gzip");
}

net::HttpResponse file_answer(bool gzip, WebFile file, std::string_view content_type) {
  net::HttpResponse response;
  response.headers.emplace_back("Content-Type", std::string(content_type));
  response.static_body = file.bytes;
  if (!file.gzip.empty()) {
    response.header("Vary", "Accept-Encoding");
    if (gzip) {
      response.header("Content-Encoding", "gzip");
      response.static_body = file.gzip;
    }
  }
  return response;
}

// Routes that answer one file.
void serve_file(net::Router& router, std::string_view path, WebFile file, std::string_view content_type) {
  router.get(path, [file, content_type](net::HttpRequest& r) { return file_answer(takes_gzip(r), file, content_type); });
}

// The phone web app page: the developer copy in developer mode, else built
// in. A query naming a seat ("seat", else "claim") that the cloud can pair
// with an account is sent on to the cloud's own app with a pairing ticket.
asio::awaitable<net::HttpResponse> serve_studio(SharedState state, const dev_web::Folders& dev, std::string query,
                                                bool gzip) {
  auto bridge = state.with([](ServerState& s) { return s.cloud; });
  if (bridge && !query.empty()) {
    std::map<std::string, std::string> pairs;
    for (auto& [key, value] : url::parse_form_urlencoded(query)) pairs.insert_or_assign(std::move(key), std::move(value));
    if (auto link = co_await bridge->pairing_link(std::move(pairs))) {
      auto redirect = net::HttpResponse::empty(303);
      redirect.header("Location", std::move(*link));
      co_return redirect;
    }
  }
  if (auto developer = co_await dev_web::studio(dev)) co_return std::move(*developer);
  auto page = file_answer(gzip, own_file("studio.html"), "text/html; charset=utf-8");
  // The storage layer adds the app's main script only once it has run; the
  // hint lets the browser fetch and compile it meanwhile.
  page.header("Link", "</web/studio.js>; rel=preload; as=script");
  co_return page;
}

net::HttpResponse serve_web_asset(net::HttpRequest& request) {
  auto name = request.param("asset").value_or("");
  for (const auto& asset : kWebAssets) {
    if (asset.name == name) return file_answer(takes_gzip(request), own_file(asset.name), asset.content_type);
  }
  return net::HttpResponse::empty(404);
}

// GET /docs/:page: a documentation page or a text for tools, anything else 404.
net::HttpResponse serve_docs(const net::HttpRequest& request, std::string_view name) {
  auto docs = docs_pages::file(name);
  if (!docs) return net::HttpResponse::empty(404);
  return file_answer(takes_gzip(request), own_file(docs->name), docs->content_type);
}

net::HttpResponse serve_character(net::HttpRequest& request) {
  auto theme = request.param("theme").value_or("");
  for (auto known : kCharacterThemes) {
    if (known != theme) continue;
    auto response = file_answer(takes_gzip(request), own_file("characters/" + std::string(known) + ".png"), "image/png");
    response.header("Cache-Control", "no-cache");
    return response;
  }
  return net::HttpResponse::empty(404);
}

net::HttpResponse qr_answer(const std::string& text, const QrStyle& style) {
  auto svg = qr_svg(text, style);
  // A session id too long for one code: the address cannot be drawn.
  if (!svg) return net::HttpResponse::empty(414);
  return net::HttpResponse::with_body(200, "image/svg+xml", std::move(*svg));
}

net::HttpResponse serve_qr(net::HttpRequest&) { return qr_answer(web_base_url() + "/mobile", kAppQr); }

net::HttpResponse serve_session_qr(net::HttpRequest& request) {
  auto session = request.param("session_id").value_or("");
  return qr_answer(web_base_url() + "/session/" + std::string(session), kSessionQr);
}

// Takes the carried hand-over into the state, then the remembered players:
// each joins the profiles (over a carried copy) and, unless a carried binding
// seats it, the most recently seen of them wait at their door for a day (as
// many as there are seats, so the lobby's list stays short). Leaves only the
// cloud session carried.
void take_in(ServerState& state, memory::Memory remembered) {
  if (state.carried) {
    WebCarry carried = std::move(*state.carried);
    state.profiles = std::move(carried.profiles);
    state.bindings = std::move(carried.bindings);
    state.link_revisions = std::move(carried.link_revisions);
    state.code_shown = std::move(carried.code_shown);
    if (carried.room_code) state.room.set_code(std::move(*carried.room_code));
    state.carried = WebCarry{.cloud_session = std::move(carried.cloud_session)};
  }
  std::vector<std::pair<std::uint64_t, std::string>> doors;
  for (const auto& [id, profile] : remembered.profiles) {
    state.profiles.insert_or_assign(id, profile);
    if (state.bindings.contains(id)) continue;
    auto seen = remembered.seen.find(id);
    doors.emplace_back(id == remembered.main_profile ? UINT64_MAX : seen == remembered.seen.end() ? 0 : seen->second, id);
  }
  std::sort(doors.begin(), doors.end(), std::greater<>());
  if (doors.size() > kRestoredDoors) doors.resize(kRestoredDoors);
  for (const auto& [when, id] : doors) state.room.restore(id);
  state.memory = std::move(remembered);
}

// Descriptors the web server's connections leave to the rest of the
// process, so that the host socket always takes the games, the lobby and
// the overlays (this server's own daemon connections among them).
constexpr std::size_t kReservedDescriptors = 128;

// The web connections served at once: what the open-file limit leaves after
// the reserve, a third of it, as a request that asks the daemon holds both
// ends of its own host-socket connection besides its own.
std::size_t connection_bound() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  const auto open_files = static_cast<std::size_t>(limit.rlim_cur);
  if (open_files <= kReservedDescriptors + 3 * 16) return 16;
  return (open_files - kReservedDescriptors) / 3;
}

std::string port_of(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

std::uint16_t bound_port(const std::string& addr) {
  std::uint16_t port = 0;
  auto digits = port_of(addr);
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return port;
}

asio::awaitable<void> run_server(asio::io_context& io, SharedState state, WebOptions options) {
  if (!options.players_file) {
    web_log().error("the local web server has no per-user data folder for its remembered players; it does not start");
    co_return;
  }
  // Read, and saved at once when the load changed the record, on the
  // blocking executor: the loop's thread never waits for the disk.
  auto blocking = state.with([](ServerState& s) { return s.dev.blocking; });
  auto remembered = co_await net::on_pool(blocking, [&options] { return memory::Memory::load(*options.players_file); });
  if (!remembered) {
    web_log().error({{"error", remembered.error().text}},
                    "the local web server cannot read its remembered players; it does not start");
    co_return;
  }
  // Changes to the remembered players are saved while the state is locked:
  // a writer thread of their own puts them on disk, so no phone request
  // waits for it.
  remembered->write_in_background();
  auto [hub, addr, token] = state.with([&](ServerState& s) {
    take_in(s, std::move(*remembered));
    return std::tuple(s.hub, s.daemon_addr, s.daemon_token);
  });
  asio::co_spawn(asio::make_strand(io), companion::run(hub, addr, token), asio::detached);
  asio::co_spawn(asio::make_strand(io), phones::watch(state), asio::detached);
  // The cloud bridge resumes a carried session; without a bridge it has
  // nobody to resume it and is dropped.
  if (options.cloud) {
    state.with([&](ServerState& s) {
      if (s.carried && s.carried->cloud_session) options.cloud->resume_session(s.carried->cloud_session);
      s.cloud = options.cloud;
    });
    asio::co_spawn(asio::make_strand(io), options.cloud->serve(state), asio::detached);
  }
  state.with([](ServerState& s) { s.carried.reset(); });

  auto listener = net::Listener::bind(io, options.listen);
  if (!listener) {
    // The port is fixed (phones and QR codes know it): the way out is to
    // stop what holds it.
    web_log().error({{"addr", options.listen}, {"error", listener.error().message}},
                    "the local web server cannot listen; phones cannot join. Stop the program that holds the "
                    "address (perhaps another joviad-daemon with JOVIAD_WEB), then start the night again");
    co_return;
  }
  auto bound = listener->local_address();
  if (!bound) {
    web_log().error({{"error", bound.error().message}}, "the local web server cannot read its address");
    co_return;
  }
  auto lan = net::lan_ip();
  std::string base = "http://" + (lan ? lan->to_string() : std::string("127.0.0.1")) + ":" + port_of(*bound);
  state.with([&](ServerState& s) { s.base_url = base; });
  onboarding::start(co_await asio::this_coro::executor, state, bound_port(*bound));
  auto router = create_router(state);
  web_log().info("🌐 Tavelo Web Server & Studio bound to {}, reachable at {}", options.listen,
                 web_base_url(lan));
  // Without a cloud bridge phones join this room by its code: the log says
  // where, for whoever has no television showing it.
  if (!options.cloud) {
    auto code = state.with([](ServerState& s) { return s.room.code; });
    web_log().info({{"room_code", code}, {"join_link", base + "/?r=" + code}, {"qr", base + "/qr"}},
                   "phones join the room with its code");
    if (!lan) {
      // Without a route out there is no address a phone could use: the link
      // names this machine itself.
      web_log().warn({{"port", port_of(*bound)}},
                     "this machine has no network address (no default route), so the join link names 127.0.0.1, "
                     "which phones cannot reach. Connect it to the home network and start the night again, or open "
                     "http://<its address on the network>:{}/?r={} on the phone (ip -4 addr shows the address)",
                     port_of(*bound), code);
    }
  }
  auto serving = http_options();
  serving.max_connections = connection_bound();
  auto ended = co_await net::serve_http(*listener, std::move(router), std::move(serving));
  web_log().error({{"error", ended.message}}, "the local web server stopped serving");
}

}  // namespace

net::HttpServerOptions http_options() {
  net::HttpServerOptions options;
  options.body_limit = kBodyLimit;
  options.request_timeout = kRequestTime;
  return options;
}

std::shared_ptr<net::Router> create_router(SharedState state) {
  auto router = std::make_shared<net::Router>();
  auto dev = std::make_shared<const dev_web::Folders>(state.with([](ServerState& s) { return s.dev; }));
  router->layer(known_hosts_only(state));
  router->layer(dev_web::assets(*dev));
  auto studio = [dev, state](net::HttpRequest& r) { return serve_studio(state, *dev, r.query, takes_gzip(r)); };
  host_lobby::add_routes(*router, state);
  onboarding::add_routes(*router, state);
  serve_file(*router, "/favicon.ico", own_file("favicon.ico"), "image/x-icon");
  serve_file(*router, "/apple-touch-icon.png", own_file("apple-touch-icon.png"), "image/png");
  router->get("/studio", studio);
  router->get("/web/:asset", serve_web_asset);
  serve_file(*router, "/web/fonts/Bungee-Regular.ttf", vendor_file("Bungee-Regular.ttf"), "font/ttf");
  serve_file(*router, "/web/fonts/Outfit-wght.woff2", vendor_file("Outfit-wght.woff2"), "font/woff2");
  serve_file(*router, "/web/fonts/ark-pixel-16px-latin.ttf", vendor_file("ark-pixel-16px-latin.ttf"), "font/ttf");
  serve_file(*router, "/assets/jsQR.js", vendor_file("jsQR.js"), "text/javascript");
  serve_file(*router, "/assets/qr-scanner.js", own_file("qr-scanner.js"), "text/javascript");
  router->get("/assets/characters/:theme", serve_character);
  router->get("/assets/companion.js", [](net::HttpRequest& r) {
    auto response = file_answer(takes_gzip(r), own_file("companion.js"), "text/javascript; charset=utf-8");
    response.header("Cache-Control", "no-store");
    return response;
  });
  router->get("/docs", [](net::HttpRequest& r) { return serve_docs(r, ""); });
  router->get("/docs/:page", [](net::HttpRequest& r) { return serve_docs(r, r.param("page").value_or("")); });
  router->get("/mobile", studio);
  router->get("/session/:session_id", studio);
  playlist::add_routes(*router, state);
  room_controls::add_routes(*router, state);
  dev_catalog::add_routes(*router, state);
  add_profile_routes(*router, state);
  companion::add_routes(*router, state);
  router->get("/qr", serve_qr);
  router->get("/qr/:session_id", serve_session_qr);
  router->get("/", studio);
  return router;
}

void start(asio::io_context& io, SharedState state, WebOptions options) {
  asio::co_spawn(asio::make_strand(io), run_server(io, std::move(state), std::move(options)), asio::detached);
}

}  // namespace joviad::local_web
