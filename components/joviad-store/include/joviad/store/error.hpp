// The player store's error: a text, and whether the store refused on
// purpose (trying the write, or the opening, again would change nothing).
#pragma once

#include <expected>
#include <string>

namespace joviad::store {

struct Error {
  std::string text;
  bool refused = false;
};
template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

}  // namespace joviad::store
