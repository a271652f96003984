// Calling one route of a router directly, without a server in between.
#pragma once

#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "net/http_server.hpp"

namespace joviad::local_web::test_route {

inline boost::asio::awaitable<net::HttpResponse> answer(const net::HttpHandler* handler, net::HttpRequest request) {
  co_return co_await (*handler)(request);
}

// The route's answer to one request with a JSON body (none for GET), run on
// `io`; the request comes from the TV's own machine.
inline std::future<net::HttpResponse> call(boost::asio::io_context& io, const net::Router& router, std::string method,
                                           std::string target, std::string body = {}) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  auto query = request.target.find('?');
  request.path = request.target.substr(0, query);
  if (query != std::string::npos) request.query = request.target.substr(query + 1);
  request.peer = "127.0.0.1:40000";
  request.headers.emplace_back("Host", "127.0.0.1:7913");
  if (request.method != "GET") request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  auto found = router.find(request.method, request.path);
  const net::HttpHandler* handler = found.handler;
  EXPECT_TRUE(handler) << request.path;
  request.params = std::move(found.params);
  return boost::asio::co_spawn(boost::asio::make_strand(io), answer(handler, std::move(request)),
                               boost::asio::use_future);
}

}  // namespace joviad::local_web::test_route
