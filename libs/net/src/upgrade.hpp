// The server side of a WebSocket upgrade, shared by the host socket and the
// HTTP server's WebSocket routes.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "detail.hpp"

namespace net::detail {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Checks the request's Origin (answering 403 and failing when refused),
// completes the handshake and starts the connection's writer.
awaitable<std::expected<Connection, Error>> accept_websocket(tcp::socket socket, const UpgradeRequest& request,
                                                             const ServerOptions& options);

}  // namespace net::detail
