// The HTTP server and its router over real loopback connections.
#include <future>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>

#include "http_peer.hpp"
#include "net/client.hpp"

namespace net {
namespace {

namespace asio = boost::asio;
using testing::HttpTestServer;
using testing::Peer;
using ::testing::HasSubstr;

// The path goes in verbatim, so a test can pass escapes, a query or a malformed target. There is
// no Connection header, and HTTP/1.1 then keeps the connection open, which the pipelined tests
// depend on.
std::string get(std::string_view path, std::string_view method = "GET") {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n\r\n";
}

// Content-Length is taken from the byte count of the body, so an empty body is sent as an explicit
// length of 0.
std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// "<route>" followed by " name=value" for each parameter.
std::string describe(std::string_view route, const HttpRequest& request) {
  std::string text(route);
  for (const auto& [name, value] : request.params) text += " " + name + "=" + value;
  return text;
}

// A plain function handler and a coroutine one, both naming their route.
auto plain(std::string name) {
  return [name](HttpRequest& request) { return HttpResponse::text(200, describe(name, request)); };
}
// The short timer makes the handler suspend before it answers. After it resumes it still reads
// `name` from the closure and `request` by reference, so both the stored handler and the request
// must outlive the coroutine.
auto coroutine(std::string name) {
  return [name](HttpRequest& request) -> asio::awaitable<HttpResponse> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return HttpResponse::text(200, describe(name, request));
  };
}

// The order is part of the test: "/docs/:page" stands before "/docs/index" and so takes
// "/docs/index" requests. Some paths are registered for certain methods only, which gives the 405
// cases something to hit, apart from the 404 ones.
std::shared_ptr<Router> routes() {
  auto router = std::make_shared<Router>();
  router->get("/", plain("root"))
      .get("/docs", plain("docs"))
      .get("/docs/:page", coroutine("page"))
      .get("/docs/index", plain("never: the parameter route came first"))
      .post("/docs/:page", plain("page-post"))
      .get("/play/:game/*path", coroutine("play"))
      .get("/api/items/:id/:part", plain("item"))
      .route("PUT", "/api/items/:id/:part", plain("item-put"));
  return router;
}

TEST(HttpServer, RoutesInRegistrationOrderWithParamsOverOneKeepAliveConnection) {
  HttpTestServer server(routes());
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {get("/"), 200, "root"},
      {get("/docs"), 200, "docs"},
      {get("/docs/index"), 200, "page page=index"},
      {get("/docs/a%20b%2Fc"), 200, "page page=a b/c"},  // decoded after matching
      {get("/docs/"), 404, ""},                          // a parameter is never empty
      {get("/Docs"), 404, ""},                           // case-sensitive
      {get("/docs/a/b"), 404, ""},
      {get("/docs?x=/docs/y"), 200, "docs"},  // the query takes no part
      {post("/docs/intro", "x"), 200, "page-post page=intro"},
      {get("/play/chess/assets/a.png"), 200, "play game=chess path=assets/a.png"},
      {get("/play/chess//x"), 200, "play game=chess path=/x"},
      {get("/play/chess/"), 404, ""},  // the rest is never empty
      {get("/play/chess"), 404, ""},
      {get("/api/items/7/%FF"), 400, ""},  // no UTF-8 after decoding
      {"GET http://test/docs/abs HTTP/1.1\r\nHost: test\r\n\r\n", 200, "page page=abs"},
      {get("/nowhere"), 404, ""},
      {post("/", ""), 405, ""},
      {get("/api/items/1/2", "DELETE"), 405, ""},
      {get("/api/items/1/2", "PUT"), 200, "item-put id=1 part=2"},
  };
  // One peer serves the whole table. A server that closed after a 400, 404 or 405, or left stray
  // body bytes behind, would make the next case fail.
  Peer peer(server.port());
  for (const auto& c : cases) {
    ASSERT_TRUE(peer.send(c.request)) << c.request;
    auto reply = peer.reply();
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->status, c.status) << c.request;
    EXPECT_EQ(reply->body, c.body) << c.request;
    if (c.status >= 400) {
      // The explicit zero matters on a kept-alive connection: without a length or chunked coding,
      // Peer::reply() reads on until the stream ends or its patience runs out.
      EXPECT_EQ(reply->headers["content-length"], "0") << c.request;
    }
  }
  // This path has a GET and a PUT route but no POST. The Allow header must name both methods, plus
  // HEAD, which the GET route also answers.
  ASSERT_TRUE(peer.send(get("/api/items/1/2", "POST")));
  auto refused = peer.reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->headers["allow"], "GET, HEAD, PUT");
}

TEST(HttpServer, HeadAnswersEveryGetWithTheLengthAndNoBody) {
  HttpTestServer server(routes());
  Peer peer(server.port());
  // Pipelined: if the HEAD answer carried body bytes, the GET answer after it
  // would not parse.
  ASSERT_TRUE(peer.send(get("/play/go/x", "HEAD") + get("/docs") + get("/docs", "HEAD") + get("/nowhere", "HEAD")));
  // Each reply() call must pass true exactly where a HEAD was sent, in sending order, or the peer
  // would wait for a body that the length announces but that does not come.
  auto head = peer.reply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The length is that of the body a GET would have returned, 19 bytes here, although the handler
  // is a coroutine that finishes later.
  EXPECT_EQ(head->headers["content-length"], std::to_string(std::string("play game=go path=x").size()));
  EXPECT_EQ(head->headers["content-type"], "text/plain; charset=utf-8");
  auto whole = peer.reply();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, "docs");
  auto again = peer.reply(true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->headers["content-length"], "4");
  auto missing = peer.reply(true);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST(HttpServer, LayerRunsBeforeRoutingAndHandlersSeeThePeer) {
  auto router = std::make_shared<Router>();
  router->get("/who", [](HttpRequest& request) { return HttpResponse::text(200, request.peer); });
  router->layer([](HttpRequest& request, const HttpNext& next) -> asio::awaitable<HttpResponse> {
    // Returning without calling `next` skips routing altogether, so this answer does not get the
    // X-Layer header added further down.
    if (request.path.starts_with("/dev/")) co_return HttpResponse::text(200, "layer " + request.path);
    auto response = co_await next(request);
    // The header is set after `next` has returned, so the status is final by then, including the
    // router's own 404 for a path without a route.
    response.header("X-Layer", std::to_string(response.status));
    co_return response;
  });
  HttpTestServer server(router);
  Peer peer(server.port());
  ASSERT_TRUE(peer.send(get("/who") + get("/dev/tools.js") + get("/nowhere")));
  auto who = peer.reply();
  ASSERT_TRUE(who);
  // The handler echoes request.peer, which must equal the client socket's own address and port as
  // getsockname reports them.
  EXPECT_EQ(who->body, peer.local_address());
  EXPECT_EQ(who->headers["x-layer"], "200");
  auto dev = peer.reply();
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->body, "layer /dev/tools.js");  // answered although no route matches
  EXPECT_FALSE(dev->headers.contains("x-layer"));
  auto missing = peer.reply();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->headers["x-layer"], "404");
}

std::shared_ptr<Router> echo_routes() {
  auto router = std::make_shared<Router>();
  router->post("/echo", [](HttpRequest& request) { return HttpResponse::text(200, request.body); });
  // The return type is spelled out because a body that only throws would be deduced as returning
  // void.
  router->get("/fail", [](HttpRequest&) -> HttpResponse { throw std::runtime_error("broken handler"); });
  return router;
}

TEST(HttpServer, BodiesOverTheLimitAre413AndOtherConnectionsGoOn) {
  HttpTestServer server(echo_routes(), {.body_limit = 1000});
  // Opened before the refused requests and used again after them, to show that closing their
  // connections leaves this one alone.
  Peer bystander(server.port());
  ASSERT_TRUE(bystander.send(post("/echo", "before")));
  ASSERT_TRUE(bystander.reply());

  // Exactly the limit, which is still accepted; one byte more is refused.
  std::string at_limit(1000, 'a');
  std::string chunked_over = "POST /echo HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 190 is hexadecimal for 400. Two chunks make 800 bytes, under the limit of 1000, and the third
  // brings the total to 1200, so no size known in advance gives the excess away.
  for (int i = 0; i < 3; ++i) chunked_over += "190\r\n" + std::string(400, 'b') + "\r\n";
  chunked_over += "0\r\n\r\n";
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {post("/echo", at_limit), 200},
      {post("/echo", at_limit + "a"), 413},  // refused on its declared length
      {chunked_over, 413},                   // refused as it goes past the limit
  };
  for (const auto& c : cases) {
    // A fresh peer for each case, because a 413 ends its connection.
    Peer peer(server.port());
    ASSERT_TRUE(peer.send(c.request));
    auto reply = peer.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply->body, at_limit);
    }
    if (c.status == 413) {
      EXPECT_EQ(reply->body, "");
      EXPECT_EQ(reply->headers["connection"], "close");
      EXPECT_TRUE(peer.closed());
    }
  }
  // An Expect: 100-continue client is told to go on before it sends.
  Peer careful(server.port());
  ASSERT_TRUE(careful.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  // Peer::reply() treats a 1xx status as having no body, so the interim 100 counts as one reply
  // and the real answer is read by the next call.
  auto go_on = careful.reply();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(careful.send("ok"));
  auto echoed = careful.reply();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->body, "ok");

  ASSERT_TRUE(bystander.send(post("/echo", "after")));
  auto after = bystander.reply();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "after");
}

TEST(HttpServer, MalformedOversizedAndThrowingRequestsEndTheirConnectionOnly) {
  // The X-Big field alone is 4096 bytes, twice this limit.
  HttpTestServer server(echo_routes(), {.header_limit = 2048});
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /x HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(4096, 'x') + "\r\n\r\n", 431},
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET x HTTP/1.1\r\nHost: t\r\n\r\n", 400},  // a target without a path
      {get("/fail"), 500},
  };
  for (const auto& c : cases) {
    Peer peer(server.port());
    ASSERT_TRUE(peer.send(c.request));
    auto reply = peer.reply();
    ASSERT_TRUE(reply) << c.request.substr(0, 30);
    EXPECT_EQ(reply->status, c.status) << c.request.substr(0, 30);
    // The body is empty for the throwing handler too, so the exception's text does not reach the
    // client.
    EXPECT_EQ(reply->body, "");
    EXPECT_TRUE(peer.closed());
  }
  Peer fine(server.port());
  ASSERT_TRUE(fine.send(post("/echo", "still here")));
  auto reply = fine.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "still here");
}

// The tricklers send something about every 100 ms, well inside the 400 ms limit. A timeout that
// restarted with each byte received would not catch them, so the limit has to cover the request as
// a whole.
TEST(HttpServer, StallingPeersAreCutOffWhileOthersAreServed) {
  HttpTestServer server(echo_routes(), {.request_timeout = std::chrono::milliseconds(400)});
  // One trickles its head, one its body, one sends nothing after a first
  // request (an idle keep-alive connection).
  Peer head_trickler(server.port());
  Peer body_trickler(server.port());
  Peer idle(server.port());
  ASSERT_TRUE(idle.send(post("/echo", "x")));
  ASSERT_TRUE(idle.reply());
  // At most 20 of the 100 declared bytes are sent below, so this body stays incomplete for the
  // whole test.
  ASSERT_TRUE(body_trickler.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n"));
  auto start = std::chrono::steady_clock::now();
  bool head_open = true;
  bool body_open = true;
  // Twenty rounds with a 100 ms sleep take at least 2 seconds. If either trickler were still
  // accepted to the end, the elapsed-time check after the loop would fail.
  for (int i = 0; i < 20 && (head_open || body_open); ++i) {
    // The blank line that ends a head is not sent. Once a send fails the flag stays false, because
    // && then skips further sends on that peer.
    head_open = head_open && head_trickler.send(i == 0 ? "GET / HTTP/1.1\r\n" : "X-A: b\r\n");
    body_open = body_open && body_trickler.send("y");
    Peer other(server.port());
    ASSERT_TRUE(other.send(post("/echo", "served")));
    auto reply = other.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "served");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(head_trickler.closed());
  EXPECT_TRUE(body_trickler.closed());
  EXPECT_TRUE(idle.closed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(HttpServer, StreamedBodiesAreChunked) {
  auto router = std::make_shared<Router>();
  router->get("/count", [](HttpRequest&) {
    HttpResponse response = HttpResponse::with_body(200, "text/plain", "");
    // The counter is created per request and shared with the stream closure, which runs after this
    // handler has returned. The second GET therefore starts from 0 again.
    auto next = std::make_shared<int>(0);
    response.stream = [next]() -> asio::awaitable<std::optional<std::string>> {
      // An empty optional ends the body; here that is the fourth call, after three pieces.
      if (*next == 3) co_return std::nullopt;
      co_return std::to_string((*next)++) + (*next == 2 ? "" : ",");
    };
    return response;
  });
  HttpTestServer server(router);
  Peer peer(server.port());
  // The HEAD sits between two GETs on purpose: any chunk sent for it would be taken for the start
  // of the next answer.
  ASSERT_TRUE(peer.send(get("/count") + get("/count", "HEAD") + get("/count")));
  auto first = peer.reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->headers["transfer-encoding"], "chunked");
  EXPECT_EQ(first->body, "0,1,2");
  auto head = peer.reply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers["transfer-encoding"], "chunked");
  auto second = peer.reply();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "0,1,2");
}

TEST(HttpServer, WebSocketUpgradeOnAChosenRoute) {
  auto router = std::make_shared<Router>();
  router->get("/ws/:room", [](HttpRequest& request) {
    // Copied into a string of its own, since the WebSocket handler captures it and runs after this
    // request handler has returned.
    std::string room(*request.param("room"));
    return HttpResponse::websocket([room](Connection connection) -> asio::awaitable<void> {
      while (true) {
        auto message = co_await connection.inbound().next_message();
        // Two levels are tested: no value outside means the read failed, an empty optional inside
        // means the peer closed. Both leave the loop and go on to finish().
        if (!message || !*message) break;
        connection.outgoing()->push(room + ":" + **message);
      }
      co_await connection.finish();
    });
  });
  router->get("/plain", plain("plain"));
  HttpTestServer server(router);

  auto client = BlockingClient::connect(server.addr(), Framing::websocket, {.path = "/ws/kitchen"});
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_TRUE(client->write("hello"));
  auto echoed = client->read();
  ASSERT_TRUE(echoed && *echoed);
  EXPECT_EQ(**echoed, "kitchen:hello");

  // An ordinary route answers the upgrade request with a normal response instead of 101, so the
  // client's connect fails.
  auto elsewhere = BlockingClient::connect(server.addr(), Framing::websocket, {.path = "/plain"});
  ASSERT_FALSE(elsewhere);
  auto foreign = BlockingClient::connect(server.addr(), Framing::websocket,
                                         {.path = "/ws/x", .origin = "https://evil.example"});
  ASSERT_FALSE(foreign);

  Peer peer(server.port());
  // The WebSocket route refuses a plain GET with 400 but keeps the connection, so the pipelined
  // request behind it is still answered.
  ASSERT_TRUE(peer.send(get("/ws/kitchen") + get("/plain")));  // no upgrade headers
  auto refused = peer.reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  auto after = peer.reply();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "plain");
}

TEST(HttpServer, AtItsConnectionBoundNoMoreAreTakenUntilOneEnds) {
  HttpTestServer server(echo_routes(), {.max_connections = 2});
  // Held by pointer so that the test can close this connection midway by destroying the peer.
  auto first = std::make_unique<Peer>(server.port());
  Peer second(server.port());
  for (Peer* peer : {first.get(), &second}) {
    ASSERT_TRUE(peer->send(post("/echo", "in")));
    ASSERT_TRUE(peer->reply());
  }
  // The third waits in the listen queue, unserved, while both stay open.
  Peer third(server.port(), std::chrono::milliseconds(300));
  ASSERT_TRUE(third.send(post("/echo", "third")));
  EXPECT_FALSE(third.reply());
  first.reset();
  std::optional<testing::Reply> served;
  // The request is not sent again; it has been waiting in the socket since before. Thirty tries of
  // 300 ms give the server up to about 9 seconds to notice the closed peer and accept this one.
  for (int i = 0; i < 30 && !served; ++i) served = third.reply();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, "third");
}

// A WebSocket with an idle time: a peer that answers nothing, not even the
// server's pings, is closed; one that answers the pings stays.
TEST(HttpServer, AWebSocketPeerThatAnswersNothingIsClosedAfterItsIdleTime) {
  // Static, so the nested lambdas can use it without capturing it.
  static constexpr std::chrono::milliseconds kIdle{300};
  auto router = std::make_shared<Router>();
  router->get("/ws", [](HttpRequest&) {
    ServerOptions options;
    options.idle_timeout = kIdle;
    return HttpResponse::websocket(
        [](Connection connection) -> asio::awaitable<void> {
          // Long after the idle time, a word to whoever is still there.
          auto late = [](std::shared_ptr<OutgoingQueue> out) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 4 * kIdle);
            co_await timer.async_wait(asio::use_awaitable);
            out->push("still here");
          };
          // Spawned on its own so that the read loop below starts at once and is not held up by
          // the timer.
          asio::co_spawn(co_await asio::this_coro::executor, late(connection.outgoing()), asio::detached);
          while (true) {
            auto message = co_await connection.inbound().next_message();
            if (!message || !*message) break;
          }
          co_await connection.finish();
        },
        std::move(options));
  });
  HttpTestServer server(router);

  // A raw peer does not interpret WebSocket frames, so the server's pings get no pong from it.
  Peer silent(server.port());
  ASSERT_TRUE(silent.send("GET /ws HTTP/1.1\r\nHost: test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  auto upgraded = silent.reply();
  ASSERT_TRUE(upgraded);
  EXPECT_EQ(upgraded->status, 101);
  auto listening = BlockingClient::connect(server.addr(), Framing::websocket, {.path = "/ws"});
  ASSERT_TRUE(listening) << listening.error().message;
  // Reading from the start, so the pings are answered as they come.
  auto reading = std::async(std::launch::async, [&] { return listening->read(); });

  // closed() discards the ping frames that arrive first and returns once the stream ends or is
  // reset.
  EXPECT_TRUE(silent.closed());
  auto word = reading.get();
  ASSERT_TRUE(word && *word) << (word ? "closed" : word.error().message);
  // The word is sent four idle times after the connection started, so receiving it shows that
  // answered pings kept this client connected.
  EXPECT_EQ(**word, "still here");
}

TEST(Router, MalformedPatternsAreRefusedAtRegistration) {
  Router router;
  // In order: no leading slash, an empty pattern, a rest parameter that is not last, a parameter
  // without a name, a rest without a name, and a name used twice.
  for (const char* pattern : {"docs", "", "/a/*rest/b", "/a/:", "/a/*", "/a/:x/:x"}) {
    EXPECT_THROW(router.get(pattern, plain("x")), std::invalid_argument) << pattern;
  }
}

}  // namespace
}  // namespace net
