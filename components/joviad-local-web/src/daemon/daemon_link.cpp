/*
 * Opens a WebSocket to the daemon, sends a hello and waits for the Welcome that carries the party.
 * Reading goes through read_matching, which throws away what its matcher declines, so waits on one
 * socket must be made in the order the messages are expected. A Deadline bounds a stretch of this
 * work by aborting the socket, and its holder then asks passed() to tell a timeout from a lost
 * connection. connect_to reports failures as 502 or 504, while open answers 409 with a text.
 */
#include "joviad/local_web/daemon/daemon_link.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "joviad/protocol/messages/role.hpp"

namespace joviad::local_web::daemon {

namespace asio = boost::asio;
using protocol::ServerMessage;

namespace {

// What the timer's handler may still look at once the Deadline is gone.
struct Watch {
  // Cleared by ~Deadline. From then on the handler must not touch socket, which may be gone.
  bool alive = true;
  bool passed = false;
  // Not owned: the socket has to outlive the Deadline, though not this Watch.
  net::WebSocketClient* socket = nullptr;
};

}  // namespace

struct Deadline::Impl {
  explicit Impl(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  // Shared with the pending handler, which can run after Impl is freed and still needs to read
  // alive.
  std::shared_ptr<Watch> watch = std::make_shared<Watch>();
};

Deadline::Deadline(const asio::any_io_executor& executor, net::WebSocketClient& socket,
                   std::chrono::steady_clock::duration limit)
    : impl_(std::make_unique<Impl>(executor)) {
  impl_->watch->socket = &socket;
  impl_->timer.expires_after(limit);
  impl_->timer.async_wait([watch = impl_->watch](const boost::system::error_code& ec) {
    // Cancelling the timer cannot recall a handler already queued with a success code, so ec alone
    // is not enough and alive is checked too.
    if (ec || !watch->alive) return;
    // Set before the abort, so that a coroutine woken by its failed read or write finds the reason
    // already recorded.
    watch->passed = true;
    watch->socket->abort();
  });
}

Deadline::Deadline(Deadline&&) noexcept = default;

Deadline::~Deadline() {
  // A moved-from Deadline has no impl_; the timer and the watch belong to the one it was moved
  // into.
  if (!impl_) return;
  impl_->watch->alive = false;
  impl_->timer.cancel();
}

bool Deadline::passed() const { return impl_ && impl_->watch->passed; }

std::string hello_text(const std::string& token) {
  protocol::client::Hello hello;
  hello.role = protocol::Role::Overlay;
  // Without a token the field stays unset rather than being sent as an empty string.
  if (!token.empty()) hello.token = token;
  return protocol::ClientMessage(std::move(hello)).to_json();
}

// Reads until the matcher accepts a message. Declined messages are consumed and cannot be read
// again, and the matcher may move parts out of the one it accepts. There is no time limit here: a
// caller that needs one holds a Deadline on the same socket.
asio::awaitable<std::expected<void, ReadError>> read_matching(net::WebSocketClient& socket, Matcher matcher) {
  for (;;) {
    auto message = co_await socket.read();
    // A failed read and an orderly end of the stream both count as Closed, and so does an abort by
    // a Deadline.
    if (!message || !*message) co_return std::unexpected(ReadError::Closed);
    if ((*message)->binary) continue;
    auto parsed = ServerMessage::from_json((*message)->data);
    // A text this build cannot parse is skipped like a binary one and does not end the wait.
    if (!parsed) continue;
    if (matcher(*parsed)) co_return std::expected<void, ReadError>{};
  }
}

asio::awaitable<std::expected<std::pair<protocol::PartySnapshot, std::optional<std::string>>, ReadError>>
read_welcome_with_agent(net::WebSocketClient& socket) {
  std::pair<protocol::PartySnapshot, std::optional<std::string>> found;
  Matcher matcher = [&](ServerMessage& message) {
    auto* welcome = std::get_if<protocol::server::Welcome>(&message);
    if (!welcome) return false;
    found = {std::move(welcome->party), std::move(welcome->store_agent)};
    return true;
  };
  auto read = co_await read_matching(socket, std::move(matcher));
  if (!read) co_return std::unexpected(read.error());
  co_return found;
}

asio::awaitable<std::expected<protocol::PartySnapshot, ReadError>> read_welcome(net::WebSocketClient& socket) {
  Deadline deadline(co_await asio::this_coro::executor, socket, kWelcomeLimit);
  auto welcome = co_await read_welcome_with_agent(socket);
  // Asked before the read's own result, because an expired deadline shows up there only as Closed.
  // A Welcome that arrived just as the time ran out is refused too, since its socket is already
  // aborted.
  if (deadline.passed()) co_return std::unexpected(ReadError::TimedOut);
  if (!welcome) co_return std::unexpected(welcome.error());
  co_return std::move(welcome->first);
}

// Gives the first player, in the party's order, whose id is not in known. With known {A, B} and a
// state listing A, C, D the answer is C. It waits as long as the socket stays open.
asio::awaitable<std::expected<protocol::PlayerId, ReadError>> wait_for_new_player(
    net::WebSocketClient& socket, std::set<protocol::PlayerId> known) {
  protocol::PlayerId found{};
  Matcher matcher = [&](ServerMessage& message) {
    auto* state = std::get_if<protocol::server::PartyState>(&message);
    if (!state) return false;
    for (const auto& player : state->party.players) {
      if (!known.contains(player.id)) {
        found = player.id;
        return true;
      }
    }
    return false;
  };
  auto read = co_await read_matching(socket, std::move(matcher));
  if (!read) co_return std::unexpected(read.error());
  co_return found;
}

asio::awaitable<std::expected<void, ReadError>> wait_for_phones(net::WebSocketClient& socket,
                                                                std::vector<protocol::PlayerId> expected) {
  Matcher matcher = [&](ServerMessage& message) {
    auto* state = std::get_if<protocol::server::PartyState>(&message);
    // The whole list has to be equal, order included; a state that merely contains the expected
    // phones keeps the wait going.
    return state && state->party.phones == expected;
  };
  co_return co_await read_matching(socket, std::move(matcher));
}

// True means the text was written, not that the daemon acted on it.
asio::awaitable<bool> send(net::WebSocketClient& socket, const protocol::ClientMessage& message) {
  auto sent = co_await socket.write_text(message.to_json());
  co_return sent.has_value();
}

asio::awaitable<void> close(net::WebSocketClient& socket) { co_await socket.close(); }

asio::awaitable<std::expected<Link, Error>> connect_to(std::string addr, std::string token) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  net::WebSocketClientOptions options;
  options.connect_timeout = kConnectLimit;
  options.handshake_timeout = kConnectLimit;
  auto opened = co_await net::WebSocketClient::connect("ws://" + addr, std::move(options));
  if (!opened) co_return std::unexpected(Error{opened.error().message == "timed out" ? 504 : 502});
  Socket socket = std::move(*opened);
  // Connecting and the handshake may each take up to kConnectLimit, so together they can use up
  // more than the whole allowance. What remains, capped at kWelcomeLimit, has to cover both the
  // hello and the Welcome.
  const auto left = kConnectLimit - (Clock::now() - start);
  if (left <= Clock::duration::zero()) co_return std::unexpected(Error{504});
  Deadline deadline(co_await asio::this_coro::executor, *socket, std::min<Clock::duration>(left, kWelcomeLimit));
  if (!(co_await socket->write_text(hello_text(token)))) {
    co_return std::unexpected(Error{deadline.passed() ? 504 : 502});
  }
  auto welcome = co_await read_welcome_with_agent(*socket);
  if (deadline.passed()) co_return std::unexpected(Error{504});
  if (!welcome) co_return std::unexpected(Error{502});
  co_return Link{std::move(socket), std::move(welcome->first)};
}

asio::awaitable<std::expected<Link, Error>> open(std::string addr, std::string token) {
  net::WebSocketClientOptions options;
  options.connect_timeout = kConnectLimit;
  options.handshake_timeout = kConnectLimit;
  auto opened = co_await net::WebSocketClient::connect("ws://" + addr, std::move(options));
  if (!opened) co_return std::unexpected(Error{409, "Host unavailable"});
  Socket socket = std::move(*opened);
  if (!(co_await socket->write_text(hello_text(token)))) co_return std::unexpected(Error{409, "Host disconnected"});
  // read_welcome brings its own limit, which starts only once the hello has been written.
  auto welcome = co_await read_welcome(*socket);
  if (!welcome) co_return std::unexpected(Error{409, "Host did not reply"});
  co_return Link{std::move(socket), std::move(*welcome)};
}

asio::awaitable<std::expected<Link, Error>> connect(SharedState state) {
  auto [addr, token] = state.with([](ServerState& s) { return std::pair(s.daemon_addr, s.daemon_token); });
  co_return co_await connect_to(std::move(addr), std::move(token));
}

asio::awaitable<std::expected<protocol::PartySnapshot, Error>> party(SharedState state) {
  auto link = co_await connect(std::move(state));
  if (!link) co_return std::unexpected(link.error());
  // Only the snapshot is wanted, so the link is closed before the answer goes back.
  co_await close(*link->socket);
  co_return std::move(link->party);
}

}  // namespace joviad::local_web::daemon
