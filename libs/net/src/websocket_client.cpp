// The ws:// and wss:// client: the URL, the TCP connection and the ws
// socket; wss goes on in websocket_client_tls.cpp.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "url/url.hpp"
#include "websocket_client_socket.hpp"

namespace net {
namespace detail::ws_client {

Error timed_out() { return Error{ErrorKind::io, "timed out"}; }

// Maps Beast's timeout to the same error open_tcp gives when its timer wins, so callers see one
// form for both.
Error error_of(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return timed_out();
  return detail::to_error(ec);
}

// Looks the host up and connects, all within `deadline`.
awaitable<std::expected<void, Error>> open_tcp(beast::tcp_stream& stream, const Target& target,
                                               Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  tcp::resolver resolver(stream.get_executor());
  asio::steady_timer timer(stream.get_executor(), deadline);
  // `||` takes the first side that completes without throwing and cancels the other. As nothrow
  // turns errors into results, a failed lookup also arrives as index 0 at once; index 1 means the
  // timer won.
  auto looked_up = co_await (resolver.async_resolve(target.host, target.port, nothrow) || timer.async_wait(nothrow));
  if (looked_up.index() == 1) co_return std::unexpected(timed_out());
  auto [resolve_error, endpoints] = std::get<0>(looked_up);
  if (resolve_error) co_return std::unexpected(detail::to_error(resolve_error));
  // The same point in time bounds both steps: of 10 s, a lookup that took 4 s leaves 6 s for
  // trying all the endpoints.
  stream.expires_at(deadline);
  auto [connect_error, endpoint] = co_await stream.async_connect(endpoints, nothrow);
  if (connect_error) co_return std::unexpected(error_of(connect_error));
  // Turning off Nagle's delay only helps small messages leave sooner, so a failure here does not
  // spoil the connection.
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return std::expected<void, Error>{};
}

}  // namespace detail::ws_client

using detail::awaitable;

namespace {

using namespace detail::ws_client;

std::expected<Target, Error> parse_target(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed || (parsed->scheme() != "ws" && parsed->scheme() != "wss")) {
    return std::unexpected(Error{ErrorKind::invalid_input, "not a ws or wss URL: " + std::string(text)});
  }
  Target target;
  target.secure = parsed->scheme() == "wss";
  target.host = parsed->host();
  target.host_is_ip = parsed->host_kind() == url::HostKind::ipv4 || parsed->host_kind() == url::HostKind::ipv6;
  // The resolver takes the bare address, so "[::1]" becomes "::1" here, while host_header below
  // keeps the brackets.
  if (parsed->host_kind() == url::HostKind::ipv6) target.host = target.host.substr(1, target.host.size() - 2);
  target.port = parsed->port().value_or(target.secure ? "443" : "80");
  target.host_header = parsed->host();
  if (auto port = parsed->port()) (target.host_header += ':') += *port;
  target.resource = parsed->path();
  if (auto query = parsed->query()) (target.resource += '?') += *query;
  return target;
}

awaitable<Result> open(std::string url, WebSocketClientOptions options) {
  auto target = parse_target(url);
  if (!target) co_return std::unexpected(target.error());
  // Fixed before any work starts, this covers lookup and connect together; the upgrade has a
  // separate handshake_timeout.
  auto deadline = Clock::now() + options.connect_timeout;
  if (target->secure) co_return co_await open_secure(*target, options, deadline);

  // The client is made first because open_tcp connects the stream inside it in place. A plain
  // stream has no TLS context, hence the null.
  auto client = std::make_unique<Socket<beast::tcp_stream>>(nullptr, co_await asio::this_coro::executor);
  auto opened = co_await open_tcp(client->ws().next_layer(), *target, deadline);
  if (!opened) co_return std::unexpected(opened.error());
  co_return co_await upgrade(std::move(client), *target, options);
}

}  // namespace

// A plain function in front of the coroutine: callers may pass braced
// options, which GCC 12 would destroy twice as a coroutine's own parameter.
awaitable<Result> WebSocketClient::connect(std::string url, WebSocketClientOptions options) {
  // Both arguments are moved into open()'s own frame, so the caller's objects may be gone before
  // the result is awaited.
  return open(std::move(url), std::move(options));
}

}  // namespace net
