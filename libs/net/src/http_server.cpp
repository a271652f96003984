// The HTTP server's connections: reading requests within their limits, the
// answers to requests that break them, writing responses (whole, bodiless
// for HEAD, or streamed), and handing WebSocket upgrades on.
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "net/http_server.hpp"
#include "upgrade.hpp"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using detail::awaitable;
using detail::nothrow;
using detail::tcp;

namespace {

// While a refused request's body may still be arriving, the connection is
// read from (and the bytes dropped) for this long, or this much, after the
// answer, so closing does not reset it before the peer has read the answer.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 1024 * 1024;

using Parser = bhttp::request_parser<bhttp::string_body>;
using Message = bhttp::request<bhttp::string_body>;
using Outgoing = bhttp::response<bhttp::span_body<const char>>;

bool bodiless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The path of a request target: origin form ("/a?b") as it is, the path of
// an absolute form ("http://host/a?b"), and none for anything else.
std::optional<std::string_view> target_path(std::string_view target) {
  if (target.starts_with('/')) return target;
  auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  auto path_start = target.find_first_of("/?", scheme_end + 3);
  if (path_start == std::string_view::npos) return "/";
  if (target[path_start] == '?') return std::nullopt;
  return target.substr(path_start);
}

std::optional<HttpRequest> to_request(Message& message, const std::string& peer) {
  HttpRequest request;
  request.target = std::string(message.target());
  auto path = target_path(request.target);
  if (!path) return std::nullopt;
  auto question = path->find('?');
  request.path = std::string(path->substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(path->substr(question + 1));
  request.method = std::string(message.method_string());
  for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
  request.body = std::move(message.body());
  request.peer = peer;
  return request;
}

// Stops sending, then reads and drops what the peer still sends for a
// moment before the socket is closed.
awaitable<void> linger_close(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  std::array<char, 8192> sink{};
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), nothrow);
    if (ec) break;
    dropped += n;
  }
  stream.close();
}

awaitable<void> write_whole(beast::tcp_stream& stream, Outgoing& message, bool head_only,
                            boost::system::error_code& ec) {
  if (head_only) {
    bhttp::serializer<false, bhttp::span_body<const char>> serializer(message);
    std::tie(ec, std::ignore) = co_await bhttp::async_write_header(stream, serializer, nothrow);
  } else {
    std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, message, nothrow);
  }
}

// Writes a response; true when the connection may carry another request.
awaitable<bool> send(beast::tcp_stream& stream, HttpResponse& response, bool head, unsigned version, bool keep_alive,
                     const HttpServerOptions& options) {
  if (response.status < 100 || response.status > 999) response = HttpResponse::empty(500);
  bool streamed = response.stream && !bodiless(response.status);
  bool chunked = streamed && version >= 11;
  if (streamed && !chunked && !head) keep_alive = false;  // the end of the body is the end of the connection
  std::string_view body = response.static_body.data() ? response.static_body : std::string_view(response.body);

  Outgoing message;
  message.version(version);
  message.result(static_cast<unsigned>(response.status));
  for (const auto& [name, value] : response.headers) message.insert(name, value);
  message.erase(bhttp::field::content_length);
  message.erase(bhttp::field::transfer_encoding);
  message.erase(bhttp::field::connection);
  message.keep_alive(keep_alive);
  if (chunked) {
    message.chunked(true);
  } else if (!streamed && !bodiless(response.status)) {
    message.content_length(body.size());
    if (!head) message.body() = {body.data(), body.size()};
  }
  stream.expires_after(options.send_timeout);
  boost::system::error_code ec;
  co_await write_whole(stream, message, head || streamed, ec);
  if (ec) co_return false;
  if (!streamed || head) co_return keep_alive;

  while (auto piece = co_await response.stream()) {
    if (piece->empty()) continue;  // an empty chunk would end the body
    stream.expires_after(options.send_timeout);
    if (chunked) {
      std::tie(ec, std::ignore) = co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(*piece)), nothrow);
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(*piece), nothrow);
    }
    if (ec) co_return false;
  }
  if (chunked) {
    std::tie(ec, std::ignore) = co_await asio::async_write(stream, bhttp::make_chunk_last(), nothrow);
    if (ec) co_return false;
  }
  co_return keep_alive;
}

// An answer of the server's own to a request it will not read on: a bare
// status, then the connection closes.
awaitable<void> refuse(beast::tcp_stream& stream, int status, const HttpServerOptions& options) {
  auto response = HttpResponse::empty(status);
  co_await send(stream, response, false, 11, false, options);
  co_await linger_close(stream);
}

// What reading a request's head and body gave: the request, or the status
// to refuse it with (0: close without an answer).
struct Read {
  std::optional<Message> message{};
  int refusal = 0;
};

int refusal_for(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  // Other errors of the parser are malformed requests; a closed, reset or
  // timed-out connection gets no answer.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return 400;
  }
  return 0;
}

awaitable<Read> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer, const HttpServerOptions& options) {
  Parser parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.header_limit, UINT32_MAX)));
  parser.body_limit(options.body_limit);
  // One deadline for head and body together: a peer that trickles either in
  // is cut off all the same.
  stream.expires_after(options.request_timeout);
  auto [head_error, head_size] = co_await bhttp::async_read_header(stream, buffer, parser, nothrow);
  if (head_error) co_return Read{.refusal = refusal_for(head_error)};
  if (!parser.is_done()) {
    auto expect = parser.get()[bhttp::field::expect];
    if (beast::iequals(expect, "100-continue") && parser.get().version() >= 11) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), nothrow);
      if (ec) co_return Read{};
    }
    auto [body_error, body_size] = co_await bhttp::async_read(stream, buffer, parser, nothrow);
    if (body_error) co_return Read{.refusal = refusal_for(body_error)};
  }
  stream.expires_never();
  co_return Read{.message = parser.release()};
}

// Runs the router; a handler that throws answers 500.
awaitable<HttpResponse> answer(const Router& router, HttpRequest& request, bool& failed) {
  try {
    co_return co_await router.handle(request);
  } catch (const std::exception&) {
    failed = true;
  }
  co_return HttpResponse::empty(500);
}

}  // namespace

asio::awaitable<void> serve_http_connection(Stream accepted, std::shared_ptr<const Router> router,
                                            std::shared_ptr<const HttpServerOptions> options) {
  std::string peer = accepted.peer();
  boost::system::error_code ignored;
  accepted.impl().socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(accepted.impl().socket));
  beast::flat_buffer buffer;
  while (true) {
    auto read = co_await read_request(stream, buffer, *options);
    if (!read.message) {
      if (read.refusal) co_await refuse(stream, read.refusal, *options);
      break;
    }
    auto& message = *read.message;
    auto request = to_request(message, peer);
    if (!request) {
      co_await refuse(stream, 400, *options);
      break;
    }
    bool failed = false;
    auto response = co_await answer(*router, *request, failed);
    if (response.upgrade) {
      if (beast::websocket::is_upgrade(message)) {
        auto upgrade = response.upgrade;
        auto connection = co_await detail::accept_websocket(stream.release_socket(), message, upgrade->options);
        if (connection) co_await upgrade->run(std::move(*connection));
        co_return;
      }
      response = HttpResponse::empty(400);
    }
    bool keep_alive = message.keep_alive() && !failed;
    bool again = false;
    try {
      again = co_await send(stream, response, message.method() == bhttp::verb::head, message.version(), keep_alive,
                            *options);
    } catch (const std::exception&) {
      // A streamed body that failed midway: the peer sees the connection end.
    }
    if (!again) break;
  }
  if (stream.socket().is_open()) {
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
  }
}

namespace {

// How often a server at its connection bound looks whether one has ended.
constexpr std::chrono::milliseconds kFullPause{50};

// Serves one connection and counts it out of the open ones when it ends.
awaitable<void> serve_counted(Stream stream, std::shared_ptr<const Router> router,
                              std::shared_ptr<const HttpServerOptions> options,
                              std::shared_ptr<std::atomic<std::size_t>> open) {
  struct Leave {
    std::atomic<std::size_t>& open;
    ~Leave() { --open; }
  } leave{*open};
  co_await serve_http_connection(std::move(stream), std::move(router), std::move(options));
}

awaitable<Error> accept_loop(Listener& listener, std::shared_ptr<const Router> router,
                             std::shared_ptr<const HttpServerOptions> shared) {
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (true) {
    while (shared->max_connections != 0 && *open >= shared->max_connections) {
      pause.expires_after(kFullPause);
      co_await pause.async_wait(asio::use_awaitable);
    }
    auto stream = co_await listener.accept();
    if (!stream) co_return stream.error();
    auto executor = stream->executor();
    ++*open;
    asio::co_spawn(executor, serve_counted(std::move(*stream), router, shared, open), asio::detached);
  }
}

}  // namespace

// A plain function in front of the coroutine, so that braced arguments are
// not a coroutine's own parameters (GCC 12 destroys those twice).
asio::awaitable<Error> serve_http(Listener& listener, std::shared_ptr<const Router> router,
                                  HttpServerOptions options) {
  return accept_loop(listener, std::move(router), std::make_shared<const HttpServerOptions>(std::move(options)));
}

}  // namespace net
