/*
 * Opens a TCP connection and wraps it in the Link for the chosen framing. connect resolves,
 * connects and, for WebSocket, upgrades before it returns, so the caller gets a link ready for
 * read and write. Failures arrive as error codes: a failed read gives nullopt, a failed write
 * false.
 */
#include "host_link/link.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace host_link {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using tcp = asio::ip::tcp;

// Closing also aborts a read still waiting on the socket, which then returns nullopt. Errors are
// dropped because the peer may have gone already.
void shut(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

class LineLink final : public Link {
 public:
  explicit LineLink(tcp::socket socket) : socket_(std::move(socket)) {}

  awaitable<std::optional<std::string>> read() override {
    boost::system::error_code ec;
    // May read past the newline; n counts up to and including it. With "{}\n[1" buffered, n is 3:
    // "{}" is returned and "[1" stays for the next call.
    auto n = co_await asio::async_read_until(socket_, asio::dynamic_buffer(buffer_), '\n',
                                             asio::redirect_error(asio::use_awaitable, ec));
    // A last line without its newline is not delivered.
    if (ec) co_return std::nullopt;
    std::string line = buffer_.substr(0, n - 1);
    buffer_.erase(0, n);
    co_return line;
  }
  awaitable<bool> write(std::string text) override {
    // text lives in the coroutine frame, so the buffer stays valid until the write completes.
    text += '\n';
    boost::system::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  void close() override { shut(socket_); }

 private:
  tcp::socket socket_;
  std::string buffer_;
};

class WebSocketLink final : public Link {
 public:
  explicit WebSocketLink(tcp::socket socket) : ws_(std::move(socket)) {}

  awaitable<boost::system::error_code> handshake(const std::string& host) {
    boost::system::error_code ec;
    co_await ws_.async_handshake(host, "/", asio::redirect_error(asio::use_awaitable, ec));
    ws_.text(true);
    co_return ec;
  }
  awaitable<std::optional<std::string>> read() override {
    boost::system::error_code ec;
    co_await ws_.async_read(buffer_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    std::string text = beast::buffers_to_string(buffer_.data());
    // Without this the next message would be appended to this one.
    buffer_.consume(buffer_.size());
    co_return text;
  }
  awaitable<bool> write(std::string text) override {
    boost::system::error_code ec;
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  void close() override { shut(beast::get_lowest_layer(ws_)); }

 private:
  beast::websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

}  // namespace

Framing framing_named(std::string_view name) { return name == "ws" ? Framing::websocket : Framing::lines; }

awaitable<std::expected<std::unique_ptr<Link>, std::string>> connect(std::string addr, Framing framing) {
  auto executor = co_await asio::this_coro::executor;
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) co_return std::unexpected("no port in " + addr);
  tcp::resolver resolver(executor);
  tcp::socket socket(executor);
  boost::system::error_code ec;
  auto endpoints = co_await resolver.async_resolve(addr.substr(0, colon), addr.substr(colon + 1),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  // Skipped when resolving failed, so the check below reports either error.
  if (!ec) co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected("could not connect to " + addr + ": " + ec.message());
  if (framing == Framing::lines) co_return std::make_unique<LineLink>(std::move(socket));
  auto ws = std::make_unique<WebSocketLink>(std::move(socket));
  auto failed = co_await ws->handshake(addr);
  if (failed) {
    co_return std::unexpected("WebSocket upgrade at " + addr + " failed: " + failed.message());
  }
  co_return ws;
}

}  // namespace host_link
