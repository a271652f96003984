// The web server the daemon starts with JOVIAD_WEB: its files, QR codes and
// answers over real HTTP on port 7913, and its state across a restart.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "http/client.hpp"
#include "joviad/local_web/docs_pages/public_origin.hpp"
#include "net/tcp.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "scenario.hpp"
#include "test_support/daemon_log.hpp"

namespace e2e {
namespace {

constexpr std::string_view kOrigin = "http://127.0.0.1:7913";
// A profile as the hand-over file holds it (keys in byte order).
const std::string kAdaProfile = R"({"avatar":"f","id":"p1","skin_color":"#f5e9be","username":"Ada"})";

http::Response request(http::Method method, std::string_view path, std::string body = {}) {
  static const http::Client client;
  http::Request request{.method = method, .url = std::string(kOrigin) + std::string(path)};
  request.body = std::move(body);
  auto response = client.perform(request);
  EXPECT_TRUE(response) << path << ": " << (response ? "" : response.error().message);
  return response ? *response : http::Response{};
}

http::Response get(std::string_view path) { return request(http::Method::get, path); }

// The address phones are given, as the web server announced it.
std::string base_url(const Daemon& daemon) {
  const std::string marker = ", reachable at ";
  auto log = daemon.log();
  auto at = log.find(marker);
  if (at == std::string::npos) return {};
  auto start = at + marker.size();
  auto end = log.find_first_of(" \n", start);
  return log.substr(start, end - start);
}

// What zbarimg reads in an SVG image (drawn as PNG by rsvg-convert first).
std::string decode_qr(const test_support::TempDir& dir, const std::string& svg) {
  auto file = dir.write("code.svg", svg);
  auto png = dir / "code.png";
  std::string command = "rsvg-convert -o '" + png.string() + "' '" + file.string() + "' >/dev/null 2>&1 && " +
                        "zbarimg --quiet --raw '" + png.string() + "' 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class WebServer : public DaemonTest {
 protected:
  bool start_web(DaemonOptions options = {}) {
    options.env["JOVIAD_WEB"] = "";
    if (!start(std::move(options))) return false;
    return daemon().await_log("Tavelo Web Server & Studio bound to 0.0.0.0:7913, reachable at ");
  }
};
INSTANTIATE_TEST_SUITE_P(Framings, WebServer, ::testing::Values(Framing::websocket), framing_name);

TEST_P(WebServer, ServesItsFilesWithTheirTypesAndCacheHeaders) {
  ASSERT_TRUE(start_web());
  struct Case {
    std::string path;
    std::string type;
    std::optional<std::size_t> size = std::nullopt;
    std::optional<std::string> cache = std::nullopt;
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/mobile", "text/html; charset=utf-8"},
      {"/studio", "text/html; charset=utf-8"},
      {"/session/abc", "text/html; charset=utf-8"},
      {"/web/studio.js", "text/javascript"},
      {"/web/shell.js", "text/javascript"},
      {"/assets/companion.js", "text/javascript; charset=utf-8", std::nullopt, "no-store"},
      {"/web/site.css", "text/css"},
      {"/web/icon.svg", "image/svg+xml"},
      {"/favicon.ico", "image/x-icon"},
      {"/apple-touch-icon.png", "image/png"},
      {"/assets/jsQR.js", "text/javascript", 256'885},
      {"/assets/qr-scanner.js", "text/javascript"},
      {"/web/fonts/Outfit-wght.woff2", "font/woff2"},
      {"/web/fonts/Bungee-Regular.ttf", "font/ttf"},
      {"/web/fonts/ark-pixel-16px-latin.ttf", "font/ttf"},
      {"/assets/characters/hearth", "image/png", std::nullopt, "no-cache"},
      {"/assets/characters/azure", "image/png", std::nullopt, "no-cache"},
  };
  for (const auto& c : cases) {
    auto response = get(c.path);
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(response.header("content-type"), c.type) << c.path;
    EXPECT_EQ(response.header("cache-control"), c.cache) << c.path;
    EXPECT_FALSE(response.header("etag") || response.header("last-modified")) << c.path;
    EXPECT_FALSE(response.body.empty()) << c.path;
    if (c.size) {
      EXPECT_EQ(response.body.size(), *c.size) << c.path;
    }
  }
  // The published decoder as npm has it: the page global it defines. The
  // page loads it as a plain script right before the scanner that uses it.
  EXPECT_NE(get("/assets/jsQR.js").body.find("jsQR"), std::string::npos);
  EXPECT_NE(get("/").body.find("<script src=\"/assets/jsQR.js\"></script>\n  <script src=\"/assets/qr-scanner.js\"></script>"),
            std::string::npos);
  EXPECT_EQ(get("/web/fonts/Outfit-wght.woff2").body.substr(0, 4), "wOF2");
  EXPECT_EQ(get("/web/fonts/Bungee-Regular.ttf").body.substr(0, 4), std::string("\0\1\0\0", 4));
  EXPECT_EQ(get("/favicon.ico").body.substr(0, 6), std::string("\0\0\1\0\6\0", 6));
  // The generated images have the sizes the pages draw with (PNG width and height, big-endian).
  const std::pair<const char*, std::string> sizes[] = {
      {"/assets/characters/hearth", std::string("\0\0\x02\xa0\0\0\0\x50", 8)},
      {"/assets/characters/lagoon", std::string("\0\0\x05\x40\0\0\x02\x30", 8)},
      {"/apple-touch-icon.png", std::string("\0\0\0\xb4\0\0\0\xb4", 8)},
  };
  for (const auto& [path, size] : sizes) EXPECT_EQ(get(path).body.substr(16, 8), size) << path;
  // The site shell carries its component runtime.
  EXPECT_NE(get("/web/shell.js").body.find("preactHooks"), std::string::npos);
  // The phone's page and the page scripts name the program's own public
  // site, written into them when they are built; no placeholder is left.
  const std::string site(joviad::local_web::kPublicOrigin);
  for (const char* path : {"/studio", "/web/studio.js", "/web/shell.js", "/assets/qr-scanner.js"}) {
    const auto body = get(path).body;
    EXPECT_NE(body.find(site), std::string::npos) << path;
    EXPECT_EQ(body.find("@PUBLIC_SITE@"), std::string::npos) << path;
  }
  const auto studio = get("/studio").body;
  for (const std::string link : {"/docs/privacy#recommendations", "/catalog"})
    EXPECT_NE(studio.find(R"(href=")" + site + link + '"'), std::string::npos) << link;
}

TEST_P(WebServer, UnknownPathsMethodsAndHeadHaveEmptyBodies) {
  ASSERT_TRUE(start_web());
  // Paths are case-sensitive and names exact.
  for (const char* path : {"/web/Studio.js", "/web/studio.JS", "/web/", "/web/studio.jss", "/assets/characters/hearth.png",
                           "/assets/characters/Azure", "/Mobile", "/nothing", "/assets/JSQR.js"}) {
    auto response = get(path);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(response.body, "") << path;
  }
  auto post = request(http::Method::post, "/web/studio.js", "{}");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "");
  EXPECT_EQ(post.header("allow"), "GET, HEAD");

  auto head = request(http::Method::head, "/assets/jsQR.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), "256885");
  EXPECT_EQ(head.header("content-type"), "text/javascript");
}

TEST_P(WebServer, ServesEveryDocumentationPageAndTheTextsForTools) {
  ASSERT_TRUE(start_web());
  const auto index = get("/docs/llms.txt").body;
  const auto full = get("/docs/llms-full.txt").body;
  // The public site is the one the onboarding hand-off and the cloud bridge use.
  const std::string site(joviad::local_web::kPublicOrigin);
  for (const char* name : {"", "share", "playbook", "engines", "lifecycle", "skiff", "love", "bevy", "rust", "godot",
                           "unity", "unreal", "lobbies", "c", "other-engines", "controllers", "faces", "phone-screens",
                           "performance", "testing", "publishing", "store-clip", "settings", "protocol"}) {
    auto path = *name ? std::string("/docs/") + name : std::string("/docs");
    // Both texts for tools hold every page: the index a link to it, the whole text its source.
    EXPECT_NE(index.find("(" + site + path + ")\n"), std::string::npos) << path;
    EXPECT_NE(full.find("Source: " + site + path + "\n"), std::string::npos) << path;
    auto response = get(path);
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_EQ(response.header("content-type"), "text/html; charset=utf-8") << path;
    EXPECT_FALSE(response.header("cache-control")) << path;
    // Local mode for the site shell, and no link into the portal this server lacks.
    EXPECT_NE(response.body.find(R"(<body data-local="true">)"), std::string::npos) << path;
    EXPECT_EQ(response.body.find(R"(href="/developers)"), std::string::npos) << path;
    EXPECT_NE(response.body.find("| Tavelo Docs</title>"), std::string::npos) << path;
  }
  EXPECT_NE(get("/docs").body.find("<title>Get started | Tavelo Docs</title>"), std::string::npos);
  // Every portal link of a page goes to the public site: the three of the layout and two in the text.
  auto share = get("/docs/share").body;
  std::size_t links = 0;
  const std::string portal = R"(href=")" + site + "/developers";
  for (auto at = share.find(portal); at != std::string::npos; at = share.find(portal, at + 1)) {
    ++links;
  }
  EXPECT_EQ(links, 5u);
  for (const char* text : {"/docs/llms.txt", "/docs/llms-full.txt"}) {
    auto response = get(text);
    EXPECT_EQ(response.status, 200) << text;
    EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8") << text;
    EXPECT_TRUE(response.body.starts_with("# Tavelo developer docs\n")) << text;
  }
  for (const char* path : {"/docs/Protocol", "/docs/protocol/", "/docs/protocol.html", "/docs/index", "/docs/llms"}) {
    auto response = get(path);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(response.body, "") << path;
  }
}

TEST_P(WebServer, QrCodesDecodeToTheJoinAddresses) {
  ASSERT_TRUE(start_web());
  auto base = base_url(daemon());
  ASSERT_TRUE(base.starts_with("http://") && base.ends_with(":7913")) << base;
  auto app = get("/qr");
  EXPECT_EQ(app.header("content-type"), "image/svg+xml");
  EXPECT_TRUE(app.body.starts_with("<?xml version=\"1.0\" standalone=\"yes\"?>"));
  EXPECT_EQ(decode_qr(dir_, app.body), base + "/mobile");
  EXPECT_EQ(decode_qr(dir_, get("/qr/night-42").body), base + "/session/night-42");
  // The segment is encoded as it was decoded from the path.
  EXPECT_EQ(decode_qr(dir_, get("/qr/a%20b").body), base + "/session/a b");
  // Too long for one code: refused, and the server goes on.
  EXPECT_EQ(get("/qr/" + std::string(3000, 'x')).status, 414);
  EXPECT_EQ(get("/qr").status, 200);
}

// A desktop host restarting into an update hands the web server's state to
// the next host, which hands it on again at its own restart.
TEST_P(WebServer, ItsStateIsCarriedAcrossARestart) {
  const auto ready = dir_.path() / "update-ready.json";
  const auto splash = dir_.path() / "update-splash";
  const auto resume = dir_.path() / "resume.json";
  DaemonOptions options{
      .games = {{.id = "lobby",
                 .script = "hello lobby\nwait welcome\nsend {\"type\":\"lobby_ready\"}\n"
                           "sleep 2500\nsend {\"type\":\"apply_update\"}\nhang",
                 .env = {{"JOVIAD_LOBBY_API", "1"}}}},
      .lobby = "lobby",
      .env = {{"JOVIAD_EXIT_WITH_LOBBY", ""},
              {"JOVIAD_UPDATE_READY_FILE", ready.string()},
              {"JOVIAD_RESUME_FILE", resume.string()},
              {"JOVIAD_UPDATE_SPLASH_FILE", splash.string()}}};
  auto restart = [&] {
    std::ofstream(ready) << R"({"version":"9.9.9"})";
    std::ofstream(splash) << "updating";
    if (!start_web(options)) return std::optional<json::Value>();
    auto status = daemon().exited_within();
    EXPECT_TRUE(status && status->display() == "exit status: 0") << daemon().log();
    return await_json_file(resume, [](const json::Value& v) { return v.find("web") != nullptr; });
  };

  auto first = restart();
  ASSERT_TRUE(first);
  // A fresh room's code: six characters of the code alphabet.
  auto fresh_code = at(*first, {"web", "room_code"}).as_string();
  EXPECT_EQ(fresh_code.size(), 6u);
  EXPECT_EQ(fresh_code.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos) << fresh_code;
  EXPECT_EQ(json::to_compact(at(*first, {"web"})), R"({"bindings":{},"cloud_session":null,"link_revisions":{},)"
                                                   R"("profiles":{},"room_code":")" + fresh_code + R"("})");

  // The next host takes this web state in; its own restart hands it on.
  const std::string player = "0b7d2a2c-8f52-4a4e-9c1d-3f1e6b2a9d10";
  // p1's phone showed the room code from 10.0.0.7: it stays trusted there.
  const std::string carried = R"({"bindings":{"p1":")" + player + R"("},"cloud_session":"token",)"
                              R"("code_shown":{"p1":["10.0.0.7"]},"link_revisions":{")" +
                              player + R"(":4},"profiles":{"p1":)" + kAdaProfile + R"(},"room_code":"QX7K2M"})";
  json::Value saved = *first;
  saved["web"] = *json::parse(carried);
  std::ofstream(resume, std::ios::trunc) << json::to_compact(saved);
  auto second = restart();
  ASSERT_TRUE(second);
  // Everything but the cloud session, which no cloud bridge took up.
  EXPECT_EQ(json::to_compact(at(*second, {"web"})),
            R"({"bindings":{"p1":")" + player + R"("},"cloud_session":null,"code_shown":{"p1":["10.0.0.7"]},)"
                R"("link_revisions":{")" + player + R"(":4},"profiles":{"p1":)" + kAdaProfile + R"(},"room_code":"QX7K2M"})");
}

TEST_P(WebServer, DeveloperFoldersStandInForTheBuiltInFiles) {
  const auto web = dir_.path() / "dev-web";
  const auto catalog = dir_.path() / "dev-catalog";
  dir_.write("dev-web/index.html", "folder index");
  dir_.write("dev-web/studio.html", "folder studio");
  dir_.write("dev-web/studio.js", "folder script");
  dir_.write("dev-catalog/index.html", R"(<main class="discovery-page"></main><p class="discovery-page">)");
  dir_.write("dev-catalog/hls.light.min.js", "player");
  dir_.write("dev-catalog/foss.json", "[1,2]");
  dir_.write("dev-catalog/commercial.json", R"({"not":"a list"})");
  ASSERT_TRUE(start_web({.env = {{"JOVIAD_DEV_WEB_DIR", web.string()}, {"JOVIAD_DEV_CATALOG_DIR", catalog.string()}}}));
  struct Case {
    http::Method method;
    std::string path;
    int status;
    std::string body;
    std::optional<std::string> type;
  };
  const std::string unavailable = "Development web file unavailable";
  const Case cases[] = {
      {http::Method::get, "/?r=ABCDEF", 200, "folder index", "text/html; charset=utf-8"},
      {http::Method::post, "/index.html", 200, "folder index", "text/html; charset=utf-8"},
      {http::Method::get, "/studio", 200, "folder studio", "text/html; charset=utf-8"},
      {http::Method::get, "/mobile", 200, "folder studio", "text/html; charset=utf-8"},
      {http::Method::get, "/web/studio.js", 200, "folder script", "text/javascript"},
      {http::Method::get, "//studio.js", 200, "folder script", "text/javascript"},
      // Named but missing: never the built-in copy.
      {http::Method::get, "/favicon.ico", 404, unavailable, "text/plain; charset=utf-8"},
      {http::Method::get, "/assets/qr-scanner.js", 404, unavailable, "text/plain; charset=utf-8"},
      {http::Method::get, "/dev.html", 404, unavailable, "text/plain; charset=utf-8"},
      {http::Method::get, "/catalog", 200,
       R"(<main class="discovery-page" data-local="true"></main><p class="discovery-page" data-local="true">)",
       "text/html; charset=utf-8"},
      {http::Method::get, "/catalog/hls.js", 200, "player", "text/javascript"},
      {http::Method::get, "/catalog/app.js", 404, unavailable, "text/plain; charset=utf-8"},
      {http::Method::get, "/v1/catalog", 200, "[1,2]", "application/json"},
  };
  for (const auto& c : cases) {
    auto response = request(c.method, c.path);
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_EQ(response.body, c.body) << c.path;
    EXPECT_EQ(response.header("content-type"), c.type) << c.path;
    if (c.path != "/v1/catalog") {
      EXPECT_EQ(response.header("cache-control"), c.status == 200 ? std::optional<std::string>("no-store") : std::nullopt)
          << c.path;
    }
  }
  // Files it does not name still come from the program.
  auto font = get("/web/fonts/Outfit-wght.woff2");
  EXPECT_EQ(font.status, 200);
  EXPECT_EQ(font.body.substr(0, 4), "wOF2");
  EXPECT_TRUE(daemon().await_log("Development web file unavailable"));
}

TEST_P(WebServer, WithoutTheCatalogFolderItsPathsReachTheRoutes) {
  dir_.write("dev-web/index.html", "folder index");
  ASSERT_TRUE(start_web({.env = {{"JOVIAD_DEV_WEB_DIR", (dir_.path() / "dev-web").string()}}}));
  for (const char* path : {"/catalog/app.js", "/v1/catalog"}) {
    auto response = get(path);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(response.body, "") << path;
  }
}

TEST_P(WebServer, RunsOnlyWithJoviadWeb) {
  ASSERT_TRUE(start({}));
  ASSERT_TRUE(overlay());
  static const http::Client client;
  auto refused = client.perform({.url = std::string(kOrigin) + "/"});
  EXPECT_FALSE(refused);
  EXPECT_EQ(daemon().log().find("Tavelo Web Server"), std::string::npos);
}

TEST_P(WebServer, APortInUseIsLoggedAndTheHostRunsOn) {
  // Something else holds the port.
  auto io = std::make_unique<boost::asio::io_context>();
  auto holder = net::Listener::bind(*io, "0.0.0.0:7913");
  ASSERT_TRUE(holder) << holder.error().message;
  DaemonOptions options;
  options.env["JOVIAD_WEB"] = "";
  ASSERT_TRUE(start(options));
  EXPECT_TRUE(daemon().await_log("the local web server cannot listen; phones cannot join"));
  EXPECT_TRUE(overlay());
}

}  // namespace
}  // namespace e2e
