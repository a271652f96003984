// The error type of the cloud bridge: a failure told in words, the text the
// remote player is shown (through a request's receipt or the assistant's
// tool results) or the operator's log records.
#pragma once

#include <string>

namespace joviad::local_web::cloud {

struct Error {
  std::string text;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace joviad::local_web::cloud
