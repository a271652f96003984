// One HTTP exchange of the cloud bridge, run on the pool for blocking work.
#pragma once

#include <expected>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/client.hpp"
#include "net/on_pool.hpp"

namespace joviad::local_web::cloud {

// Performs `request` with `client` on `blocking` (none: in place) and
// resumes the caller on its own executor with the answer; a wait that ends
// without one throws as net::on_pool does, and the exchange finishes unseen.
inline boost::asio::awaitable<std::expected<http::Response, http::Error>> perform_on_pool(
    boost::asio::any_io_executor blocking, std::shared_ptr<const http::Client> client, http::Request request) {
  auto job = [client = std::move(client), request = std::move(request)] { return client->perform(request); };
  return net::on_pool(std::move(blocking), std::move(job));
}

}  // namespace joviad::local_web::cloud
