/*
 * Lets the host's browser choose a game and keeps that choice in a status file, so that it can be
 * queued again at the next start. start() sets up the file's writer and the watcher for catalog
 * requests, then opens a hand-off with a ticket unless the file says onboarding is complete.
 * handoff_task queues a saved choice or opens the browser with the ticket, which the page sends
 * back to claim() and so to complete(). The one hand-off lives in ServerState and is touched only
 * under its lock, which is released before anything is awaited.
 */
#include "joviad/local_web/onboarding/onboarding.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "encoding/uuid.hpp"
#include "joviad/catalog/catalog.hpp"
#include "joviad/local_web/docs_pages/public_origin.hpp"
#include "joviad/local_web/server/disk.hpp"
#include "joviad/local_web/server/extract.hpp"
#include "joviad/local_web/host_lobby/host_lobby.hpp"
#include "joviad/local_web/profiles/profile_routes.hpp"
#include "joviad/local_web/server/state.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "local_web_files.hpp"
#include "joviad/local_web/server/web_log.hpp"
#include "platform/atomic_file.hpp"
#include "platform/data_dir.hpp"
#include "platform/process.hpp"
#include "platform/read_file.hpp"
#include "status_values.hpp"

namespace joviad::local_web::onboarding {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Response = net::HttpResponse;

namespace {

// The status file is a few members; anything larger is not one.
constexpr std::size_t kStatusLimit = 64 * 1024;
// allowed() takes this as bytes, requested_failure_message() as characters.
constexpr std::size_t kMaxGameId = 80;

// What the page sends to claim a hand-off. Without a game the hand-off is completed and nothing is
// queued.
struct Request {
  std::string ticket{};
  std::optional<std::string> game{};
};
constexpr json::Field kRequestFields[] = {
    json::field<&Request::ticket>("ticket", json::Presence::required),
    json::field<&Request::game>("game"),
};
constexpr json::RecordTable kRequestTable{"Request", kRequestFields};
[[maybe_unused]] const json::RecordTable& json_record(const Request*) { return kRequestTable; }

json::Value game_value(const std::optional<std::string>& game) { return game ? json::Value(*game) : json::Value(nullptr); }

// The status file replaced whole through "<stem>.<pid>.tmp".
std::expected<void, platform::Error> save_text(const fs::path& file, std::string_view text) {
  fs::path temporary = file;
  // The process id keeps two running hosts from writing the same temporary file.
  temporary.replace_extension(std::to_string(::getpid()) + ".tmp");
  return platform::replace_file(file, text, {.temporary = temporary});
}

// The status file as JSON; none when it cannot be read or is not JSON.
std::optional<json::Value> read_status(const fs::path& file) {
  auto text = platform::read_file(file, kStatusLimit);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// A status that parsed as a list or a number is treated like an object without the member. The
// pointer leads into `value`, which must outlive it.
const json::Value* member(const json::Value& value, std::string_view name) {
  return value.is_object() ? value.find(name) : nullptr;
}

// The saved choice: the status file's "game" when it is a text.
std::optional<std::string> saved_game(const json::Value& status) {
  const auto* game = member(status, "game");
  if (!game || !game->is_string()) return std::nullopt;
  return game->as_string();
}

// A fresh open hand-off in the state (call with the state locked); its ticket.
std::string open_handoff(ServerState& state, const fs::path& file) {
  Handoff handoff{.ticket = encoding::Uuid::new_v4().to_simple_string(),
                  .file = file,
                  .completed = std::nullopt,
                  .expires = Clock::now() + kTicketLifetime,
                  .busy = false};
  // Replaces any earlier hand-off, whose ticket complete() refuses with 403 from then on.
  state.onboarding = handoff;
  return handoff.ticket;
}

std::pair<std::string, std::string> daemon_of(const SharedState& state) {
  return state.with([](ServerState& s) { return std::pair(s.daemon_addr, s.daemon_token); });
}

// A saved choice queued again at start: a catalog download as the claim
// queues it, anything else only when the party can already launch it.
asio::awaitable<std::expected<void, Error>> resume(SharedState state, std::string ticket, std::string game) {
  // A catalog game goes through complete() and so uses up the ticket; any other game is queued
  // past the hand-off, which stays open.
  auto catalog = state.with([](ServerState& s) { return s.onboarding_setup.catalog_dir; });
  if (allowed(catalog, game)) {
    std::optional<std::string> wanted = game;
    co_return co_await complete(state, std::move(ticket), std::move(wanted));
  }
  auto [addr, token] = daemon_of(state);
  auto queued = co_await queue_local(std::move(addr), std::move(token), game);
  if (!queued) co_return std::unexpected(queued.error());
  // Values are named before a co_await: GCC 12 can destroy a temporary
  // made in one twice.
  const auto status = status_value(*queued, game);
  if (!co_await record(state, status)) co_return std::unexpected(Error{500});
  co_return std::expected<void, Error>{};
}

// Runs once after start with the status as it was read then. A saved game is queued again and no
// browser is opened, even when that fails; only without one does the browser open. Failures end in
// the log, and local play goes on.
asio::awaitable<void> handoff_task(SharedState state, std::string ticket, std::uint16_t port, json::Value status) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  if (auto game = saved_game(status)) {
    auto outcome = co_await resume(state, ticket, *game);
    if (outcome) co_return;
    auto message = requested_failure_message(*game, outcome.error().status);
    web_log().warn({{"game", *game}, {"error", outcome.error().status}, {"message", message}},
                   "Requested game could not be queued");
    // The lock was not held while the game was being queued, so whether there still is a hand-off
    // is asked anew.
    if (state.with([](ServerState& s) { return s.onboarding.has_value(); })) {
      const auto failure = failure_value(message, *game);
      (void)co_await record(state, failure);
    }
    co_return;
  }
  if (auto opened = open_browser(handoff_url(ticket, port)); !opened) {
    web_log().warn({{"error", opened.error().text}}, "Could not open catalog setup; local play is still available");
  }
}

// --- routes ---------------------------------------------------------------------------

std::string_view page_bytes() {
  // When the page is not found the body is empty; no error is raised.
  auto bytes = local_web_files::find("onboarding.html");
  return bytes ? *bytes : std::string_view{};
}

Response page(net::HttpRequest&) {
  Response response;
  response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  // no-store keeps the page out of caches, and no-referrer keeps its address out of the requests
  // it makes.
  response.header("cache-control", "no-store").header("referrer-policy", "no-referrer");
  response.static_body = page_bytes();
  return response;
}

// A request from this machine's own browser: a loopback peer that names
// this machine by its loopback name. A page of another site whose name
// resolves here sends that name instead.
bool from_host_browser(const net::HttpRequest& request) {
  return host_lobby::loopback_peer(request.peer) && host_lobby::host_header_is_local(request);
}

// Answers only once complete() has ended, so accepted means the choice was recorded and, when a
// game was named, queued.
asio::awaitable<Response> claim(SharedState state, net::HttpRequest& request) {
  auto body = bounded_body<Request>(request);
  if (!body) co_return body.error().answer();
  if (!from_host_browser(request)) co_return Response::empty(403);
  auto done = co_await complete(std::move(state), std::move(body->ticket), std::move(body->game));
  if (!done) co_return done.error().answer();
  co_return Response::json(200, R"({"accepted":true})");
}

// The catalog games the page may offer: this host's downloads, in the
// catalog's order, never the demo or the lobby.
json::Array offered_games(const fs::path& catalog_dir) {
  json::Array games;
  auto entries = catalog::load_dir(catalog_dir);
  if (!entries) return games;
  for (const auto& entry : *entries) {
    // allowed() leaves out the same games; keep the two in step, or the page offers a game that
    // its claim then refuses with 422.
    if (!entry.auto_download_here() || entry.id == "demo-game" || entry.id == "lobby") continue;
    games.push_back(json::Value(json::Object{{"id", entry.id}, {"title", entry.title}}));
  }
  return games;
}

// Gives the page a new ticket, for instance after the old one expired, along with the saved game
// and the games on offer. An unreadable status file only means that no saved game is shown.
Response reconnect(const SharedState& state, net::HttpRequest& request) {
  if (request.body.size() > kProfileBodyLimit) return Response::empty(413);
  if (auto checked = check_json_body(request); !checked) return checked.error().answer();
  if (!from_host_browser(request)) return Response::empty(403);
  // The page is this server's own: a page of any other origin may not
  // restart onboarding and read the ticket.
  auto host = request.header("host");
  if (request.header("origin") != "http://" + std::string(host.value_or(""))) return Response::empty(403);
  auto setup = state.with([](ServerState& s) { return s.onboarding_setup; });
  if (!setup.file) return Response::empty(404);
  auto status = read_status(*setup.file);
  auto game = status ? saved_game(*status) : std::nullopt;
  auto games = offered_games(setup.catalog_dir);
  auto ticket = state.with([&](ServerState& s) -> std::optional<std::string> {
    // complete() ends by marking whichever hand-off is current, so replacing one while it is busy
    // would mark the new ticket as completed. The check and the replacement therefore share one
    // lock.
    if (s.onboarding && s.onboarding->busy) return std::nullopt;
    return open_handoff(s, *setup.file);
  });
  if (!ticket) return Response::empty(409);
  return Response::json(200, json::to_compact(json::Value(json::Object{
                                 {"game", game_value(game)}, {"games", std::move(games)}, {"ticket", *ticket}})));
}

}  // namespace

// Without a status file nothing is started. With one, the watcher runs even when the status is
// unreadable or complete; the hand-off needs a readable status that is not complete.
void start(const asio::any_io_executor& executor, const SharedState& state, std::uint16_t port) {
  auto file = state.with([](ServerState& s) {
    auto& setup = s.onboarding_setup;
    // A second start keeps the writer already there, so writes to the file stay in one queue.
    if (setup.file && !setup.writer) {
      setup.writer = std::make_shared<platform::SerialFileWriter>(
          "onboarding-writer",
          [file = *setup.file, saved = setup.saved](std::string_view content) -> std::expected<void, platform::Error> {
            auto written = save_text(file, content);
            // `saved` hears only of content that reached the file. It and the path are copied into
            // the closure, so writing needs no lock on the state.
            if (written && saved) saved(content);
            return written;
          },
          nullptr);
    }
    return setup.file;
  });
  if (!file) return;
  asio::co_spawn(executor, listen_for_catalog_requests(*file, state), asio::detached);
  auto status = read_status(*file);
  if (!status) return;
  // Only a true boolean ends onboarding; a missing member or the text "true" still opens a
  // hand-off.
  if (const auto* complete = member(*status, "complete"); complete && complete->is_bool() && complete->as_bool()) {
    return;
  }
  auto ticket = state.with([&](ServerState& s) { return open_handoff(s, *file); });
  asio::co_spawn(executor, handoff_task(state, std::move(ticket), port, std::move(*status)), asio::detached);
}

// Ticket ab12 and port 8080 give a fragment of desktop=ab12&port=8080&platform=mac. Browsers do
// not send the fragment to the server, so only the page's own script sees the ticket. Nothing is
// escaped here, which holds as long as tickets are plain hexadecimal.
std::string handoff_url(std::string_view ticket, std::uint16_t port) {
  return std::string(kPublicOrigin) + "/play#desktop=" + std::string(ticket) + "&port=" +
         std::to_string(port) + "&platform=mac";
}

// Works in three steps: check the ticket and mark the hand-off busy under the lock, record and
// queue without it, then lock again to note the result. It fails with 410 without a hand-off, 403
// for a wrong or expired ticket, 409 when busy or completed with another game, 422 for a game not
// allowed and 500 when the status cannot be saved; errors from queueing are passed on.
asio::awaitable<std::expected<void, Error>> complete(SharedState state, std::string ticket,
                                                     std::optional<std::string> game) {
  auto catalog = state.with([](ServerState& s) { return s.onboarding_setup.catalog_dir; });
  // Read before the checks, so no folder is read with the state locked.
  const bool permitted = !game || allowed(catalog, *game);
  // No game is kept as an empty text, so that a repeated claim without one also compares equal to
  // `completed`.
  const std::string chosen = game.value_or("");
  auto checked = state.with([&](ServerState& s) -> std::expected<fs::path, Error> {
    if (!s.onboarding) return std::unexpected(Error{410});
    auto& handoff = *s.onboarding;
    if (handoff.ticket != ticket || Clock::now() >= handoff.expires) return std::unexpected(Error{403});
    if (handoff.completed) {
      // The empty path tells the code below that there is nothing left to do, so a page that sends
      // its claim twice gets success without a second download being queued.
      if (*handoff.completed == chosen) return fs::path();
      return std::unexpected(Error{409});
    }
    if (handoff.busy) return std::unexpected(Error{409});
    // Tested after `completed`, so repeating a finished claim succeeds even if the game has left
    // the catalog since.
    if (!permitted) return std::unexpected(Error{422});
    // From here a second claim gets 409. Don't return between this and the last step, which clears
    // the mark: the hand-off would stay busy and reconnect() would refuse to replace it.
    handoff.busy = true;
    return handoff.file;
  });
  if (!checked) co_return std::unexpected(checked.error());
  if (checked->empty()) co_return std::expected<void, Error>{};  // completed before with this game

  std::expected<void, Error> outcome;
  const auto chosen_status = status_value(false, game);
  // The choice is written before it is queued, so a lobby that can't be reached does not lose it.
  // If it can't be written, nothing is queued.
  if (!co_await record(state, chosen_status)) {
    outcome = std::unexpected(Error{500});
  } else {
    // Without a game there is nothing to queue, and that counts as done.
    Queued ready = true;
    if (game) {
      auto [addr, token] = daemon_of(state);
      ready = co_await queue(std::move(addr), std::move(token), *game);
    }
    if (!ready) {
      outcome = std::unexpected(ready.error());
    } else {
      // A result holding false is still a success; only an error is a failure. The value itself
      // goes into the status.
      const auto queued_status = status_value(*ready, game);
      if (!co_await record(state, queued_status)) outcome = std::unexpected(Error{500});
    }
  }
  state.with([&](ServerState& s) {
    if (!s.onboarding) return;
    s.onboarding->busy = false;
    // Set only on success, so after a failure the same ticket can be tried again until it expires.
    if (outcome) s.onboarding->completed = chosen;
  });
  co_return outcome;
}

// When JOVIAD_BROWSER_REQUEST names a file, the address is written there and no program is
// started. Otherwise success means that the opener was started, not that a page was shown.
std::expected<void, Error> open_browser(const std::string& url) {
  if (auto request = platform::process_env("JOVIAD_BROWSER_REQUEST")) {
    if (auto written = platform::replace_file(*request, url); !written)
      return std::unexpected(Error::from_platform(written.error()));
    return {};
  }
  // The address is ours (a fixed origin, a ticket in hexadecimal and a
  // port): it goes to the program as its one argument, never through a shell.
  platform::SpawnOptions options;
  options.command = "open";
  options.args = {url};
  options.env = platform::process_environment();
  auto child = platform::Child::spawn(options);
  if (!child) return std::unexpected(Error::from_platform(child.error()));
  // Collected when it ends, so no ended browser opener lingers.
  static platform::Reaper reaper;
  reaper.adopt(std::move(*child));
  return {};
}

// Writes the file directly, past the serial writer: it is not ordered with what record() has
// queued, and the setup's `saved` callback is not called.
std::expected<void, Error> save(const fs::path& file, const json::Value& value) {
  if (auto written = save_text(file, json::to_compact(value)); !written)
    return std::unexpected(Error::from_platform(written.error()));
  return {};
}

// The text is made and handed to the writer during the call itself; awaiting the result only waits
// for that write to land. Callers that go on after false do so knowing the status may be stale.
asio::awaitable<bool> record(const SharedState& state, const json::Value& value) {
  auto writer = state.with([](ServerState& s) { return s.onboarding_setup.writer; });
  if (!writer) return written(nullptr, 0);
  // Taken on a line of its own because the writer is moved from in the next one.
  const auto ticket = writer->write(json::to_compact(value));
  return written(std::move(writer), ticket);
}

// Reads the catalog folder at every call, so don't call it with the state locked. A folder that
// can't be read allows nothing, and neither does an id the catalog lacks.
bool allowed(const fs::path& catalog_dir, std::string_view game) {
  if (game.size() > kMaxGameId || game == "demo-game" || game == "lobby") return false;
  auto entries = catalog::load_dir(catalog_dir);
  if (!entries) return false;
  for (const auto& entry : *entries) {
    if (entry.id == game) return entry.auto_download_here() != nullptr;
  }
  return false;
}

std::string requested_failure_message(std::string_view game, int status) {
  // The first 80 characters, never cutting one in two.
  std::size_t end = 0;
  for (std::size_t count = 0; end < game.size() && count < kMaxGameId; ++count) {
    // Takes a character's first byte; the inner loop adds its UTF-8 continuation bytes, those of
    // the form 10xxxxxx. A name of 100 plain letters is cut at byte 80, one of 100 two-byte
    // letters at byte 160.
    ++end;
    while (end < game.size() && (static_cast<unsigned char>(game[end]) & 0xC0) == 0x80) ++end;
  }
  std::string name(game.substr(0, end));
  // Trying again does not help when the game is not available here, so this status gets its own
  // advice.
  if (status == 422) {
    return name + " is not available on this computer. Add or update the game, then restart Tavelo. Your choice is saved.";
  }
  return "Could not prepare " + name + ". Your choice is saved; try again from the lobby or restart Tavelo.";
}

// Each post handler keeps its own copy of the shared state. The checks for the host's browser are
// in those two; the page is the same for everyone.
void add_routes(net::Router& router, const SharedState& state) {
  router.get("/onboarding", page);
  router.post("/api/onboarding", [state](net::HttpRequest& request) { return claim(state, request); });
  router.post("/api/onboarding/reconnect", [state](net::HttpRequest& request) { return reconnect(state, request); });
}

}  // namespace joviad::local_web::onboarding
