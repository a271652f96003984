// Shared pieces of the network layer's sources.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/client.hpp"
#include "net/connection.hpp"
#include "net/error.hpp"
#include "net/tcp.hpp"

namespace net {

struct Stream::Impl {
  boost::asio::ip::tcp::socket socket;
  std::string peer;
};

namespace detail {

using tcp = boost::asio::ip::tcp;
template <class T>
using awaitable = boost::asio::awaitable<T>;
// Completion with the error code in the result instead of an exception.
inline constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

using Message = std::expected<std::optional<std::string>, Error>;

Error to_error(const boost::system::error_code& ec);

// A WebSocket stream checks each text frame as it comes, but a message whose
// last fragment is empty can still end inside a character: a text message as
// a whole must be UTF-8, else the connection fails with this error (none when
// the text is whole).
boost::system::error_code broken_text(std::string_view text);

// "host:port" with IPv6 hosts in brackets.
std::string address_text(const tcp::endpoint& endpoint);

// Lines from a TCP socket, read in chunks of 64 KiB; `start` holds bytes
// already read from the socket (the start of the first line). The socket is
// put in non-blocking mode: a read is tried first, and only when nothing is
// there does the reader wait, without a buffer, for the socket to become
// readable.
class LineReader {
 public:
  LineReader(std::shared_ptr<tcp::socket> socket, std::string start, std::size_t limit);
  awaitable<Message> next_line();

 private:
  // Appends what the socket has (waiting for something first), or notes
  // the end of the stream.
  awaitable<std::optional<Error>> fill();

  std::shared_ptr<tcp::socket> socket_;
  // Received bytes are buffer_[0, end_); reads land in the rest, which is
  // never cleared first.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t end_ = 0;
  std::size_t begin_ = 0;    // start of the unread bytes in buffer_
  std::size_t scanned_ = 0;  // unread bytes known to hold no "\n"
  std::size_t limit_;
  bool eof_ = false;
};

// The line framing's server side: the reader and the `pump_lines` writer.
Connection open_lines(tcp::socket socket, std::string start, const ServerOptions& options);
// The WebSocket framing's server side: the handshake (with the Origin
// check) on a socket whose first bytes are `start`, then reader and writer.
awaitable<std::expected<Connection, Error>> open_websocket(tcp::socket socket, std::string start,
                                                           const ServerOptions& options);

// Clients over a connected socket.
std::unique_ptr<Client> line_client(tcp::socket socket, const ClientOptions& options);
awaitable<std::expected<std::unique_ptr<Client>, Error>> websocket_client(tcp::socket socket, std::string host,
                                                                          const ClientOptions& options);

}  // namespace detail
}  // namespace net
