// The error type of the host daemon: what ended start-up or the night, and
// what any of its steps reports (a refused request, a process that could not
// start, a file that could not be read or written); the message is the text
// logged or sent back.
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
  // A start-up failure already written for a person (what failed and what
  // to do): shown as it is, without the kind and code.
  bool explained = false;

  static Error other(std::string message) { return {ErrorKind::other, std::move(message)}; }
  static Error explain(std::string message) { return {ErrorKind::other, std::move(message), 0, true}; }
  static Error from_platform(const platform::Error& error);
  // A socket error: invalid input stays so, everything else is I/O.
  static Error from_net(const net::Error& error);

  // The diagnostic form written after "Error: ": the kind and the message,
  // and for an operating-system error its code; an explained error's text alone.
  std::string debug_string() const;
};

}  // namespace joviad::daemon
