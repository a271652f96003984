// One host-socket connection: its framing, the session (hello, messages,
// departure) and the warning when it ended with an error.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "net/connection.hpp"
#include "net/tcp.hpp"
#include "runtime/shared_host.hpp"

namespace joviad::daemon {

// The connection task; run it on `stream.executor()`.
boost::asio::awaitable<void> handle_connection(net::Stream stream, std::shared_ptr<SharedHost> host,
                                               std::shared_ptr<const net::ServerOptions> options);

}  // namespace joviad::daemon
