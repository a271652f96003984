// The listener and accepted streams.
#include <charconv>

#include <fmt/core.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "detail.hpp"

namespace net {

namespace asio = boost::asio;
using detail::tcp;

namespace detail {

// Only system category numbers are kept as the code. A number from another category, such as a
// resolver's, would be misread as a system one, so there the code is 0 and the message alone tells
// the cause.
Error to_error(const boost::system::error_code& ec) {
  int code = ec.category() == boost::system::system_category() ? ec.value() : 0;
  return Error{ErrorKind::io, ec.message(), code};
}

// IPv6 addresses are bracketed to set their own colons apart from the port's: ::1 with port 80
// gives "[::1]:80", a form resolve() reads back.
std::string address_text(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace detail

namespace {

Error invalid_address() { return Error{ErrorKind::invalid_input, "invalid socket address"}; }

// The endpoints an address text stands for, in the resolver's order.
std::expected<std::vector<tcp::endpoint>, Error> resolve(asio::io_context& io, std::string_view addr) {
  // The last colon splits host from port, so "[::1]:8080" gives "[::1]" and "8080" despite the
  // colons inside the brackets.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(invalid_address());
  std::string_view host = addr.substr(0, colon);
  std::string_view port_text = addr.substr(colon + 1);
  unsigned short port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // An overflowing port such as "65536" sets ec, and trailing text as in "80x" leaves `end` short
  // of the text's end. "0" passes and lets the system choose a port at bind.
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size()) {
    return std::unexpected(invalid_address());
  }
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code parse_error;
  auto literal = asio::ip::make_address(std::string(host), parse_error);
  if (!parse_error && (bracketed == literal.is_v6())) return std::vector<tcp::endpoint>{{literal, port}};
  if (bracketed) return std::unexpected(invalid_address());
  tcp::resolver resolver(io);
  boost::system::error_code lookup_error;
  // This lookup is synchronous and blocks the calling thread until the resolver answers.
  auto results = resolver.resolve(std::string(host), std::string(port_text), lookup_error);
  if (lookup_error) return std::unexpected(detail::to_error(lookup_error));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

}  // namespace

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;
// A moved-from stream has a null impl_, so neither this nor peer() may be called on it.
asio::any_io_executor Stream::executor() const { return impl_->socket.get_executor(); }
const std::string& Stream::peer() const { return impl_->peer; }

// `io` is held by reference and must outlive the listener: accept() uses it for each new strand
// and for the pause timer.
struct Listener::Impl {
  asio::io_context& io;
  tcp::acceptor acceptor;
  std::function<void(const Error&)> report_pause = {};
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted below Impl because the unique_ptr needs the complete type to delete it.
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

// Tries the endpoints in order and keeps the first that gets as far as listening. When all fail,
// the error of the last one tried is returned.
std::expected<Listener, Error> Listener::bind(asio::io_context& io, std::string_view addr) {
  auto endpoints = resolve(io, addr);
  if (!endpoints) return std::unexpected(endpoints.error());
  std::optional<Error> last;
  for (const auto& endpoint : *endpoints) {
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Each step runs only while ec is clear, so ec keeps the first failure. The address option has
    // to be set before bind() to have an effect on it.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.non_blocking(true, ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(128, ec);
    if (!ec) return Listener(std::make_unique<Impl>(Impl{io, std::move(acceptor)}));
    last = detail::to_error(ec);
  }
  if (last) return std::unexpected(*last);
  // Reached only when the lookup succeeded with an empty list, since each failed endpoint sets
  // `last`.
  return std::unexpected(Error{ErrorKind::invalid_input, "could not resolve to any address"});
}

// Asks the socket itself, so after binding to port 0 the text carries the port the system chose.
std::expected<std::string, Error> Listener::local_address() const {
  boost::system::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(detail::to_error(ec));
  return detail::address_text(endpoint);
}

namespace {

// The system has no descriptor or memory to spare for a new connection.
// The connection waits in the backlog meanwhile, and the listener stays
// readable, so retrying at once would only spin.
bool out_of_resources(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// Errors that belong to one pending connection (reset or refused before it
// was taken), not to the listener.
bool lost_connection(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == boost::system::errc::protocol_error ||
         ec == asio::error::connection_reset || ec == boost::system::errc::operation_not_permitted;
}

}  // namespace

void Listener::on_accept_pause(std::function<void(const Error&)> report) { impl_->report_pause = std::move(report); }

// Loops until it has a stream or an error that is neither a shortage nor a lost connection; such
// an error ends the call.
asio::awaitable<std::expected<Stream, Error>> Listener::accept() {
  bool paused = false;
  while (true) {
    // Each connection gets a strand of its own: its handlers never overlap, while different
    // connections can still run in parallel if several threads run the io_context.
    auto [ec, socket] = co_await impl_->acceptor.async_accept(asio::make_strand(impl_->io), detail::nothrow);
    if (out_of_resources(ec)) {
      // `paused` lasts for one call, so five refusals in a row make one report, with the first
      // error. A later accept() can report again.
      if (!paused && impl_->report_pause) impl_->report_pause(detail::to_error(ec));
      paused = true;
      asio::steady_timer pause(impl_->io, kAcceptPause);
      auto [cancelled] = co_await pause.async_wait(detail::nothrow);
      // The wait fails only when it is cancelled, which ends accept() instead of starting another
      // round.
      if (cancelled) co_return std::unexpected(detail::to_error(cancelled));
      continue;
    }
    if (lost_connection(ec)) continue;
    if (ec) co_return std::unexpected(detail::to_error(ec));
    boost::system::error_code peer_error;
    auto remote = socket.remote_endpoint(peer_error);
    // The peer may be gone by now, which makes remote_endpoint() fail; the stream is returned all
    // the same, with an empty peer text.
    std::string peer = peer_error ? std::string() : detail::address_text(remote);
    co_return Stream(std::make_unique<Stream::Impl>(Stream::Impl{std::move(socket), std::move(peer)}));
  }
}

}  // namespace net
