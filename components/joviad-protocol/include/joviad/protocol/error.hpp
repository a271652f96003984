// The error type of the protocol's rules: why a client message, a
// declaration or a setting value is refused; the message is the exact text
// sent back to the sender or shown to the player.
#pragma once

#include <string>

namespace joviad::protocol {

struct Error {
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace joviad::protocol
