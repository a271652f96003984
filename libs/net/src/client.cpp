// Connecting clients, and the blocking client's thread.
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "detail.hpp"

namespace net {

namespace asio = boost::asio;
using detail::tcp;

asio::awaitable<std::expected<std::unique_ptr<Client>, Error>> Client::connect(std::string addr, Framing framing) {
  return connect(std::move(addr), framing, ClientOptions{});
}

asio::awaitable<std::expected<std::unique_ptr<Client>, Error>> Client::connect(std::string addr, Framing framing,
                                                                               ClientOptions options) {
  // The last colon splits host from port: "localhost:7912" gives "localhost" and "7912". Text
  // without a colon fails before any lookup.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) co_return std::unexpected(Error{ErrorKind::invalid_input, "invalid socket address"});
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(addr.substr(0, colon), addr.substr(colon + 1), detail::nothrow);
  if (resolve_error) co_return std::unexpected(detail::to_error(resolve_error));
  tcp::socket socket(executor);
  // Tries the resolved endpoints in turn until one connects; the error is set only when none does.
  auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, detail::nothrow);
  if (connect_error) co_return std::unexpected(detail::to_error(connect_error));
  // Failing to turn off Nagle's algorithm is no reason to give up a working connection.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (framing == Framing::lines) co_return detail::line_client(std::move(socket), options);
  // The WebSocket client gets the whole address, port included, as its host.
  co_return co_await detail::websocket_client(std::move(socket), addr, options);
}

// --- the blocking client ---------------------------------------------------------

struct BlockingClient::Impl {
  // Declared first so that it is destroyed last, after the client that runs on it.
  asio::io_context io;
  std::unique_ptr<Client> client;
  std::thread thread;

  Impl() {
    // The guard has to exist before the thread starts: without work, io.run() would return at once
    // and a later run() would wait forever.
    work.emplace(io.get_executor());
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() {
    work.reset();
    // Stopping makes io.run() return even with operations pending; the join then ends the thread
    // before any member goes away.
    io.stop();
    thread.join();
  }

  // Runs a coroutine on the client's thread and waits for its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the caller, so it must not be called on the client's own thread, which would wait for
    // itself. An exception from the task is rethrown here.
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }

  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

BlockingClient::BlockingClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from client has no impl_ and can only be destroyed or assigned to.
BlockingClient::BlockingClient(BlockingClient&&) noexcept = default;
BlockingClient& BlockingClient::operator=(BlockingClient&&) noexcept = default;
BlockingClient::~BlockingClient() = default;

std::expected<BlockingClient, Error> BlockingClient::connect(std::string addr, Framing framing,
                                                             ClientOptions options) {
  auto impl = std::make_unique<Impl>();
  auto client = impl->run(Client::connect(std::move(addr), framing, std::move(options)));
  // Returning here destroys impl, which stops and joins its thread.
  if (!client) return std::unexpected(client.error());
  impl->client = std::move(*client);
  return BlockingClient(std::move(impl));
}

namespace {

asio::awaitable<detail::Message> read_within(Client& client, std::chrono::milliseconds patience) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, patience);
  // Whichever finishes first cancels the other. Index 0 is the read, including one that ended with
  // an error.
  auto outcome = co_await (client.read() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  // A timeout ends the connection, so a caller cannot simply read again with more patience.
  client.close();
  co_return std::unexpected(Error{ErrorKind::io, "timed out"});
}

// A coroutine only so that run() can carry the close to the client's thread, where its reads run.
asio::awaitable<void> close_now(Client& client) {
  client.close();
  co_return;
}

}  // namespace

std::expected<std::optional<std::string>, Error> BlockingClient::read(std::chrono::milliseconds patience) {
  return impl_->run(read_within(*impl_->client, patience));
}

std::expected<void, Error> BlockingClient::write(std::string text) {
  return impl_->run(impl_->client->write(std::move(text)));
}

void BlockingClient::close() {
  impl_->run(close_now(*impl_->client));
}

}  // namespace net
