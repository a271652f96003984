/*
 * Builds an os error from an errno code, taken from the thread's errno when none is passed.
 */
#include "platform/error.hpp"

#include <cerrno>
#include <cstring>

namespace platform {

Error Error::from_errno(std::string what) { return from_errno(std::move(what), errno); }

Error Error::from_errno(std::string what, int code) {
  return Error{ErrorKind::os, code, std::move(what) + ": " + std::strerror(code)};
}

}  // namespace platform
