// Real HTTP requests to the web server on its fixed port, and a daemon test
// whose daemon runs it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/client.hpp"
#include "json/read.hpp"
#include "scenario.hpp"

namespace e2e {

// Runs a coroutine to its end on the io_context.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return result.get();
}

inline constexpr std::string_view kWebOrigin = "http://127.0.0.1:7913";

// One request; a JSON body is sent as application/json unless `type` says
// otherwise (empty: no Content-Type).
inline http::Response call(http::Method method, std::string_view path, std::string body = {},
                           std::string type = "application/json", std::vector<http::Header> headers = {}) {
  static const http::Client client;
  http::Request request{.method = method, .url = std::string(kWebOrigin) + std::string(path)};
  if (!type.empty()) request.headers.push_back({"Content-Type", type});
  for (auto& header : headers) request.headers.push_back(std::move(header));
  request.body = std::move(body);
  auto response = client.perform(request);
  EXPECT_TRUE(response) << path << ": " << (response ? "" : response.error().message);
  return response ? *response : http::Response{};
}

inline http::Response post(std::string_view path, std::string body) {
  return call(http::Method::post, path, std::move(body));
}
inline http::Response get(std::string_view path) { return call(http::Method::get, path, {}, ""); }

inline json::Value json_of(const http::Response& response) {
  auto value = json::parse(response.body);
  EXPECT_TRUE(value) << response.body;
  return value ? *value : json::Value();
}

class WebTest : public DaemonTest {
 protected:
  // The daemon with its web server (JOVIAD_WEB), once the server is bound.
  bool start_web(DaemonOptions options = {}) {
    options.env["JOVIAD_WEB"] = "";
    if (!options.env.contains("JOVIAD_PLAYER_MEMORY")) options.env["JOVIAD_PLAYER_MEMORY"] = (dir_ / "players.json").string();
    if (!start(std::move(options))) return false;
    return daemon().await_log("Tavelo Web Server & Studio bound to 0.0.0.0:7913");
  }
};

}  // namespace e2e
