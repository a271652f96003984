// TCP listening and accepted connections.
//
// Address texts are "host:port": an IPv4 literal, a bracketed IPv6 literal
// ("[::1]:7912") or a host name that is looked up. The port may be 0 (the
// system picks one; `Listener::local_address` tells which).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/error.hpp"

namespace boost::asio {
class io_context;
}

namespace net {

// One connected TCP socket with a strand of its own: everything done with
// it (reading, the writer task) runs on `executor()`.
class Stream {
 public:
  struct Impl;
  explicit Stream(std::unique_ptr<Impl> impl);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // The connection's strand; run its coroutines there.
  boost::asio::any_io_executor executor() const;
  // The peer's socket address, e.g. "127.0.0.1:50312" (empty when unknown).
  const std::string& peer() const;

  // The socket itself, for the network layer's own sources.
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class Listener {
 public:
  // Resolves `addr` (a host name is looked up, blocking the caller) and
  // listens on the first resolved address that binds, each attempt with
  // address reuse and a backlog of 128. Fails with the last bind error, or
  // "could not resolve to any address" (invalid input) when the name has no
  // address.
  static std::expected<Listener, Error> bind(boost::asio::io_context& io, std::string_view addr);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // The bound address in the same text form, e.g. "127.0.0.1:40123".
  std::expected<std::string, Error> local_address() const;

  // How long accept() waits before trying again when the system is out of
  // descriptors or memory.
  static constexpr std::chrono::milliseconds kAcceptPause{100};

  // The next connection, on a new strand. Keeps serving when the system says
  // no: out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) it
  // pauses kAcceptPause and tries again; a connection lost before it was
  // taken is skipped. Fails for errors of the listener itself, and when the
  // awaiting task is cancelled.
  boost::asio::awaitable<std::expected<Stream, Error>> accept();
  // Called with the failure that starts each run of paused accepting (one
  // call of accept() that pauses at least once), e.g. to log it once.
  void on_accept_pause(std::function<void(const Error&)> report);

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
