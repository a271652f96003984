// The error type of the game catalog: why an entry or a published catalog
// could not be read; the message is the text logged or shown.
#pragma once

#include <string>

namespace joviad::catalog {

struct Error {
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace joviad::catalog
