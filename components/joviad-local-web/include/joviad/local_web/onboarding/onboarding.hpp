// The first run carried from the host's browser into the night: a one-time
// ticket handed to the product's web play page, the claim that queues the
// chosen game, and the status file the launcher and the host core read.
// Also the queue operations that make a chosen game the next one up.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "joviad/local_web/error.hpp"
#include "joviad/protocol/ids.hpp"
#include "json/value.hpp"
#include "net/http_server.hpp"
#include "platform/serial_writer.hpp"

namespace joviad::local_web {
class SharedState;
}

namespace joviad::local_web::onboarding {

// Where onboarding reads and writes, fixed at start-up.
struct Setup {
  std::optional<std::filesystem::path> file{};  // JOVIAD_ONBOARDING_FILE: the status file
  std::filesystem::path catalog_dir{};           // the catalog folder the claim may pick from
  // Told of every content of the status file once it is on disk, on the
  // writer's thread in the order written (the host core takes the
  // first-run error from it); none: nobody is told.
  std::function<void(std::string_view content)> saved{};
  // The status file's one writer, made by start: every save of this run goes
  // through it, so saves never overlap and none waits on a loop's thread.
  std::shared_ptr<platform::SerialFileWriter> writer{};
};

// The first-run hand-off, while onboarding is open in this run.
struct Handoff {
  std::string ticket;                     // 32 lower-case hexadecimal characters
  std::filesystem::path file;             // the status file
  std::optional<std::string> completed;   // the game completed with ("" for none)
  std::chrono::steady_clock::time_point expires;
  bool busy = false;                      // a completion of it is running
};

inline constexpr std::chrono::seconds kTicketLifetime{1200};

// Makes the status file's writer, reads the file and, unless it says
// onboarding is complete, makes a hand-off and, one second later, resumes a saved choice or sends the host's
// browser to the web play page.
void start(const boost::asio::any_io_executor& executor, const SharedState& state, std::uint16_t port);

// The address the host's browser is sent to for this ticket and port.
std::string handoff_url(std::string_view ticket, std::uint16_t port);

// Runs the checks of one completion and, when they pass, queues the game
// and writes the outcome to the status file. An HTTP status on failure.
boost::asio::awaitable<std::expected<void, Error>> complete(SharedState state, std::string ticket,
                                                            std::optional<std::string> game);

// Shows the address in the host's browser: written (exactly, no line break)
// to the file JOVIAD_BROWSER_REQUEST names, else handed to the `open`
// program without waiting for it.
std::expected<void, Error> open_browser(const std::string& url);

// Replaces the status file whole with `value` as compact JSON, through the
// temporary sibling "<stem>.<pid>.tmp". It waits for the disk: tasks save
// through record.
std::expected<void, Error> save(const std::filesystem::path& file, const json::Value& value);

// Hands `value` to the status file's writer at once and resumes once the
// file holds it or a newer content (true), or that write failed or there is
// no writer (false). Call with the state unlocked.
boost::asio::awaitable<bool> record(const SharedState& state, const json::Value& value);

// Whether the game is a download the catalog offers this host (never
// "demo-game", "lobby" or an id longer than 80 bytes).
bool allowed(const std::filesystem::path& catalog_dir, std::string_view game);

// The text the party is shown when a saved choice could not be queued.
std::string requested_failure_message(std::string_view game, int status);

// What queueing a game gave: whether it can be launched now, or the HTTP
// status that tells why it could not be queued (422, 409, 502, 504).
using Queued = std::expected<bool, Error>;

inline constexpr std::chrono::seconds kQueueLimit{10};

// Makes the game the next one up and waits until the party shows it
// warming: the catalog form, which does not look at the library first.
boost::asio::awaitable<Queued> queue(std::string daemon_addr, std::string token, protocol::GameId game);
// The local form: a well-formed id the party's library can already launch.
boost::asio::awaitable<Queued> queue_local(std::string daemon_addr, std::string token, protocol::GameId game);
// A game id the local form and the request watcher take: 1 to 80 bytes of
// a-z, 0-9 and "-", never the demo or the lobby.
bool well_formed(std::string_view game);

// Watches the status file's folder, every 250 ms, for catalog-request.json
// {"game"}: claims it by a rename (on the blocking executor), queues a well-formed choice (a catalog
// download of this host as such, else from the library) and records the
// outcome in the status file; anything else is deleted without a trace.
// Runs until the process ends; at once over for a path without a folder.
boost::asio::awaitable<void> listen_for_catalog_requests(std::filesystem::path status_file, SharedState state);

// GET /onboarding, POST /api/onboarding and POST /api/onboarding/reconnect.
void add_routes(net::Router& router, const SharedState& state);

}  // namespace joviad::local_web::onboarding
