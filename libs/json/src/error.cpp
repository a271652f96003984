#include "json/error.hpp"

#include <fmt/format.h>

namespace json {

std::string Error::display() const {
  if (!has_position()) return reason;
  return fmt::format("{} at line {} column {}", reason, line, column);
}

}  // namespace json
