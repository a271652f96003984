#pragma once
// The one error type of the JSON layer: a reason text and, where reading
// stopped somewhere in a text, the line and column of that place.

#include <cstdint>
#include <string>

namespace json {

struct Error {
  std::string reason;
  // Line counted from 1; column is the 1-based byte offset within the line of
  // the last character the reader read or looked at (0 when it met none on
  // that line). Both are 0 when the error has no position.
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  bool has_position() const { return line != 0; }
  // The reason alone, or the reason followed by " at line L column C".
  std::string display() const;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace json
