// The ws:// and wss:// client: one template over the plain and the TLS
// stream, kept in this one source.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "detail.hpp"
#include "net/websocket_client.hpp"
#include "platform/utf8.hpp"
#include "url/url.hpp"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using detail::awaitable;
using detail::nothrow;
using detail::tcp;

namespace {

using Result = std::expected<std::unique_ptr<WebSocketClient>, Error>;
using Clock = std::chrono::steady_clock;

Error timed_out() { return Error{ErrorKind::io, "timed out"}; }

Error error_of(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return timed_out();
  return detail::to_error(ec);
}

// What a ws or wss URL says to connect to.
struct Target {
  bool secure = false;
  std::string host;         // a name, or an IP address without brackets
  bool host_is_ip = false;
  std::string port;         // the URL's, or the scheme's default
  std::string host_header;  // host and port as the URL writes them
  std::string resource;     // path and query, at least "/"
};

std::expected<Target, Error> parse_target(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed || (parsed->scheme() != "ws" && parsed->scheme() != "wss")) {
    return std::unexpected(Error{ErrorKind::invalid_input, "not a ws or wss URL: " + std::string(text)});
  }
  Target target;
  target.secure = parsed->scheme() == "wss";
  target.host = parsed->host();
  target.host_is_ip = parsed->host_kind() == url::HostKind::ipv4 || parsed->host_kind() == url::HostKind::ipv6;
  if (parsed->host_kind() == url::HostKind::ipv6) target.host = target.host.substr(1, target.host.size() - 2);
  target.port = parsed->port().value_or(target.secure ? "443" : "80");
  target.host_header = parsed->host();
  if (auto port = parsed->port()) (target.host_header += ':') += *port;
  target.resource = parsed->path();
  if (auto query = parsed->query()) (target.resource += '?') += *query;
  return target;
}

// Looks the host up and connects, all within `deadline`.
awaitable<std::expected<void, Error>> open_tcp(beast::tcp_stream& stream, const Target& target,
                                               Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  tcp::resolver resolver(stream.get_executor());
  asio::steady_timer timer(stream.get_executor(), deadline);
  auto looked_up = co_await (resolver.async_resolve(target.host, target.port, nothrow) || timer.async_wait(nothrow));
  if (looked_up.index() == 1) co_return std::unexpected(timed_out());
  auto [resolve_error, endpoints] = std::get<0>(looked_up);
  if (resolve_error) co_return std::unexpected(detail::to_error(resolve_error));
  stream.expires_at(deadline);
  auto [connect_error, endpoint] = co_await stream.async_connect(endpoints, nothrow);
  if (connect_error) co_return std::unexpected(error_of(connect_error));
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return std::expected<void, Error>{};
}

template <class Next>
class Socket final : public WebSocketClient {
 public:
  template <class... Args>
  explicit Socket(std::shared_ptr<ssl::context> context, Args&&... args)
      : context_(std::move(context)), ws_(std::forward<Args>(args)...) {}

  websocket::stream<Next>& ws() { return ws_; }

  awaitable<std::expected<std::optional<WebSocketMessage>, Error>> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, nothrow);
    // A close message, or the server ending the connection (also while our
    // reply to its close message was still being written).
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::broken_pipe || ec == asio::error::not_connected || ec == asio::ssl::error::stream_truncated)
      co_return std::nullopt;
    if (ec) co_return std::unexpected(error_of(ec));
    WebSocketMessage message{beast::buffers_to_string(buffer_.data()), ws_.got_binary()};
    // The stream checks each text frame as it comes, but a message whose last
    // fragment is empty can still end inside a character: the message as a
    // whole must be UTF-8, else the connection fails.
    if (!message.binary && !platform::utf8::is_valid(message.data)) {
      abort();
      co_return std::unexpected(error_of(websocket::error::bad_frame_payload));
    }
    co_return message;
  }

  awaitable<std::expected<void, Error>> write_text(std::string data) override { return send(std::move(data), false); }
  awaitable<std::expected<void, Error>> write_binary(std::string data) override { return send(std::move(data), true); }

  awaitable<void> close() override {
    if (ws_.is_open()) co_await ws_.async_close(websocket::close_code::normal, nothrow);
    abort();
  }

  void abort() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  awaitable<std::expected<void, Error>> send(std::string data, bool binary) {
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), nothrow);
    if (ec) co_return std::unexpected(error_of(ec));
    co_return std::expected<void, Error>{};
  }

  std::shared_ptr<ssl::context> context_;  // outlives the stream that uses it
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
};

// The WebSocket upgrade on a connected (and for wss, secured) stream.
template <class Next>
awaitable<Result> upgrade(std::unique_ptr<Socket<Next>> client, const Target& target,
                          const WebSocketClientOptions& options) {
  auto& ws = client->ws();
  beast::get_lowest_layer(ws).expires_never();  // the WebSocket stream keeps its own time from here
  ws.set_option(websocket::stream_base::timeout{options.handshake_timeout, websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  ws.read_message_max(options.message_limit);
  auto [ec] = co_await ws.async_handshake(target.host_header, target.resource, nothrow);
  if (ec) co_return std::unexpected(error_of(ec));
  co_return std::move(client);
}

// A TLS client context that verifies the peer against the system's
// authorities or the given file.
std::expected<std::shared_ptr<ssl::context>, Error> client_context(const WebSocketClientOptions& options) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_verify_mode(ssl::verify_peer, ec);
  if (!ec && options.ca_file) context->load_verify_file(*options.ca_file, ec);
  if (!ec && !options.ca_file) context->set_default_verify_paths(ec);
  if (ec) return std::unexpected(detail::to_error(ec));
  return context;
}

// Asks OpenSSL to check that the certificate names the host, and sends the
// name for virtual hosting (never an IP address).
bool expect_host(SSL* ssl, const Target& target) {
  if (target.host_is_ip) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, target.host.c_str()) == 1 && SSL_set1_host(ssl, target.host.c_str()) == 1;
}

awaitable<Result> open(std::string url, WebSocketClientOptions options) {
  auto target = parse_target(url);
  if (!target) co_return std::unexpected(target.error());
  auto executor = co_await asio::this_coro::executor;
  auto deadline = Clock::now() + options.connect_timeout;

  if (!target->secure) {
    auto client = std::make_unique<Socket<beast::tcp_stream>>(nullptr, executor);
    auto opened = co_await open_tcp(client->ws().next_layer(), *target, deadline);
    if (!opened) co_return std::unexpected(opened.error());
    co_return co_await upgrade(std::move(client), *target, options);
  }

  auto context = client_context(options);
  if (!context) co_return std::unexpected(context.error());
  auto client = std::make_unique<Socket<beast::ssl_stream<beast::tcp_stream>>>(*context, executor, **context);
  auto& tls = client->ws().next_layer();
  if (!expect_host(tls.native_handle(), *target)) {
    co_return std::unexpected(Error{ErrorKind::invalid_input, "host name not usable for TLS: " + target->host});
  }
  auto opened = co_await open_tcp(beast::get_lowest_layer(tls), *target, deadline);
  if (!opened) co_return std::unexpected(opened.error());
  beast::get_lowest_layer(tls).expires_after(options.handshake_timeout);
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, nothrow);
  if (ec) co_return std::unexpected(error_of(ec));
  co_return co_await upgrade(std::move(client), *target, options);
}

}  // namespace

// A plain function in front of the coroutine: callers may pass braced
// options, which GCC 12 would destroy twice as a coroutine's own parameter.
awaitable<Result> WebSocketClient::connect(std::string url, WebSocketClientOptions options) {
  return open(std::move(url), std::move(options));
}

}  // namespace net
