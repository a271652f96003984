/*
 * Converts platform and net errors into the daemon's Error and renders an Error as text. The
 * os_code that both conversions carry over later decides which layout debug_string uses.
 */
#include "joviad/daemon/error.hpp"

#include <fmt/core.h>

namespace joviad::daemon {

namespace {
const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::other: return "Other";
    case ErrorKind::io: return "Io";
    case ErrorKind::invalid_data: return "InvalidData";
    case ErrorKind::invalid_input: return "InvalidInput";
  }
  return "Other";
}
}  // namespace

Error Error::from_platform(const platform::Error& error) {
  return Error{ErrorKind::io, error.message, error.os_code};
}

Error Error::from_net(const net::Error& error) {
  return Error{error.kind == net::ErrorKind::invalid_input ? ErrorKind::invalid_input : ErrorKind::io, error.message,
               error.os_code};
}

std::string Error::debug_string() const {
  if (explained) return message;
  // Zero stands for no system code. Code 2 with kind io gives `Os { code: 2, kind: Io, message:
  // "..." }`; with code 0 the same error takes the Custom form.
  if (os_code != 0) return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", os_code, kind_name(kind), message);
  return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", kind_name(kind), message);
}

}  // namespace joviad::daemon
