#pragma once

#include <expected>
#include <string>

namespace crdt {

// What went wrong, for callers that branch on it; `message` is the text to show.
enum class ErrorKind {
  DecodeError,       // a blob or encoded value is malformed or truncated
  ChecksumMismatch,  // a blob's checksum does not match its bytes
  InvalidPeerId,     // the reserved peer id was asked for
  NotFound,          // an operation id or container the document does not hold
  OutOfBounds,       // a list or text position beyond the end
  InvalidValue,      // a value that cannot be stored where it was given
};

struct Error {
  ErrorKind kind;
  std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace crdt
