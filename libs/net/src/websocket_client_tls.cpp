// The wss:// client: TLS over the TCP connection (OpenSSL, the peer
// verified), then the WebSocket upgrade.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "websocket_client_socket.hpp"

namespace net::detail::ws_client {

namespace {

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

}  // namespace

awaitable<Result> open_secure(const Target& target, const WebSocketClientOptions& options,
                              Clock::time_point deadline) {
  auto context = client_context(options);
  if (!context) co_return std::unexpected(context.error());
  auto client = std::make_unique<Socket<beast::ssl_stream<beast::tcp_stream>>>(
      *context, co_await asio::this_coro::executor, **context);
  auto& tls = client->ws().next_layer();
  if (!expect_host(tls.native_handle(), target)) {
    co_return std::unexpected(Error{ErrorKind::invalid_input, "host name not usable for TLS: " + target.host});
  }
  auto opened = co_await open_tcp(beast::get_lowest_layer(tls), target, deadline);
  if (!opened) co_return std::unexpected(opened.error());
  beast::get_lowest_layer(tls).expires_after(options.handshake_timeout);
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, nothrow);
  if (ec) co_return std::unexpected(error_of(ec));
  co_return co_await upgrade(std::move(client), target, options);
}

}  // namespace net::detail::ws_client
