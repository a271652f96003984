// The WebSocket framing, server and client side: one message per text frame.
#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/origin.hpp"
#include "platform/utf8.hpp"
#include "upgrade.hpp"

namespace net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Valid text gives a default error_code, which tests false, so callers can write `if (auto broken
// = ...)`.
boost::system::error_code broken_text(std::string_view text) {
  if (platform::utf8::is_valid(text)) return {};
  return websocket::error::bad_frame_payload;
}

namespace {

using WebSocket = websocket::stream<tcp::socket>;

// Shared by server and client. The limit applies to one whole incoming message, and a longer one
// fails the read; with automatic fragmenting off, each write goes out as a single frame.
void configure(WebSocket& ws, std::size_t limit) {
  ws.read_message_max(limit);
  ws.auto_fragment(false);
  ws.text(true);
}

// The next text message; binary messages are skipped, pings answered by
// the stream itself.
awaitable<Message> read_text(WebSocket& ws, beast::flat_buffer& buffer) {
  while (true) {
    // async_read appends to the buffer, so without this the bytes of a skipped binary message
    // would end up in front of the next text.
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, nothrow);
    // A close frame or a plain end of the TCP stream counts as the normal end, returned as
    // nullopt; other failures become errors.
    if (ec == websocket::error::closed || ec == asio::error::eof) co_return std::nullopt;
    if (ec) co_return std::unexpected(to_error(ec));
    if (!ws.got_text()) continue;
    std::string text = beast::buffers_to_string(buffer.data());
    if (auto broken = broken_text(text)) co_return std::unexpected(to_error(broken));
    co_return text;
  }
}

// Shares the stream with pump_ws, so it lives until both have let go. Calls to next_message() must
// not overlap: Beast allows one pending read at a time, and they all use buffer_.
class WebSocketInbound final : public Inbound {
 public:
  explicit WebSocketInbound(std::shared_ptr<WebSocket> ws) : ws_(std::move(ws)) {}
  awaitable<Message> next_message() override { return read_text(*ws_, buffer_); }

 private:
  std::shared_ptr<WebSocket> ws_;
  beast::flat_buffer buffer_;
};

// The writer: each text as one text message; a close frame at the end.
awaitable<void> pump_ws(std::shared_ptr<WebSocket> ws, std::shared_ptr<OutgoingQueue> queue) {
  bool failed = false;
  while (!failed) {
    const auto* batch = co_await queue->take();
    // A null batch means the queue has nothing more to give, and the writer goes on to the close
    // frame.
    if (!batch) break;
    for (const auto& text : *batch) {
      // asio::buffer only points at the text, so the batch has to stay unchanged until this write
      // completes.
      auto [ec, n] = co_await ws->async_write(asio::buffer(*text), nothrow);
      // The flag ends both loops, as the break below leaves only the inner one.
      failed = static_cast<bool>(ec);
      if (failed) break;
    }
  }
  // Reached after a finished queue and after a failed write alike. It comes before the close
  // handshake, which can wait on the peer, so the queue learns at once that nobody takes from it
  // any more.
  queue->end_writer();
  if (ws->is_open()) co_await ws->async_close(websocket::close_code::normal, nothrow);
}

// Answers a refused upgrade with 403 and closes.
awaitable<void> refuse(tcp::socket& socket, unsigned version) {
  http::response<http::string_body> response{http::status::forbidden, version};
  response.set(http::field::connection, "close");
  response.body() = "origin not allowed\n";
  // Sets Content-Length from the body, so it has to follow the assignment above.
  response.prepare_payload();
  // The result is dropped because the connection ends whether or not the answer arrives.
  co_await http::async_write(socket, response, nothrow);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

// `start` holds bytes that belong in front of whatever the socket still delivers. `options` is a
// reference used after suspensions, so it must outlive the task.
awaitable<std::expected<Connection, Error>> open_websocket(tcp::socket socket, std::string start,
                                                           const ServerOptions& options) {
  beast::flat_buffer buffer;
  asio::buffer_copy(buffer.prepare(start.size()), asio::buffer(start));
  // prepare() only reserves room; the copied bytes become readable to the parser with commit().
  buffer.commit(start.size());
  http::request_parser<http::string_body> parser;
  parser.header_limit(kUpgradeRequestLimit);
  parser.body_limit(kUpgradeRequestLimit);
  // A client that never finishes its request (a plain-line client whose
  // first line starts with "GET ") is cut off; the timer runs on the
  // connection's strand, as this task does.
  asio::steady_timer deadline(socket.get_executor(), options.upgrade_time);
  auto late = std::make_shared<bool>(false);
  deadline.async_wait([late, &socket](const boost::system::error_code& ec) {
    // An error here means the wait was cancelled because the read finished first.
    if (ec) return;
    *late = true;
    boost::system::error_code ignored;
    socket.cancel(ignored);
  });
  auto [read_error, n] = co_await http::async_read(socket, buffer, parser, nothrow);
  deadline.cancel();
  // Checked before read_error: the timer cancels the socket, so the read fails as well, and its
  // bare "cancelled" error would hide the real cause.
  if (*late) {
    co_return std::unexpected(Error{ErrorKind::io, fmt::format("WebSocket handshake: no complete upgrade request within {} ms",
                                                               options.upgrade_time.count())});
  }
  if (read_error) co_return std::unexpected(to_error(read_error));
  // The released request is a temporary that lives until this co_await completes, so
  // accept_websocket can use its reference across suspensions.
  co_return co_await accept_websocket(std::move(socket), parser.release(), options);
}

awaitable<std::expected<Connection, Error>> accept_websocket(tcp::socket socket, const UpgradeRequest& request,
                                                             const ServerOptions& options) {
  // A request that is no upgrade skips the origin check and is turned down by async_accept below.
  if (websocket::is_upgrade(request)) {
    // A request can repeat the Origin field, so each value is checked and one refused value is
    // enough. Without the field the loop does nothing and the request goes on.
    auto [first, last] = request.equal_range(http::field::origin);
    for (auto field = first; field != last; ++field) {
      std::string_view origin(field->value().data(), field->value().size());
      if (!upgrade_origin_allowed(origin, options.allowed_origins)) {
        co_await refuse(socket, request.version());
        co_return std::unexpected(Error{ErrorKind::io, fmt::format("WebSocket origin not allowed: {}", origin)});
      }
    }
  }
  auto ws = std::make_shared<WebSocket>(std::move(socket));
  configure(*ws, options.message_limit);
  // The request has already been read from the socket, so it is handed over here instead of being
  // read by the stream.
  auto [accept_error] = co_await ws->async_accept(request, nothrow);
  if (accept_error) co_return std::unexpected(to_error(accept_error));
  // With pings on, Beast pings a quiet peer after half the idle time: at 30 s the ping goes out
  // after about 15 s, and only a peer that stays silent for the full 30 s is dropped. Without
  // idle_timeout no timeout is set here.
  if (options.idle_timeout) {
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = *options.idle_timeout;
    timeout.idle_timeout = *options.idle_timeout;
    timeout.keep_alive_pings = true;
    ws->set_option(timeout);
  }
  auto queue = std::make_shared<OutgoingQueue>(ws->get_executor(), options.queue);
  // The weak pointer keeps the queue's callback from holding the stream alive. Closing the TCP
  // socket sends no close frame; it makes pending reads and writes fail, which also ends pump_ws.
  queue->on_overflow([weak = std::weak_ptr(ws)] {
    boost::system::error_code ignored;
    if (auto stream = weak.lock()) beast::get_lowest_layer(*stream).close(ignored);
  });
  // The writer holds its own shared pointers and is awaited by nobody. It runs on the stream's
  // executor, as the stream's other work does.
  asio::co_spawn(ws->get_executor(), pump_ws(ws, queue), asio::detached);
  co_return Connection(std::make_unique<WebSocketInbound>(ws), queue);
}

// --- the WebSocket client ------------------------------------------------------

namespace {

class WebSocketClient final : public Client {
 public:
  explicit WebSocketClient(std::unique_ptr<WebSocket> ws) : ws_(std::move(ws)) {}

  awaitable<Message> read() override { return read_text(*ws_, buffer_); }

  awaitable<std::expected<void, Error>> write(std::string text) override {
    // `text` is a by-value parameter kept in the coroutine's frame, so the buffer stays valid
    // until the write completes.
    auto [ec, n] = co_await ws_->async_write(asio::buffer(text), nothrow);
    if (ec) co_return std::unexpected(to_error(ec));
    co_return std::expected<void, Error>{};
  }

  // Drops the TCP connection without a WebSocket close frame and aborts pending operations.
  void close() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws_).close(ignored);
  }

  // Unlike close(), this ends both directions but keeps the descriptor open, so a pending read
  // sees the end of the stream.
  void shutdown() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws_).shutdown(tcp::socket::shutdown_both, ignored);
  }

 private:
  std::unique_ptr<WebSocket> ws_;
  beast::flat_buffer buffer_;
};

}  // namespace

awaitable<std::expected<std::unique_ptr<Client>, Error>> websocket_client(tcp::socket socket, std::string host,
                                                                          const ClientOptions& options) {
  auto ws = std::make_unique<WebSocket>(std::move(socket));
  configure(*ws, options.message_limit);
  if (options.origin) {
    // The decorator runs while the handshake request is built, so it has to be set before
    // async_handshake. It holds its own copy of the origin.
    ws->set_option(websocket::stream_base::decorator(
        [origin = *options.origin](websocket::request_type& request) { request.set(http::field::origin, origin); }));
  }
  auto [ec] = co_await ws->async_handshake(host, options.path, nothrow);
  if (ec) co_return std::unexpected(to_error(ec));
  co_return std::make_unique<WebSocketClient>(std::move(ws));
}

}  // namespace net::detail
