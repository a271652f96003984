// Telling the two framings apart by a connection's first four bytes.
#include <boost/asio/read.hpp>

#include "detail.hpp"

namespace net {

namespace asio = boost::asio;

namespace {

// Reading paced by the connection's own outgoing queue.
class PacedInbound final : public Inbound {
 public:
  PacedInbound(std::unique_ptr<Inbound> inbound, std::shared_ptr<OutgoingQueue> outgoing)
      : inbound_(std::move(inbound)), outgoing_(std::move(outgoing)) {}

  asio::awaitable<detail::Message> next_message() override {
    co_await outgoing_->wait_for_room();
    if (outgoing_->overflowed()) co_return std::unexpected(outgoing_->overflow_error());
    auto message = co_await inbound_->next_message();
    // Overflowing closes the socket under a pending read.
    if (!message && outgoing_->overflowed()) co_return std::unexpected(outgoing_->overflow_error());
    co_return message;
  }

 private:
  std::unique_ptr<Inbound> inbound_;
  std::shared_ptr<OutgoingQueue> outgoing_;
};

}  // namespace

Connection::Connection(std::unique_ptr<Inbound> inbound, std::shared_ptr<OutgoingQueue> outgoing)
    : inbound_(std::make_unique<PacedInbound>(std::move(inbound), outgoing)), outgoing_(std::move(outgoing)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() {
  if (outgoing_) outgoing_->close();
}

asio::awaitable<void> Connection::finish() {
  outgoing_->close();
  co_await outgoing_->finished();
}

asio::awaitable<std::expected<Connection, Error>> open_connection(Stream stream, const ServerOptions& options) {
  auto& socket = stream.impl().socket;
  boost::system::error_code ec;
  socket.set_option(detail::tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(detail::to_error(ec));
  // The four bytes are read, not peeked: a peer that sends fewer and keeps
  // the socket open is simply waited for, and one that closes early ends
  // here instead of leaving a readable socket to spin on.
  std::string start(4, '\0');
  auto [read_error, n] = co_await asio::async_read(socket, asio::buffer(start), detail::nothrow);
  if (read_error == asio::error::eof) co_return std::unexpected(Error{ErrorKind::io, "closed before hello"});
  if (read_error) co_return std::unexpected(detail::to_error(read_error));
  if (start == "GET ") co_return co_await detail::open_websocket(std::move(socket), std::move(start), options);
  co_return detail::open_lines(std::move(socket), std::move(start), options);
}

}  // namespace net
