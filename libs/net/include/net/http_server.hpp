// An HTTP/1.1 server with a router, beside the host socket's listener.
//
//   auto router = std::make_shared<net::Router>();
//   router->get("/docs/:page", [](net::HttpRequest& r) { return net::HttpResponse::text(200, *r.param("page")); });
//   router->post("/api/profiles", save_profile);            // a coroutine: asio::awaitable<HttpResponse>(HttpRequest&)
//   router->get("/api/companion/ws", [](net::HttpRequest&) {
//     return net::HttpResponse::websocket([](net::Connection c) -> asio::awaitable<void> { ... });
//   });
//   co_await net::serve_http(listener, router, {});
//
// Routes are tried in registration order; the first whose pattern matches the
// path and that takes the method answers. A pattern is "/" or "/"-separated
// segments: a literal segment matches itself (case-sensitive, undecoded), a
// segment ":name" matches any one non-empty segment, and a last segment
// "*name" matches the non-empty rest of the path, "/"s included. Parameter
// values are percent-decoded and must be UTF-8 (else 400). Every GET route
// also answers HEAD (the body is dropped, its length kept). A path no route
// matches gets 404, a matched path with no route for the method 405 with an
// Allow header; both with an empty body.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/connection.hpp"
#include "net/error.hpp"
#include "net/tcp.hpp"

namespace net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // as sent, e.g. "GET" (also "HEAD" when a GET route answers it)
  std::string target;  // as sent, e.g. "/docs/a%20b?x=1"
  std::string path;    // the target up to "?", undecoded
  std::string query;   // after "?", undecoded; empty without one
  HeaderList headers;  // in the order sent, names as sent
  std::string body;
  std::string peer;    // the peer's socket address, e.g. "192.168.1.20:51234"
  HeaderList params;   // the matched route's path parameters, decoded, in pattern order

  // The first header of that name (names compare case-insensitively).
  std::optional<std::string_view> header(std::string_view name) const;
  // A path parameter by its name in the pattern (without ":" or "*").
  std::optional<std::string_view> param(std::string_view name) const;
};

// What a handler's WebSocket answer does once the server has completed the
// upgrade: `run` gets the connection (reading side and outgoing queue, as on
// the host socket) on the connection's strand.
struct WebSocketUpgrade {
  std::function<boost::asio::awaitable<void>(Connection)> run;
  // The message limit and the Origin check, as on the host socket.
  ServerOptions options;
};

struct HttpResponse {
  int status = 200;
  // Sent as given, after the server's own Content-Length / Transfer-Encoding
  // and Connection, which a handler does not set.
  HeaderList headers{};
  std::string body{};
  // A body owned elsewhere that outlives the server (files built into the
  // program); used instead of `body` when it is not null.
  std::string_view static_body{};
  // A body produced piece by piece, used instead of the others when set:
  // called until it gives none, and sent with chunked transfer encoding
  // (close-delimited to an HTTP/1.0 peer). An error ends the connection.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> stream{};
  // Set by websocket(): answer with the upgrade instead.
  std::shared_ptr<const WebSocketUpgrade> upgrade{};

  // A bare status with an empty body.
  static HttpResponse empty(int status);
  // A body with its Content-Type.
  static HttpResponse with_body(int status, std::string content_type, std::string body);
  static HttpResponse text(int status, std::string body);  // text/plain; charset=utf-8
  static HttpResponse json(int status, std::string body);  // application/json
  // Completes a WebSocket upgrade (a GET with the upgrade headers; anything
  // else is answered 400, a refused Origin 403) and hands the connection to
  // `run`. The connection then no longer speaks HTTP.
  static HttpResponse websocket(std::function<boost::asio::awaitable<void>(Connection)> run,
                                ServerOptions options = {});

  // Adds a header; returns *this for chaining.
  HttpResponse& header(std::string name, std::string value);
};

using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;
// A layer sees every request before routing. It answers itself, or calls
// `next` (the layers after it, then the router) and may change its answer.
using HttpNext = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;
using HttpLayer = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&, const HttpNext&)>;

class Router {
 public:
  // What routing found for a method and path.
  struct Found {
    const HttpHandler* handler = nullptr;  // null: 404 (allow empty), 405, or 400 (bad_param)
    HeaderList params{};
    std::vector<std::string> allow{};  // the methods the path takes, for 405
    bool bad_param = false;          // a parameter is no UTF-8 after decoding
  };

  // Registers a route. `handler` is a coroutine or a plain function taking
  // HttpRequest& and giving HttpResponse. A malformed pattern (not starting
  // with "/", an empty or duplicate parameter name, "*" not last) throws
  // std::invalid_argument.
  template <class F>
  Router& route(std::string method, std::string_view pattern, F handler) {
    return add(std::move(method), pattern, make_handler(std::move(handler)));
  }
  template <class F>
  Router& get(std::string_view pattern, F handler) {
    return route("GET", pattern, std::move(handler));
  }
  template <class F>
  Router& post(std::string_view pattern, F handler) {
    return route("POST", pattern, std::move(handler));
  }
  // Adds a layer; the first added sees requests first.
  Router& layer(HttpLayer layer);

  // Routing alone: the first route in registration order whose pattern
  // matches `path` and that takes `method` (a GET route takes HEAD too).
  Found find(std::string_view method, std::string_view path) const;
  // Layers, routing and the 404 / 405 / 400 answers.
  boost::asio::awaitable<HttpResponse> handle(HttpRequest& request) const;

  template <class F>
  static HttpHandler make_handler(F handler) {
    if constexpr (std::is_same_v<std::invoke_result_t<F&, HttpRequest&>, boost::asio::awaitable<HttpResponse>>) {
      return HttpHandler(std::move(handler));
    } else {
      return [handler = std::move(handler)](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
        co_return handler(request);
      };
    }
  }

 private:
  struct Segment {
    enum class Kind { literal, param, rest } kind;
    std::string text;  // the literal, or the parameter's name
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    HttpHandler handler;
  };

  Router& add(std::string method, std::string_view pattern, HttpHandler handler);
  boost::asio::awaitable<HttpResponse> dispatch(HttpRequest& request) const;
  boost::asio::awaitable<HttpResponse> through(std::size_t layer, HttpRequest& request) const;

  std::vector<Route> routes_;
  std::vector<HttpLayer> layers_;
};

struct HttpServerOptions {
  // The largest request body; a larger one is answered 413 and the
  // connection closed.
  std::size_t body_limit = 2 * 1024 * 1024;
  // The largest request head (request line and headers); a larger one is
  // answered 431 and the connection closed.
  std::size_t header_limit = 16 * 1024;
  // From the end of the previous response (or the accept) until a request's
  // head and body are in: an idle keep-alive connection or a peer sending
  // slowly is closed after this.
  std::chrono::milliseconds request_timeout{30'000};
  // How long writing one response (or one piece of a streamed body) may take
  // before a peer that does not read is closed.
  std::chrono::milliseconds send_timeout{60'000};
  // The most connections served at once (WebSocket ones included); while
  // that many are open, no more are accepted (they wait in the listen
  // queue), so the process keeps descriptors for its other sockets. 0: no
  // bound.
  std::size_t max_connections = 0;
};

// Serves one accepted connection until it closes: requests one after another
// (keep-alive), each handled on the connection's strand. A handler that
// throws gets the peer a 500 and the connection closed.
boost::asio::awaitable<void> serve_http_connection(Stream stream, std::shared_ptr<const Router> router,
                                                   std::shared_ptr<const HttpServerOptions> options);

// Accepts connections on `listener` (see Listener::accept) and serves each on
// its own strand. Ends only with the listener's error or when the awaiting
// task is cancelled; the connections being served go on.
boost::asio::awaitable<Error> serve_http(Listener& listener, std::shared_ptr<const Router> router,
                                         HttpServerOptions options);

}  // namespace net
