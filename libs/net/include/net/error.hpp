// The error type of the network layer.
#pragma once

#include <string>

namespace net {

enum class ErrorKind {
  io,             // a socket operation or a protocol exchange failed
  invalid_input,  // an address text that cannot be used
};

struct Error {
  ErrorKind kind = ErrorKind::io;
  std::string message;  // readable text, e.g. "Connection refused" or "closed before hello"
  int os_code = 0;      // errno when the operating system reported it, else 0
};

}  // namespace net
