// Settings and console commands: one overlay connection per call, the seat
// and game checked against the welcome's party, one request, one answer.
#include "joviad/cloud_bridge/settings_commands.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "joviad/cloud_bridge/live_control.hpp"
#include "joviad/local_web/daemon/daemon_link.hpp"
#include "joviad/local_web/settings/settings_controls.hpp"
#include "joviad/protocol/studio/studio.hpp"

namespace joviad::local_web::settings {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using protocol::PartySnapshot;
using protocol::PlayerId;

namespace {

// The live-control run gets the time the selection has left less this.
constexpr std::uint64_t kAssistantMargin = 10;

// Keeps the connection together with the party its welcome described. The party is a snapshot from
// that moment, so later changes at the daemon do not show in it.
struct Opened {
  daemon::Socket socket;
  PartySnapshot party;
};

// Connects, says hello and reads the welcome (at most 2 s), all before
// `end`. The failure text, or an empty one when `end` passed.
asio::awaitable<std::expected<Opened, cloud::Error>> open(std::string addr, std::string token, Clock::time_point end) {
  // Computed afresh at each use, so a later step gets only what the earlier ones left over.
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()); };
  net::WebSocketClientOptions options;
  options.connect_timeout = left();
  options.handshake_timeout = left();
  auto opened = co_await net::WebSocketClient::connect("ws://" + addr, std::move(options));
  // The clock is checked before the result, so a connect that failed because time ran out yields
  // the empty text and not "Host unavailable". A connect that succeeded too late is dropped here
  // as well.
  if (Clock::now() >= end) co_return std::unexpected(cloud::Error{});
  if (!opened) co_return std::unexpected(cloud::Error{"Host unavailable"});
  daemon::Socket socket = std::move(*opened);
  // One deadline spans both the hello and the welcome. The smaller limit wins: with 1.5 s left
  // before `end`, the welcome gets 1.5 s and not its full 2 s.
  daemon::Deadline deadline(co_await asio::this_coro::executor, *socket,
                            std::min<Clock::duration>(daemon::kWelcomeLimit, end - Clock::now()));
  if (!(co_await socket->write_text(daemon::hello_text(token)))) {
    co_return std::unexpected(cloud::Error{Clock::now() >= end ? "" : "Host disconnected"});
  }
  auto welcome = co_await daemon::read_welcome_with_agent(*socket);
  if (Clock::now() >= end) co_return std::unexpected(cloud::Error{});
  // `end` has not passed at this point, so a passed deadline means the welcome limit ran out. A
  // welcome that was read but came too late is refused too.
  if (!welcome || deadline.passed()) co_return std::unexpected(cloud::Error{"Host did not reply"});
  co_return Opened{std::move(socket), std::move(welcome->first)};
}

// Index, occupancy and player id must all agree. A player who moved from seat 2 to seat 3 no
// longer matches a record for seat 2, and neither does an empty seat.
bool seated(const PartySnapshot& party, const cloud::Seat& seat) {
  return std::any_of(party.seats.begin(), party.seats.end(), [&](const protocol::Seat& s) {
    auto player = s.occupant.player();
    return s.index == seat.index && player && player->to_string() == seat.player;
  });
}

// The player's link must still be the one the seat record names; then the
// daemon's address and token.
std::expected<std::pair<std::string, std::string>, cloud::Error> linked(const SharedState& state,
                                                                        const PlayerId& player,
                                                                        std::uint64_t revision) {
  // The revision check and the read of address and token happen in one call on the state, so both
  // belong to the same view of it. The pair holds copies, and nothing refers to the state
  // afterwards.
  return state.with([&](ServerState& s) -> std::expected<std::pair<std::string, std::string>, cloud::Error> {
    auto found = s.link_revisions.find(player);
    // A player without an entry counts as revision 0. A seat record with revision 0 then still
    // matches, while a record with 2 against a stored 3 is refused.
    const std::uint64_t current = found == s.link_revisions.end() ? 0 : found->second;
    if (current != revision) return std::unexpected(cloud::Error{"Player link changed"});
    return std::pair(s.daemon_addr, s.daemon_token);
  });
}

// Built in plain functions: GCC 12 can destroy a braced temporary inside a
// coroutine twice.
protocol::ClientMessage command_message(const protocol::GameId& game, PlayerId player, const std::string& id,
                                        const std::string& text) {
  return protocol::ClientMessage(protocol::client::GameCommand{.game = game, .player_id = player, .id = id, .text = text});
}

// What the console-command exchange ends in: the game's reply, a failure,
// or the game's live-control token file to hand over.
struct Handover {
  std::filesystem::path token_file;
};
using CommandOutcome = std::expected<std::variant<std::string, Handover>, cloud::Error>;

// Opens the connection, checks seat and game, then either hands over or sends the command and
// waits for its answer. selection.game_command must be set, since it is dereferenced without a
// check; run_command sees to that. One `end` covers every step.
asio::awaitable<CommandOutcome> command_exchange(std::string addr, std::string token, cloud::Selection selection,
                                                 PlayerId player, bool can_hand_over) {
  const auto end = Clock::now() + kExchangeLimit;
  const std::string timed_out = "The game did not answer in time";
  auto opened = co_await open(std::move(addr), std::move(token), end);
  // An empty text from open() means that `end` passed, so it is replaced by the timeout message
  // here.
  if (!opened) co_return std::unexpected(opened.error().text.empty() ? cloud::Error{timed_out} : opened.error());
  auto& socket = *opened->socket;
  // The deadline inside open() ended with that call. This one guards the rest of the exchange with
  // whatever is left until the same `end`.
  daemon::Deadline deadline(co_await asio::this_coro::executor, socket, end - Clock::now());
  const auto& party = opened->party;
  if (!seated(party, selection.seat)) co_return std::unexpected(cloud::Error{"Player left or changed seat"});
  // A warm session counts as running just as the active one does.
  const bool running = (party.active_session && party.active_session->game == selection.game) ||
                       (party.warm_session && party.warm_session->game == selection.game);
  if (!running) co_return std::unexpected(cloud::Error{"That game is no longer running"});
  auto commands = std::find_if(party.commands.begin(), party.commands.end(),
                               [&](const protocol::GameCommands& c) { return c.game == selection.game; });
  // Handing over needs both a token file listed for this game and a caller able to use it. The
  // connection is closed first and the command is not sent over it, so it is not carried out
  // twice.
  if (commands != party.commands.end() && commands->mcp && can_hand_over) {
    co_await daemon::close(socket);
    co_return Handover{*commands->mcp};
  }
  const auto request = command_message(selection.game, player, selection.id, selection.game_command->text);
  if (!(co_await daemon::send(socket, request))) {
    // Tells a send cut short by the time limit from a lost connection.
    co_return std::unexpected(cloud::Error{deadline.passed() ? timed_out : "Host disconnected"});
  }
  // The matcher fills these two by reference, so they have to outlive the read below.
  std::optional<std::string> refused;
  std::optional<protocol::server::CommandResult> result;
  // Returning true ends the read. Any server error does so, whether or not it concerns this
  // request, while a result must carry both this game and this id. A result with the right id from
  // another game is passed over and the read goes on.
  daemon::Matcher matcher = [&](protocol::ServerMessage& message) {
    if (auto* error = std::get_if<protocol::server::Error>(&message)) {
      refused = error->message;
      return true;
    }
    auto* answer = std::get_if<protocol::server::CommandResult>(&message);
    if (!answer || answer->game != selection.game || answer->id != selection.id) return false;
    result = std::move(*answer);
    return true;
  };
  auto read = co_await daemon::read_matching(socket, std::move(matcher));
  // Checked before the read's own failure, because a read ended by the deadline would otherwise be
  // reported as a disconnect.
  if (deadline.passed()) co_return std::unexpected(cloud::Error{timed_out});
  if (!read) co_return std::unexpected(cloud::Error{"Host disconnected before the game answered"});
  if (refused) co_return std::unexpected(cloud::Error{*refused});
  co_await daemon::close(socket);
  // `result` is set here: the matcher returns true only after filling one of the two optionals,
  // and a filled `refused` has already returned. When the game reports failure, its message
  // becomes the error text.
  if (!result->ok) co_return std::unexpected(cloud::Error{std::move(result->message)});
  co_return std::move(result->message);
}

constexpr const char* kOutOfTime = "The assistant ran out of time";

// The assistant's run, abandoned at its wait when `budget` passes first.
asio::awaitable<std::expected<std::string, cloud::Error>> within(cloud::Bridge bridge, std::string request_id,
                                                                 std::filesystem::path token_file, bool owns,
                                                                 std::chrono::seconds budget) {
  using namespace asio::experimental::awaitable_operators;
  // With no time left the assistant is not asked at all: a run raced
  // against a timer that is already due could still reach the cloud.
  if (budget <= std::chrono::seconds::zero()) co_return std::unexpected(cloud::Error{kOutOfTime});
  asio::steady_timer timer(co_await asio::this_coro::executor, budget);
  // Whichever side finishes first cancels the other, and the wait ends once both are done. A run
  // that returns an error also counts as finished and is passed on as it is. as_tuple makes the
  // timer report its cancellation as a value instead of throwing.
  auto raced = co_await (cloud::live::run(std::move(request_id), std::move(token_file), std::move(bridge), owns) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // The index follows the order of the operands: 0 is the run, 1 the timer.
  if (raced.index() == 1) co_return std::unexpected(cloud::Error{kOutOfTime});
  co_return std::move(std::get<0>(raced));
}

}  // namespace

// Whole seconds, rounded down. A clock set before 1970 gives 0, since casting a negative count to
// unsigned would produce a huge time and make every request look expired.
std::uint64_t unix_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Resolves the seat's player and link, then passes on to the overload that takes an address and
// token. The revision is read before `seat` is moved into that call, so this order must stay.
asio::awaitable<std::expected<void, cloud::Error>> control(SharedState state, cloud::Seat seat,
                                                           std::optional<protocol::GameId> game, Command command) {
  auto player = PlayerId::parse(seat.player);
  if (!player) co_return std::unexpected(cloud::Error{"Invalid player"});
  auto daemon = linked(state, *player, seat.revision);
  if (!daemon) co_return std::unexpected(daemon.error());
  auto done = co_await control(std::move(daemon->first), std::move(daemon->second), std::move(seat), *player,
                               std::move(game), std::move(command), kExchangeLimit);
  if (!done) co_return std::unexpected(cloud::Error{std::move(done.error().text)});
  co_return std::expected<void, cloud::Error>{};
}

asio::awaitable<std::expected<void, cloud::Error>> apply(SharedState state, cloud::Selection selection) {
  if (!selection.command) co_return std::unexpected(cloud::Error{"Missing settings command"});
  // The expiry second itself is already too late: with expires at 100, a request is refused at 100
  // and accepted at 99.
  if (selection.expires <= unix_seconds()) co_return std::unexpected(cloud::Error{"Request expired"});
  co_return co_await control(std::move(state), std::move(selection.seat), std::optional(selection.game),
                             std::move(*selection.command));
}

// Returns the text of the game's reply or of the assistant's run. Without a bridge there is no
// handover, and the command goes to the game over the overlay connection.
asio::awaitable<std::expected<std::string, cloud::Error>> run_command(SharedState state,
                                                                      std::optional<cloud::Bridge> bridge,
                                                                      cloud::Selection selection,
                                                                      std::optional<std::string> owner) {
  if (!selection.game_command) co_return std::unexpected(cloud::Error{"Missing game command"});
  const std::uint64_t now = unix_seconds();
  if (selection.expires <= now) co_return std::unexpected(cloud::Error{"Request expired"});
  auto player = PlayerId::parse(selection.seat.player);
  if (!player) co_return std::unexpected(cloud::Error{"Invalid player"});
  auto daemon = linked(state, *player, selection.seat.revision);
  if (!daemon) co_return std::unexpected(daemon.error());
  // `selection` is copied and not moved, because its id, game and expiry are needed again after a
  // handover.
  auto outcome = co_await command_exchange(std::move(daemon->first), std::move(daemon->second), selection, *player,
                                           bridge.has_value());
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (auto* reply = std::get_if<std::string>(&*outcome)) co_return std::move(*reply);
  // Uses the `now` that passed the expiry check, so the unsigned subtraction cannot wrap. A clock
  // read again after the exchange might already be past `expires`.
  const std::uint64_t left = selection.expires - now;
  // With 60 s left the budget is 50 s. With 10 s or less it is 0, which within() refuses before
  // asking the assistant.
  const std::chrono::seconds budget(left > kAssistantMargin ? left - kAssistantMargin : 0);
  // Without an owner this is false, and the run still goes ahead with that answer.
  const bool owns = owner && protocol::project::owned_by(selection.game, *owner);
  // `bridge` holds a value here, since command_exchange returns a Handover only when told that
  // there is one.
  co_return co_await within(std::move(*bridge), selection.id, std::get<Handover>(*outcome).token_file, owns, budget);
}

}  // namespace joviad::local_web::settings
