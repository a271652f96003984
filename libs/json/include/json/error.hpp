#pragma once
// The one error type of the JSON layer: a kind, a message and, where reading
// stopped somewhere in a text, the line and column of that place.

#include <cstdint>
#include <string>

namespace json {

enum class ErrorKind {
  syntax,  // the text is not JSON the reader accepts (nesting past its depth included)
  data,    // well-formed JSON that does not fit the value or record asked for
};

struct Error {
  ErrorKind kind = ErrorKind::syntax;
  std::string message;
  // Line counted from 1; column is the 1-based byte offset within the line of
  // the last character the reader read or looked at (0 when it met none on
  // that line). Both are 0 when the error has no position.
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  bool has_position() const { return line != 0; }
  // The message alone, or the message followed by " at line L column C".
  std::string display() const;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace json
