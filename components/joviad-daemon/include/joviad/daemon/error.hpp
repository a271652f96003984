// The error type of the host daemon: what ended start-up or the night.
#pragma once

#include <string>

#include "net/error.hpp"
#include "platform/error.hpp"

namespace joviad::daemon {

enum class ErrorKind {
  other,
  io,            // a file or socket operation failed; `os_code` may hold errno
  invalid_data,  // a file's content could not be used
  invalid_input, // an address or argument could not be used
};

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string message;
  int os_code = 0;

  static Error other(std::string message) { return {ErrorKind::other, std::move(message)}; }
  static Error from_platform(const platform::Error& error);
  // A socket error: invalid input stays so, everything else is I/O.
  static Error from_net(const net::Error& error);

  // The diagnostic form written after "Error: ": the kind and the message,
  // and for an operating-system error its code.
  std::string debug_string() const;
};

}  // namespace joviad::daemon
