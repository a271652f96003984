// Game choices another program of the product drops as catalog-request.json
// beside the onboarding status file: each is claimed by a rename (on the
// blocking executor), queued in the night and its outcome written to the
// status file.
#include "joviad/local_web/onboarding/onboarding.hpp"

#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "encoding/uuid.hpp"
#include "joviad/local_web/server/disk.hpp"
#include "joviad/local_web/server/state.hpp"
#include "json/read.hpp"
#include "joviad/local_web/server/web_log.hpp"
#include "net/on_pool.hpp"
#include "platform/read_file.hpp"
#include "status_values.hpp"

namespace joviad::local_web::onboarding {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kPoll{250};
// A request is a small object; anything larger is no request.
constexpr std::size_t kRequestLimit = 64 * 1024;

// The game a claimed request names, when it is one the watcher takes.
std::optional<protocol::GameId> requested_game(const fs::path& claimed) {
  auto bytes = platform::read_file(claimed, kRequestLimit);
  std::error_code ignored;
  fs::remove(claimed, ignored);
  if (!bytes) return std::nullopt;
  auto request = json::parse(*bytes);
  if (!request) return std::nullopt;
  const auto* game = request->find("game");
  if (!game || !game->is_string() || !well_formed(game->as_string())) return std::nullopt;
  return game->as_string();
}

struct Dial {
  std::string addr;
  std::string token;
  fs::path catalog;
};

// Queues one request and records its outcome; a failed first write drops it.
asio::awaitable<void> handle(const SharedState& state, protocol::GameId game) {
  auto dial = state.with([](ServerState& s) { return Dial{s.daemon_addr, s.daemon_token, s.onboarding_setup.catalog_dir}; });
  // Values are named before a co_await: GCC 12 can destroy a temporary
  // made in one twice.
  const auto claimed = status_value(false, game);
  if (!co_await record(state, claimed)) co_return;
  Queued queued;
  if (allowed(dial.catalog, game)) {
    queued = co_await queue(dial.addr, dial.token, game);
  } else {
    queued = co_await queue_local(dial.addr, dial.token, game);
  }
  const auto outcome = queued ? status_value(*queued, game)
                              : failure_value(requested_failure_message(game, queued.error().status), game);
  (void)co_await record(state, outcome);
  if (queued) co_return;
  web_log().warn({{"game", game}, {"error", queued.error().status}},
                 "Catalog selection could not reach the lobby; saved for next launch");
}

// Claims a waiting request by a rename, so it is read whole and at most
// once: the game it names, when there was one the watcher takes.
std::optional<protocol::GameId> claim(const fs::path& folder) {
  const fs::path claimed = folder / ("catalog-request-" + encoding::Uuid::new_v4().to_string() + ".processing");
  std::error_code missing;
  fs::rename(folder / "catalog-request.json", claimed, missing);
  if (missing) return std::nullopt;
  return requested_game(claimed);
}

asio::awaitable<void> watch(SharedState state, fs::path status_file) {
  if (!status_file.has_filename()) co_return;  // empty, or a root
  const fs::path folder = status_file.parent_path();
  auto blocking = state.with([](ServerState& s) { return s.dev.blocking; });
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kPoll);
    co_await timer.async_wait(asio::use_awaitable);
    // By reference: the frame outlives the job, and GCC 12 destroys a
    // closure with members that is made in a co_await twice.
    auto game = co_await net::on_pool(blocking, [&folder] { return claim(folder); });
    if (!game) continue;
    co_await handle(state, std::move(*game));
  }
}

}  // namespace

asio::awaitable<void> listen_for_catalog_requests(fs::path status_file, SharedState state) {
  return watch(std::move(state), std::move(status_file));
}

}  // namespace joviad::local_web::onboarding
