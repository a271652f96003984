// Making a chosen game the next one up over a short overlay connection, and
// waiting until the party shows it next: being prepared, or, for the game
// that plays now, first among the picks.
#include "joviad/local_web/onboarding/onboarding.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "joviad/local_web/daemon/daemon_link.hpp"
#include "joviad/local_web/discovery/discovery.hpp"

namespace joviad::local_web::onboarding {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// False both for a game missing from the library and for one listed without a launch entry.
bool launchable(const protocol::PartySnapshot& party, const protocol::GameId& game) {
  return std::any_of(party.library.begin(), party.library.end(),
                     [&](const protocol::GameMeta& meta) { return meta.id == game && meta.launch; });
}

protocol::ClientMessage queue_next_message(const protocol::GameId& game) {
  return protocol::ClientMessage(protocol::client::QueueNext{game});
}

// Everything below runs within kQueueLimit from the start: the connection
// and welcome within their own limits, the rest within what is left.
asio::awaitable<Queued> queue_checked(std::string addr, std::string token, protocol::GameId game, bool local) {
  const auto start = Clock::now();
  auto link = co_await daemon::connect_to(std::move(addr), std::move(token));
  if (!link) co_return std::unexpected(link.error());
  // Judged on the party received with the connection, before anything is sent, so a 422 leaves the
  // daemon's queue as it was.
  if (local && !launchable(link->party, game)) co_return std::unexpected(Error{422});
  auto& socket = *link->socket;
  // Connecting counts against the limit: if it took 2 seconds, the send and the wait share
  // kQueueLimit minus 2. With nothing left the answer is 504 and no message goes out.
  const auto left = kQueueLimit - (Clock::now() - start);
  if (left <= Clock::duration::zero()) co_return std::unexpected(Error{504});
  daemon::Deadline deadline(co_await asio::this_coro::executor, socket, left);
  const auto message = queue_next_message(game);
  if (!(co_await daemon::send(socket, message))) co_return std::unexpected(Error{deadline.passed() ? 504 : 502});
  for (;;) {
    auto frame = co_await socket.read();
    // Asked before the frame is looked at, so a read that fails once the time is up gives 504 and
    // not 502.
    if (deadline.passed()) co_return std::unexpected(Error{504});
    if (!frame || !*frame) co_return std::unexpected(Error{502});
    if ((*frame)->binary) continue;
    auto parsed = protocol::ServerMessage::from_json((*frame)->data);
    if (!parsed) co_return std::unexpected(Error{502});
    if (std::holds_alternative<protocol::server::Error>(*parsed)) co_return std::unexpected(Error{409});
    auto* state = std::get_if<protocol::server::PartyState>(&*parsed);
    // Other messages, and party states that do not show the game next yet, only lead to another
    // read.
    if (state && discovery::shows_next(state->party, game)) {
      // False is still a success: the game is next, but this same party state does not list it as
      // launchable.
      bool ready = launchable(state->party, game);
      co_await daemon::close(socket);
      co_return ready;
    }
  }
}

}  // namespace

// Takes 1 to 80 characters of a-z, 0-9 and '-': "chess-2" passes, "Chess" does not. The two names
// refused here would pass the character test.
bool well_formed(std::string_view game) {
  if (game.empty() || game.size() > 80 || game == "demo-game" || game == "lobby") return false;
  return std::all_of(game.begin(), game.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

asio::awaitable<Queued> queue(std::string daemon_addr, std::string token, protocol::GameId game) {
  co_return co_await queue_checked(std::move(daemon_addr), std::move(token), std::move(game), false);
}

asio::awaitable<Queued> queue_local(std::string daemon_addr, std::string token, protocol::GameId game) {
  if (!well_formed(game)) co_return std::unexpected(Error{422});
  co_return co_await queue_checked(std::move(daemon_addr), std::move(token), std::move(game), true);
}

}  // namespace joviad::local_web::onboarding
