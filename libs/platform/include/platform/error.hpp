// The error type of the platform layer.
#pragma once

#include <string>

namespace platform {

enum class ErrorKind {
  os,            // a system call failed; `os_code` holds errno
  locked,        // a file lock is held elsewhere (this process or another)
  not_found,     // nothing to use (e.g. no per-user folder variable set)
  invalid_input  // the caller's arguments cannot be used
};

struct Error {
  ErrorKind kind = ErrorKind::os;
  int os_code = 0;      // errno, 0 when the error did not come from the OS
  std::string message;  // a full sentence naming what failed and where

  // An error of kind os for the current errno: "<what>: <strerror>".
  static Error from_errno(std::string what);
  static Error from_errno(std::string what, int code);
};

}  // namespace platform
