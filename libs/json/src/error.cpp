/*
 * Renders an error as its message, with the position when known.
 */
#include "json/error.hpp"

#include <fmt/format.h>

namespace json {

std::string Error::display() const {
  if (!has_position()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace json
